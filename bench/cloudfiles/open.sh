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
now() { date +%s.%N; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# s3rver directly (the SigV4 gate holds whole bodies in memory).
port=$(free_port)
mkdir -p "$tmp/data"
node "$s3rver" -d "$tmp/data" -a 127.0.0.1 -p "$port" --silent --service-endpoint localhost \
  --configure-bucket bench > "$tmp/s3rver.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
endpoint="http://127.0.0.1:$port"

mkdir -p "$tmp/tree" "$tmp/bin"
head -c "$((mib * 1048576))" /dev/urandom > "$tmp/tree/big.docx"
sum=$(sha256sum "$tmp/tree/big.docx" | cut -d' ' -f1)
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/xdg-open"
chmod +x "$tmp/bin/xdg-open"

token=benchtoken0123456789
lport=$(free_port)
PATH="$tmp/bin:$PATH" MW_HOME="$tmp/home" MW_LOCAL_TOKEN=$token MW_LOCAL_PORT=$lport "$bin" \
  > "$tmp/line" 2> "$tmp/agent.err" &
apid=$!
pids+=($apid)
for _ in $(seq 100); do [ -s "$tmp/line" ] && break; sleep 0.1; done
api() { curl -sS -X "$1" -H "X-MW-Token: $token" -H "Content-Type: application/json" ${3:+--data-binary "$3"} "http://127.0.0.1:$lport$2"; }
field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v=JSON.parse(s);for(const k of process.argv[1].split("."))v=v[k];console.log(typeof v==="object"?JSON.stringify(v):v)})' "$1"; }
# The polls during a timed open run inside this shell: a bash socket and a FIFO read for
# the pause, no process started. A curl, grep and sleep per poll would take CPU from the
# agent on a two-core machine (s3rver holds the other core) while curl's side runs alone.
mkfifo "$tmp/tick"
exec {tick}<>"$tmp/tick"
job_state() {  # sets st
  local fd answer=""
  st=""
  exec {fd}<>"/dev/tcp/127.0.0.1/$lport"
  printf 'GET /api/jobs/%s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-MW-Token: %s\r\n%b\r\n' \
    "$1" "$token" 'Connection: close\r\n' >&"$fd"
  IFS= read -r -d '' -u "$fd" answer || true
  exec {fd}>&-
  [[ $answer =~ \"state\":\ *\"([a-z]+)\" ]] && st=${BASH_REMATCH[1]}
  return 0
}
wait_job() {
  local id=$1 st
  while :; do
    job_state "$id"
    [ "$st" = done ] || [ "$st" = failed ] && break
    read -r -t 0.02 -u "$tick" _ || true
  done
  api GET "/api/jobs/$id" > "$tmp/job.json"
  [ "$st" = done ] || { echo "job $id failed: $(field job.error < "$tmp/job.json")" >&2; exit 1; }
}
# The job id without a node start inside the timed span.
job_id() {
  local a
  IFS= read -r -d '' a || true
  [[ $a =~ \"job_id\":\ *\"([^\"]+)\" ]] && echo "${BASH_REMATCH[1]}"
}
api POST /api/providers "{\"label\":\"bench\",\"endpoint\":\"$endpoint\",\"bucket\":\"bench\",\"access_key\":\"S3RVER\",\"secret_key\":\"S3RVER\"}" > /dev/null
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
