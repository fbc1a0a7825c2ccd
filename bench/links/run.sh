#!/usr/bin/env bash
# A quick link of one large local file through the real agent (POST /api/quick-link: the
# whole upload happens within the request) next to `curl --aws-sigv4` uploading the same
# bytes to the same s3rver in the same run (sha256sum for the payload hash, which the
# agent computes too). Prints the wall times and the agent/curl ratio, and checks that
# the link serves the file's bytes. Above 64 MiB the agent must upload in 16 MiB parts
# one after another, and s3rver then writes the whole object once more on completion, so
# curl doing the same parts and completion is printed as a second reference.
#
# Usage: bench/links/run.sh [MIB (200)] [RUNS (3)]
#   MW_BIN=path/to/marrowick overrides the agent binary (default: the release build).
# Provider keys are stored through the Secret Service, so the script runs itself inside
# the private keyring of tests/support/keyring.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${MW_BENCH_IN_KEYRING:-}" ]; then
  MW_BENCH_IN_KEYRING=1 exec tests/support/keyring.sh "$0" "$@"
fi
mib="${1:-200}"
runs="${2:-3}"
. bench/common.sh

start_s3rver

head -c "$((mib * 1048576))" /dev/urandom > "$tmp/big.bin"
cp "$tmp/big.bin" "$tmp/copy.bin"  # curl's own copy of the same bytes
sum=$(sha256sum "$tmp/big.bin" | cut -d' ' -f1)
cat "$tmp/big.bin" "$tmp/copy.bin" > /dev/null

start_agent
add_provider > /dev/null

if [ "$mib" -gt 64 ]; then split_parts "$tmp/copy.bin" "$tmp/parts"; fi
echo "quick link of $mib MiB vs curl PUT of the same bytes, s3rver at $endpoint"
for i in $(seq "$runs"); do
  t0=$(now)
  api POST /api/quick-link "{\"path\":\"$tmp/big.bin\"}" > "$tmp/link.json"
  t1=$(now)
  url=$(field url < "$tmp/link.json") || { echo "quick link failed: $(cat "$tmp/link.json")" >&2; exit 1; }
  h=$(sha256sum "$tmp/copy.bin" | cut -d' ' -f1)
  curl -sS --fail -o /dev/null -X PUT -T "$tmp/copy.bin" "${sigv4[@]}" -H "x-amz-content-sha256: $h" \
    "$endpoint/bench/curl/copy-$i.bin"
  t2=$(now)
  got=$(curl -sS --fail "$url" | sha256sum | cut -d' ' -f1)
  [ "$got" = "$sum" ] || { echo "the link does not serve the file's bytes" >&2; exit 1; }
  a=$(span "$t0" "$t1") c=$(span "$t1" "$t2")
  printf 'run %d  agent %7.2fs  curl %7.2fs  ratio %s' "$i" "$a" "$c" "$(ratio "$a" "$c")"
  if [ "$mib" -gt 64 ]; then
    t3=$(now)
    curl_multipart "$tmp/parts" "$endpoint/bench/curl/mp-$i.bin"
    m=$(span "$t3" "$(now)")
    printf '   curl multipart %7.2fs  ratio %s' "$m" "$(ratio "$a" "$m")"
  fi
  echo
done
