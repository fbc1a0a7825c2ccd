#!/usr/bin/env bash
# Opening a cloud-only file through the real agent (POST /api/open, timed until the whole
# temporary copy is handed to the opener) next to `curl` downloading the same object
# through a presigned URL from the same s3rver, in the same run. Prints each round, the
# medians and their ratio. The opener is a stand-in `xdg-open` that only says it started,
# through a FIFO this shell waits on (no polling while the agent works); the job is then
# checked done and its copy compared, outside the timed span.
# Neither side's time includes starting a client process: the agent's request is sent from
# this shell (as the UI sends it from its running process); curl's time is its own
# `time_total`, from connecting to the last byte written. Both start each round without a
# copy from the round before.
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
mkfifo "$tmp/opened"
printf '#!/bin/sh\necho > %q\n' "$tmp/opened" > "$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"

start_agent PATH="$tmp/bin:$PATH"
add_provider > /dev/null
wait_job "$(api POST /api/scan "{\"roots\":[\"$tmp/tree\"],\"exts\":[\".docx\"]}" | field job_id)"
wait_job "$(api POST /api/archive "{\"paths\":[\"$tmp/tree/big.docx\"]}" | field job_id)"
[ ! -e "$tmp/tree/big.docx" ] || { echo "the file is still on disk" >&2; exit 1; }

: > "$tmp/agent.times"
: > "$tmp/curl.times"
url=$(api POST /api/link "{\"path\":\"$tmp/tree/big.docx\"}" | field url)
# Each side leaves its copy checked and removed: dropping 200 MiB of an earlier copy (page
# cache and blocks) is part of neither download.
agent_open() {
  local t0 t1 copy
  t0=$EPOCHREALTIME
  post_job /api/open "{\"path\":\"$tmp/tree/big.docx\"}"
  # A job that fails never starts the opener: the wait gives up and the job's error shows.
  read -r -t 120 <> "$tmp/opened" && t1=$EPOCHREALTIME || t1=""
  wait_job "$jid"
  [ -n "$t1" ] || { echo "the opener was not started" >&2; exit 1; }
  copy=$(field job.result.path < "$tmp/job.json")
  [ "$(sha256sum "$copy" | cut -d' ' -f1)" = "$sum" ] || { echo "agent copy differs" >&2; exit 1; }
  rm -f "$copy"
  a=$(span "$t0" "$t1")
}
curl_get() {
  c=$(curl -sS --fail -o "$tmp/curl.docx" -w '%{time_total}' "$url")
  [ "$(sha256sum "$tmp/curl.docx" | cut -d' ' -f1)" = "$sum" ] || { echo "curl copy differs" >&2; exit 1; }
  rm -f "$tmp/curl.docx"
}
# Odd rounds start with the agent, even rounds with curl, so that neither always follows
# the other's clean-up.
for r in $(seq "$rounds"); do
  if [ $((r % 2)) = 1 ]; then agent_open; curl_get; else curl_get; agent_open; fi
  echo "$a" >> "$tmp/agent.times"; echo "$c" >> "$tmp/curl.times"
  printf 'round %d  agent open %7.3fs  curl GET %7.3fs\n' "$r" "$a" "$c"
done
ma=$(median < "$tmp/agent.times"); mc=$(median < "$tmp/curl.times")
echo "open of a cloud-only $mib MiB file, s3rver at $endpoint, $rounds rounds"
printf 'median agent %7.3fs  curl %7.3fs  ratio %s\n' "$ma" "$mc" \
  "$(awk -v a="$ma" -v b="$mc" 'BEGIN { printf "%.3f", a / b }')"
# The machine's pace drifts between rounds; the two sides of one round saw the same drift.
printf 'median of the rounds'"'"' own ratios %s\n' \
  "$(paste "$tmp/agent.times" "$tmp/curl.times" | awk '{ printf "%.3f\n", $1 / $2 }' | median)"
