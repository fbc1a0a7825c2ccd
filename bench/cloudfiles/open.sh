#!/usr/bin/env bash
# Opening a cloud-only file through the real agent (POST /api/open, polling the job until
# the temporary copy is whole and handed to the opener) next to `curl` downloading the
# same object through a presigned URL from the same s3rver, in the same run. Prints each
# round, the medians and their ratio. The opener is a stand-in `xdg-open` that does
# nothing, so only the download and the agent's own work are timed.
#
# Usage: bench/cloudfiles/open.sh [MIB (200)] [ROUNDS (5)]
#   MW_BIN=path/to/marrowick overrides the agent binary (default: the release build).
# Provider keys are stored through the Secret Service, so the script runs itself inside
# the private keyring of tests/support/keyring.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${MW_BENCH_IN_KEYRING:-}" ]; then
  MW_BENCH_IN_KEYRING=1 exec tests/support/keyring.sh "$0" "$@"
fi
mib="${1:-200}"
rounds="${2:-5}"
. bench/common.sh

start_s3rver

mkdir -p "$tmp/tree" "$tmp/bin"
head -c "$((mib * 1048576))" /dev/urandom > "$tmp/tree/big.docx"
sum=$(sha256sum "$tmp/tree/big.docx" | cut -d' ' -f1)
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"

start_agent PATH="$tmp/bin:$PATH"
add_provider > /dev/null
wait_job "$(api POST /api/scan "{\"roots\":[\"$tmp/tree\"],\"exts\":[\".docx\"]}" | field job_id)"
wait_job "$(api POST /api/archive "{\"paths\":[\"$tmp/tree/big.docx\"]}" | field job_id)"
[ ! -e "$tmp/tree/big.docx" ] || { echo "the file is still on disk" >&2; exit 1; }

: > "$tmp/agent.times"
: > "$tmp/curl.times"
for r in $(seq "$rounds"); do
  t0=$(now)
  wait_job "$(api POST /api/open "{\"path\":\"$tmp/tree/big.docx\"}" | job_id)"
  t1=$(now)
  copy=$(field job.result.path < "$tmp/job.json")
  [ "$(sha256sum "$copy" | cut -d' ' -f1)" = "$sum" ] || { echo "agent copy differs" >&2; exit 1; }
  url=$(api POST /api/link "{\"path\":\"$tmp/tree/big.docx\"}" | field url)
  t2=$(now)
  curl -sS --fail -o "$tmp/curl.docx" "$url"
  t3=$(now)
  [ "$(sha256sum "$tmp/curl.docx" | cut -d' ' -f1)" = "$sum" ] || { echo "curl copy differs" >&2; exit 1; }
  rm -f "$tmp/curl.docx"
  a=$(span "$t0" "$t1"); c=$(span "$t2" "$t3")
  echo "$a" >> "$tmp/agent.times"; echo "$c" >> "$tmp/curl.times"
  printf 'round %d  agent open %7.3fs  curl GET %7.3fs\n' "$r" "$a" "$c"
done
ma=$(median < "$tmp/agent.times"); mc=$(median < "$tmp/curl.times")
echo "open of a cloud-only $mib MiB file, s3rver at $endpoint, $rounds rounds"
printf 'median agent %7.3fs  curl %7.3fs  ratio %s\n' "$ma" "$mc" \
  "$(awk -v a="$ma" -v b="$mc" 'BEGIN { printf "%.3f", a / b }')"
