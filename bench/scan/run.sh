#!/usr/bin/env bash
# Scan of a generated tree of 100 000 files in 5 000 folders by the agent (POST
# /api/scan, index writes included), next to `find ROOT -printf '%s %T@ %p\n'` on the
# same tree in the same run, warm and cold-ish (page, dentry and inode caches dropped
# before each side when the system allows it). Prints wall times, the agent/find ratio,
# the agent's peak resident memory, and the latency of GET /api/files?q=... on the
# index the scan built.
#
# Usage: bench/scan/run.sh [RUNS (default 3)]
#   MW_BIN=path/to/marrowick overrides the binary (default build/release/src/marrowick).
#   MW_BENCH_FOLDERS / MW_BENCH_FILES change the tree (default 5000 folders, 100000 files).
# The agent keeps provider keys in the Secret Service, so the script runs itself inside the
# private keyring of tests/support/keyring.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${MW_BENCH_IN_KEYRING:-}" ]; then
  MW_BENCH_IN_KEYRING=1 exec tests/support/keyring.sh "$0" "$@"
fi
exec python3 bench/scan/scan_bench.py "${1:-3}"
