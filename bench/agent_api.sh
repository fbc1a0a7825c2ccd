#!/usr/bin/env bash
# Start-up time and local API throughput of the release build.
#   start-up: exec to start line with an empty data directory (hyperfine, many runs)
#   requests/s: wrk at 16 connections on /api/ping and /api/status
# Usage: bench/agent_api.sh [seconds-per-wrk-run]
set -euo pipefail
cd "$(dirname "$0")/.."
dur="${1:-10}"
bin=build/release/src/marrowick
[ -x "$bin" ] || scripts/build release >/dev/null
tmp=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT

# Start-up: each run starts in a fresh data directory, waits for the start line, then
# stops the agent. The measured span is exec to start line (the line is read by head).
cat > "$tmp/once.sh" <<SH
#!/usr/bin/env bash
d=\$(mktemp -d "$tmp/h.XXXX")
exec 3< <(MW_HOME="\$d" MW_LOCAL_TOKEN=t exec "$PWD/$bin")
read -r line <&3
pid=\$(printf '%s' "\$line" | sed 's/.*"pid": \([0-9]*\).*/\1/')
kill "\$pid"
SH
chmod +x "$tmp/once.sh"
echo "== start-up (exec to start line, plus the kill) =="
hyperfine -N --warmup 3 --runs 40 "$tmp/once.sh" --export-json "$tmp/start.json" | sed -n '1,4p'
echo "== reference: bash running /bin/true the same way =="
hyperfine -N --warmup 3 --runs 40 "bash -c 'exec 3< <(exec /bin/true); read -r l <&3 || true'" | sed -n '1,4p'

MW_HOME="$tmp/run" MW_LOCAL_TOKEN=benchtoken "$bin" > "$tmp/line" 2>/dev/null &
pid=$!
for _ in $(seq 50); do [ -s "$tmp/line" ] && break; sleep 0.1; done
port=$(sed 's/.*"port": \([0-9]*\).*/\1/' "$tmp/line")
echo "== wrk /api/ping (16 connections, 2 threads, ${dur}s) =="
wrk -t2 -c16 -d"${dur}s" "http://127.0.0.1:$port/api/ping" | grep -E 'Requests/sec|Latency'
echo "== wrk /api/status (connection closes after each answer) =="
wrk -t2 -c16 -d"${dur}s" -H "X-MW-Token: benchtoken" "http://127.0.0.1:$port/api/status" | grep -E 'Requests/sec|Latency|Non-2xx'
