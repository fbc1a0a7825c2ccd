#!/usr/bin/env bash
# Upload and download of one file with the agent's S3 client against s3rver, next to
# `curl --aws-sigv4` moving the same bytes to and from the same s3rver in the same run.
# Prints wall times, the agent/curl ratio and the agent's peak resident memory.
#
# Usage: bench/s3/run.sh [SIZE_MIB (default 1024)] [RUNS (default 3)]
#   MW_BENCH_S3=path/to/mw_bench_s3 overrides the driver binary.
#   MW_BENCH_GATE=1 puts both clients behind sigv4-gate.js (it holds whole bodies in
#   memory, so keep sizes small there).
set -euo pipefail
cd "$(dirname "$0")/../.."
size_mib="${1:-1024}"
runs="${2:-3}"
bin="${MW_BENCH_S3:-build/release/bench/s3/mw_bench_s3}"
if [ ! -x "$bin" ]; then
  echo "driver not found: $bin (configure with -DMW_BENCH=ON and build mw_bench_s3)" >&2
  exit 1
fi
. bench/peer.sh

start_s3rver
port=${endpoint##*:}
if [ "${MW_BENCH_GATE:-0}" = 1 ]; then
  gport=$(free_port)
  node tests/peers/sigv4-gate.js --listen "$gport" --backend "$port" --data "$tmp/data" > "$tmp/gate.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$gport/" && break; sleep 0.1; done
  endpoint="http://127.0.0.1:$gport"
fi

src="$tmp/src.bin"
head -c "$((size_mib * 1048576))" /dev/urandom > "$src"
cat "$src" > /dev/null
best() { sort -g | head -1; }

parts="$tmp/parts"
split_parts "$src" "$parts"

declare -a a_put a_get c_put c_puth c_get c_mp a_put_rss a_get_rss
for r in $(seq "$runs"); do
  out=$("$bin" put "$endpoint" bench agent.bin "$src")
  echo "run $r agent upload:$(tail -1 <<<"$out")"
  out=$(head -1 <<<"$out")
  a_put+=("$(sed 's/.*seconds=\([0-9.]*\).*/\1/' <<<"$out")")
  a_put_rss+=("$(sed 's/.*maxrss_kib=\([0-9]*\).*/\1/' <<<"$out")")

  # curl must send the payload hash too (no unsigned payloads), so its time includes
  # hashing the file once; the bare PUT is shown beside it.
  t0=$(now)
  h=$(sha256sum "$src" | cut -d' ' -f1)
  t1=$(now)
  curl -sS --fail -o /dev/null -X PUT -T "$src" "${sigv4[@]}" -H "x-amz-content-sha256: $h" "$endpoint/bench/curl.bin"
  t2=$(now)
  c_puth+=("$(awk -v a="$t0" -v b="$t2" 'BEGIN{print b-a}')")
  c_put+=("$(awk -v a="$t1" -v b="$t2" 'BEGIN{print b-a}')")

  if [ "$size_mib" -gt 64 ]; then
    t0=$(now); curl_multipart "$parts" "$endpoint/bench/curl-mp.bin"; t1=$(now)
    c_mp+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')")
  fi

  rm -f "$tmp/a.out" "$tmp/c.out"
  out=$("$bin" get "$endpoint" bench agent.bin "$tmp/a.out")
  out=$(head -1 <<<"$out")
  a_get+=("$(sed 's/.*seconds=\([0-9.]*\).*/\1/' <<<"$out")")
  a_get_rss+=("$(sed 's/.*maxrss_kib=\([0-9]*\).*/\1/' <<<"$out")")
  t0=$(now)
  curl -sS --fail -o "$tmp/c.out" "${sigv4[@]}" -H "x-amz-content-sha256: $empty" "$endpoint/bench/agent.bin"
  t1=$(now)
  c_get+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN{print b-a}')")
  cmp -s "$src" "$tmp/a.out" || { echo "agent download differs from the source" >&2; exit 1; }
  cmp -s "$src" "$tmp/c.out" || { echo "curl download differs from the source" >&2; exit 1; }
done

bp=$(printf '%s\n' "${a_put[@]}" | best); bg=$(printf '%s\n' "${a_get[@]}" | best)
cp=$(printf '%s\n' "${c_put[@]}" | best); cph=$(printf '%s\n' "${c_puth[@]}" | best)
cg=$(printf '%s\n' "${c_get[@]}" | best)
rp=$(printf '%s\n' "${a_put_rss[@]}" | sort -n | tail -1); rg=$(printf '%s\n' "${a_get_rss[@]}" | sort -n | tail -1)
echo "size ${size_mib} MiB, best of ${runs}, endpoint ${endpoint}"
printf 'upload   agent %7.2fs  curl+sha256sum %7.2fs  ratio %s   (bare curl PUT %.2fs, ratio %s)\n' \
  "$bp" "$cph" "$(ratio "$bp" "$cph")" "$cp" "$(ratio "$bp" "$cp")"
if [ "$size_mib" -gt 64 ]; then
  cm=$(printf '%s\n' "${c_mp[@]}" | best)
  printf 'upload   agent %7.2fs  curl multipart %7.2fs  ratio %s   (same parts and completion)\n' \
    "$bp" "$cm" "$(ratio "$bp" "$cm")"
  cmp -s "$src" <(curl -sS --fail "${sigv4[@]}" -H "x-amz-content-sha256: $empty" "$endpoint/bench/curl-mp.bin") ||
    { echo "curl multipart object differs from the source" >&2; exit 1; }
fi
printf 'download agent %7.2fs  curl           %7.2fs  ratio %s\n' "$bg" "$cg" "$(ratio "$bg" "$cg")"
printf 'peak RSS agent upload %.1f MiB, download %.1f MiB\n' "$(awk -v k="$rp" 'BEGIN{print k/1024}')" \
  "$(awk -v k="$rg" 'BEGIN{print k/1024}')"
