#!/usr/bin/env bash
# Start-up time and local API throughput of the release build.
#   start-up: exec to start line with an empty data directory (40 runs)
#   requests/s: wrk at 16 connections on /api/ping and /api/status
# Usage: bench/agent_api.sh [seconds-per-wrk-run]
set -euo pipefail
cd "$(dirname "$0")/.."
dur="${1:-10}"
bin=build/release/src/marrowick
[ -x "$bin" ] || scripts/build release >/dev/null
tmp=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; rm -rf "$tmp"' EXIT

# Start-up: exec to start line, each run in a fresh empty data directory. The same
# harness timing `echo` (exec to its line) is the reference for what the harness costs.
cat > "$tmp/startup.py" <<'PY'
import os, signal, subprocess, sys, tempfile, time
def once(argv, env):
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    p.stdout.readline()
    dt = (time.perf_counter() - t0) * 1000
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
    p.wait()
    return dt
def stats(xs):
    xs = sorted(xs)
    return "median %.1f ms, min %.1f ms, max %.1f ms (%d runs)" % (xs[len(xs) // 2], xs[0], xs[-1], len(xs))
runs = int(sys.argv[2])
agent = [once([sys.argv[1]], dict(os.environ, MW_HOME=tempfile.mkdtemp(dir=sys.argv[3]), MW_LOCAL_TOKEN="t"))
         for _ in range(runs)]
ref = [once(["echo", "line"], dict(os.environ)) for _ in range(runs)]
print("agent exec to start line: " + stats(agent))
print("reference exec to a line of echo: " + stats(ref))
PY
echo "== start-up =="
python3 "$tmp/startup.py" "$PWD/$bin" 40 "$tmp"

MW_HOME="$tmp/run" MW_LOCAL_TOKEN=benchtoken "$bin" > "$tmp/line" 2>/dev/null &
pid=$!
for _ in $(seq 50); do [ -s "$tmp/line" ] && break; sleep 0.1; done
port=$(sed 's/.*"port": \([0-9]*\).*/\1/' "$tmp/line")
echo "== wrk /api/ping (16 connections, 2 threads, ${dur}s) =="
wrk -t2 -c16 -d"${dur}s" "http://127.0.0.1:$port/api/ping" | grep -E 'Requests/sec|Latency'
echo "== wrk /api/status (connection closes after each answer) =="
wrk -t2 -c16 -d"${dur}s" -H "X-MW-Token: benchtoken" "http://127.0.0.1:$port/api/status" | grep -E 'Requests/sec|Latency|Non-2xx'
