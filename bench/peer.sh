# Sourced by the benchmarks that run s3rver: s3rver (start_s3rver), a scratch folder and
# the processes to stop on exit (add their pids to `pids`), a free local port, and timing
# helpers.
s3rver=tests/peers/node_modules/s3rver/bin/s3rver.js
[ -f "$s3rver" ] || { echo "s3rver missing: run scripts/deps" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }

now() { date +%s.%N; }
span() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# s3rver straight on a free port with the bucket "bench" (the SigV4 gate holds whole bodies
# in memory, too much for these sizes). Sets endpoint.
start_s3rver() {
  local port
  port=$(free_port)
  mkdir -p "$tmp/data"
  node "$s3rver" -d "$tmp/data" -a 127.0.0.1 -p "$port" --silent --service-endpoint localhost \
    --configure-bucket bench > "$tmp/s3rver.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
  endpoint="http://127.0.0.1:$port"
}
