# Sourced by the benchmarks that run s3rver: s3rver, a scratch folder and the processes to
# stop on exit (add their pids to `pids`), and a free local port.
s3rver=tests/peers/node_modules/s3rver/bin/s3rver.js
[ -f "$s3rver" ] || { echo "s3rver missing: run scripts/deps" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
