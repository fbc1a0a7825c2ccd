#!/usr/bin/env bash
# Migrate out and back through the real agent (POST /api/archive, POST /api/restore,
# polling the job) next to `curl --aws-sigv4` moving the same bytes, one PUT and one
# GET per file, to and from the same s3rver in the same run. Prints wall times, the
# agent/curl ratios, and the agent process's peak resident memory (VmHWM) over its
# whole life. Checks that every file came back with its bytes.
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
now() { date +%s.%N; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

# s3rver directly (the SigV4 gate holds whole bodies in memory).
port=$(free_port)
mkdir -p "$tmp/data"
node "$s3rver" -d "$tmp/data" -a 127.0.0.1 -p "$port" --silent --service-endpoint localhost \
  --configure-bucket bench > "$tmp/s3rver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
endpoint="http://127.0.0.1:$port"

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
token=benchtoken0123456789
lport=$(free_port)
MW_HOME="$tmp/home" MW_LOCAL_TOKEN=$token MW_LOCAL_PORT=$lport "$bin" > "$tmp/line" 2> "$tmp/agent.err" &
apid=$!
pids+=($apid)
for _ in $(seq 100); do [ -s "$tmp/line" ] && break; sleep 0.1; done
api() { curl -sS -X "$1" -H "X-MW-Token: $token" -H "Content-Type: application/json" ${3:+--data-binary "$3"} "http://127.0.0.1:$lport$2"; }
field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v=JSON.parse(s);for(const k of process.argv[1].split("."))v=v[k];console.log(typeof v==="object"?JSON.stringify(v):v)})' "$1"; }
wait_job() {
  local id=$1 st
  while :; do
    # A grep, not `field`: a node start per poll would take the cores that the agent and
    # s3rver are being timed on.
    st=$(api GET "/api/jobs/$id" | grep -o '"state": *"[a-z]*"' | head -n 1 | cut -d'"' -f4)
    [ "$st" = done ] || [ "$st" = failed ] && break
    sleep 0.05
  done
  api GET "/api/jobs/$id" > "$tmp/job.json"
  [ "$st" = done ] || { echo "job $id failed: $(field job.error < "$tmp/job.json")" >&2; exit 1; }
}
api POST /api/providers "{\"label\":\"bench\",\"endpoint\":\"$endpoint\",\"bucket\":\"bench\",\"access_key\":\"S3RVER\",\"secret_key\":\"S3RVER\"}" > /dev/null
wait_job "$(api POST /api/scan "{\"roots\":[\"$tree\"],\"exts\":[\".bin\"]}" | field job_id)"

sigv4=(--aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "Expect:")
empty=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855

# Out: the agent, then curl (sha256sum for the payload hash, which the agent computes
# too, and one PUT per file).
t0=$(now)
wait_job "$(api POST /api/archive "{\"paths\":[\"$tree/small\",\"$tree/big.bin\"]}" | field job_id)"
t1=$(now)
log_id=$(field job.result.log_id < "$tmp/job.json")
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

# Back: the agent by its log, then curl GET of its own objects.
rm -rf "$tmp/copy" && mkdir -p "$tmp/copy/small"
t4=$(now)
wait_job "$(api POST /api/restore "{\"log_id\":\"$log_id\"}" | field job_id)"
t5=$(now)
for f in "$tree/small/"*.bin "$tree/big.bin"; do
  rel=${f#"$tree/"}
  curl -sS --fail -o "$tmp/copy/$rel" "${sigv4[@]}" -H "x-amz-content-sha256: $empty" \
    "$endpoint/bench/curl/$(basename "$f")"
done
t6=$(now)
hwm=$(awk '/VmHWM/ { print $2 }' "/proc/$apid/status")
(cd "$tree" && sha256sum --quiet -c "$tmp/sums") || { echo "agent restore differs" >&2; exit 1; }
(cd "$tmp/copy" && sha256sum --quiet -c "$tmp/sums") || { echo "curl download differs" >&2; exit 1; }

echo "$files files of $small_kib KiB + 1 file of $big_mib MiB, s3rver at $endpoint"
printf 'out   agent %8.2fs  curl %8.2fs  ratio %s\n' "$(span "$t0" "$t1")" "$(span "$t2" "$t3")" \
  "$(ratio "$(span "$t0" "$t1")" "$(span "$t2" "$t3")")"
printf 'back  agent %8.2fs  curl %8.2fs  ratio %s\n' "$(span "$t4" "$t5")" "$(span "$t5" "$t6")" \
  "$(ratio "$(span "$t4" "$t5")" "$(span "$t5" "$t6")")"
tot_a=$(awk -v a="$(span "$t0" "$t1")" -v b="$(span "$t4" "$t5")" 'BEGIN{print a+b}')
tot_c=$(awk -v a="$(span "$t2" "$t3")" -v b="$(span "$t5" "$t6")" 'BEGIN{print a+b}')
printf 'total agent %8.2fs  curl %8.2fs  ratio %s\n' "$tot_a" "$tot_c" "$(ratio "$tot_a" "$tot_c")"
printf 'agent peak RSS (VmHWM, whole life) %.1f MiB\n' "$(awk -v k="$hwm" 'BEGIN{print k/1024}')"
