#!/usr/bin/env bash
# Start-up time and local API throughput of the release build, each next to a reference
# measured in the same run (ratio = agent / reference):
#   start-up: exec to start line, with an empty data directory and with the one the
#             previous run left (40 runs each), against a C program printing one line;
#   requests/s: wrk at 16 connections on /api/status (the agent closes the connection
#             after each answer), against nginx answering a body of the same size with
#             `Connection: close`; /api/ping (kept alive) is printed for information.
# Usage: bench/agent_api.sh [seconds-per-wrk-run]
set -euo pipefail
cd "$(dirname "$0")/.."
# The agent keeps its drive credentials in the platform's store: run it against the
# private keyring of tests/support/keyring.sh.
if [ -z "${MW_BENCH_IN_KEYRING:-}" ]; then
  MW_BENCH_IN_KEYRING=1 exec tests/support/keyring.sh "$0" "$@"
fi
dur="${1:-10}"
bin=build/release/src/marrowick
[ -x "$bin" ] || scripts/build release >/dev/null
command -v nginx >/dev/null || { echo "nginx is missing: scripts/deps installs it" >&2; exit 1; }
# On the disk, not in a tmpfs: what the agent flushes at start-up must cost what it costs.
tmp=$(mktemp -d -p "${MW_BENCH_DIR:-$PWD/build}")
pid=""
nginx_pid=""
trap '[ -n "$pid" ] && kill $pid 2>/dev/null; [ -n "$nginx_pid" ] && kill $nginx_pid 2>/dev/null; rm -rf "$tmp"' EXIT

printf '#include <stdio.h>\nint main(void) { puts("{\\"ok\\": true}"); return 0; }\n' > "$tmp/line.c"
cc -O2 -o "$tmp/line" "$tmp/line.c"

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
def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]
def stats(xs):
    xs = sorted(xs)
    return "median %.1f ms, min %.1f ms, max %.1f ms (%d runs)" % (median(xs), xs[0], xs[-1], len(xs))
agent, ref, runs, base = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
env = dict(os.environ, MW_LOCAL_TOKEN="t")
empty, existing, line = [], [], []
for _ in range(runs):  # interleaved, so that a burst of load hits every side alike
    home = tempfile.mkdtemp(dir=base)
    empty.append(once([agent], dict(env, MW_HOME=home)))
    existing.append(once([agent], dict(env, MW_HOME=home)))
    line.append(once([ref], env))
r = median(line)
print("agent, empty data directory:    " + stats(empty) + "  ratio %.2f (target < 15 ms)" % (median(empty) / r))
print("agent, existing data directory: " + stats(existing) + "  ratio %.2f (target < 10 ms)" % (median(existing) / r))
print("reference, C program printing one line: " + stats(line))
PY
echo "== start-up (machine load: $(cut -d' ' -f1-3 /proc/loadavg)) =="
python3 "$tmp/startup.py" "$PWD/$bin" "$tmp/line" 40 "$tmp"

MW_HOME="$tmp/run" MW_LOCAL_TOKEN=benchtoken "$bin" > "$tmp/agent-line" 2>/dev/null &
pid=$!
for _ in $(seq 50); do [ -s "$tmp/agent-line" ] && break; sleep 0.1; done
port=$(sed 's/.*"port": \([0-9]*\).*/\1/' "$tmp/agent-line")

# nginx answers the agent's own status body, closing each connection as the agent does.
curl -s -H "X-MW-Token: benchtoken" "http://127.0.0.1:$port/api/status" > "$tmp/status.json"
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/nginx/html/api" "$tmp/nginx/logs"
cp "$tmp/status.json" "$tmp/nginx/html/api/status"
cat > "$tmp/nginx/nginx.conf" <<NG
daemon off;
worker_processes auto;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nport;
    root $tmp/nginx/html;
    default_type application/json;
  }
}
NG
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$nport/api/status" && break; sleep 0.1; done

rps() { wrk -t2 -c16 -d"${dur}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
echo "== /api/status, wrk 16 connections, 2 threads, ${dur}s each, closed after each answer =="
a=$(rps -H "X-MW-Token: benchtoken" "http://127.0.0.1:$port/api/status")
n=$(rps "http://127.0.0.1:$nport/api/status")
echo "agent /api/status: $a req/s ($(wc -c < "$tmp/status.json") bytes)"
echo "reference nginx, same body, Connection: close: $n req/s"
python3 -c "print('ratio agent/nginx: %.2f (target >= 0.8)' % ($a / $n))"
echo "== /api/ping (kept alive), for information =="
echo "agent /api/ping: $(rps "http://127.0.0.1:$port/api/ping") req/s"
