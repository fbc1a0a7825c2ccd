# Sourced by the benchmarks that run the real agent next to s3rver: the agent binary (MW_BIN,
# else the release build), s3rver, a scratch folder and the processes to stop on exit (add
# their pids to `pids`), and a free local port.
bin="${MW_BIN:-build/release/src/marrowick}"
[ -x "$bin" ] || { echo "agent not found: $bin (scripts/build release)" >&2; exit 1; }
bin=$(realpath "$bin")
s3rver=tests/peers/node_modules/s3rver/bin/s3rver.js
[ -f "$s3rver" ] || { echo "s3rver missing: run scripts/deps" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT
free_port() { node -e 'const s=require("net").createServer().listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
