#!/usr/bin/env bash
# Migrate out and back through the real agent (POST /api/archive, POST /api/restore,
# polling the job) next to `curl --aws-sigv4` moving the same bytes, one PUT and one
# GET per file, to and from the same s3rver in the same run. The big file comes back on
# its own, timed against curl's GET, against curl's GET followed by an fsync, and against
# those two followed by the DELETE of the object. Prints
# wall times, the agent/curl ratios, and the agent process's peak resident memory
# (VmHWM) over its whole life. Checks that every file came back with its bytes.
#
# Usage: bench/offload/run.sh [FILES (1000)] [SMALL_KIB (64)] [BIG_MIB (1024)]
#   MW_BIN=path/to/marrowick overrides the agent binary (default: the release build).
# Provider keys are stored through the Secret Service, so the script runs itself inside
# the private keyring of tests/support/keyring.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${MW_BENCH_IN_KEYRING:-}" ]; then
  MW_BENCH_IN_KEYRING=1 exec tests/support/keyring.sh "$0" "$@"
fi
files="${1:-1000}"
small_kib="${2:-64}"
big_mib="${3:-1024}"
. bench/common.sh

start_s3rver

# The tree: FILES files of SMALL_KIB KiB in one folder and one file of BIG_MIB MiB.
tree="$tmp/tree"
mkdir -p "$tree/small"
head -c "$((files * small_kib * 1024))" /dev/urandom > "$tmp/pool"
split -b "$((small_kib * 1024))" -d -a 5 --additional-suffix=.bin "$tmp/pool" "$tree/small/f"
rm "$tmp/pool"
head -c "$((big_mib * 1048576))" /dev/urandom > "$tree/big.bin"
(cd "$tree" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$tmp/sums"
mkdir -p "$tmp/copy"
cp -r "$tree/." "$tmp/copy/"  # curl's own copy of the same bytes
cat "$tree/big.bin" "$tmp/copy/big.bin" > /dev/null

# The agent, with one provider on the bucket, and a scan of the tree.
start_agent
add_provider > /dev/null
wait_job "$(api POST /api/scan "{\"roots\":[\"$tree\"],\"exts\":[\".bin\"]}" | field job_id)"

# Out: the agent, then curl (sha256sum for the payload hash, which the agent computes
# too, and one PUT per file).
t0=$(now)
wait_job "$(api POST /api/archive "{\"paths\":[\"$tree/small\",\"$tree/big.bin\"]}" | job_id)"
t1=$(now)
moved=$(field job.result.files < "$tmp/job.json")
[ "$moved" = "$((files + 1))" ] || { echo "agent migrated $moved files" >&2; exit 1; }
[ -z "$(find "$tree" -type f)" ] || { echo "files left on disk after migrating out" >&2; exit 1; }
t2=$(now)
for f in "$tmp/copy/small/"*.bin "$tmp/copy/big.bin"; do
  h=$(sha256sum "$f" | cut -d' ' -f1)
  curl -sS --fail -o /dev/null -X PUT -T "$f" "${sigv4[@]}" -H "x-amz-content-sha256: $h" \
    "$endpoint/bench/curl/$(basename "$f")"
done
t3=$(now)

# Back, the big file: the agent (which makes the file durable, then deletes the cloud
# copy), then curl GET of its own object to a file, then the same GET followed by an fsync
# of the file (`sync FILE`), then also the DELETE of the object: the same work.
rm -rf "$tmp/copy" && mkdir -p "$tmp/copy/small"
sync
b0=$(now)
wait_job "$(api POST /api/restore "{\"paths\":[\"$tree/big.bin\"]}" | job_id)"
b1=$(now)
[ "$(field job.result.files < "$tmp/job.json")" = 1 ] || { echo "the big file did not come back" >&2; exit 1; }
sync
b2=$(now)
curl -sS --fail -o "$tmp/copy/big.bin" "${sigv4[@]}" -H "x-amz-content-sha256: $empty" \
  "$endpoint/bench/curl/big.bin"
b3=$(now)
rm "$tmp/copy/big.bin"
sync
b4=$(now)
curl -sS --fail -o "$tmp/copy/big.bin" "${sigv4[@]}" -H "x-amz-content-sha256: $empty" \
  "$endpoint/bench/curl/big.bin"
sync "$tmp/copy/big.bin"
b5=$(now)
curl -sS --fail -o /dev/null -X DELETE "${sigv4[@]}" -H "x-amz-content-sha256: $empty" \
  "$endpoint/bench/curl/big.bin"
b6=$(now)

# Back, the small files: the agent, then one curl GET per file.
t4=$(now)
wait_job "$(api POST /api/restore "{\"paths\":[\"$tree/small\"]}" | job_id)"
t5=$(now)
back=$(field job.result.files < "$tmp/job.json")
[ "$back" = "$files" ] || { echo "agent migrated back $back small files" >&2; exit 1; }
c5=$(now)
for f in "$tree/small/"*.bin; do
  rel=${f#"$tree/"}
  curl -sS --fail -o "$tmp/copy/$rel" "${sigv4[@]}" -H "x-amz-content-sha256: $empty" \
    "$endpoint/bench/curl/$(basename "$f")"
done
t6=$(now)
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$apid/status")
(cd "$tree" && sha256sum --quiet -c "$tmp/sums") || { echo "agent restore differs" >&2; exit 1; }
(cd "$tmp/copy" && sha256sum --quiet -c "$tmp/sums") || { echo "curl download differs" >&2; exit 1; }

line() { printf '%-16s agent %8.2fs  %-10s %8.2fs  ratio %s\n' "$1" "$2" "$3" "$4" "$(ratio "$2" "$4")"; }
echo "$files files of $small_kib KiB + 1 file of $big_mib MiB, s3rver at $endpoint"
line "out, all" "$(span "$t0" "$t1")" curl "$(span "$t2" "$t3")"
line "back, big file" "$(span "$b0" "$b1")" curl "$(span "$b2" "$b3")"
line "back, big file" "$(span "$b0" "$b1")" curl+fsync "$(span "$b4" "$b5")"
line "back, big file" "$(span "$b0" "$b1")" +DELETE "$(span "$b4" "$b6")"
line "back, small" "$(span "$t4" "$t5")" curl "$(span "$c5" "$t6")"
printf 'agent peak RSS (VmHWM, whole life) %.1f MiB\n' "$(awk -v k="$hwm" 'BEGIN{print k/1024}')"
