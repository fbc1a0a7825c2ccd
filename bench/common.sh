# Sourced by the benchmarks that run the real agent next to s3rver: the agent binary (MW_BIN,
# else the release build), and what bench/peer.sh gives.
bin="${MW_BIN:-build/release/src/marrowick}"
[ -x "$bin" ] || { echo "agent not found: $bin (scripts/build release)" >&2; exit 1; }
bin=$(realpath "$bin")
. bench/peer.sh
