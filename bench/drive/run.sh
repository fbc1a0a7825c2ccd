#!/usr/bin/env bash
# The WebDAV drive of the real agent, three figures each next to a reference from the
# same run:
#   get       GET of one GET_MIB file from disk through the index view, by curl, next to
#             `rclone serve webdav` serving the same file; the agent's resident memory when
#             idle and its peak during the GET (peak reset through /proc/PID/clear_refs).
#   propfind  PROPFIND depth 1 of a bucket folder of ENTRIES files (rows written straight
#             into the index), next to rclone serving a folder of as many empty files.
#   put       PUT of one PUT_MIB file into a bucket folder by curl, next to curl uploading
#             the same bytes straight to the same s3rver (hashing included); the agent's
#             peak memory during the PUT.
#
# Usage: bench/drive/run.sh [GET_MIB (1024)] [ENTRIES (10000)] [PUT_MIB (1024)]
#   MW_BIN=path/to/marrowick overrides the agent binary (default: the release build).
# Provider keys are stored through the Secret Service, so the script runs itself inside
# the private keyring of tests/support/keyring.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ -z "${MW_BENCH_IN_KEYRING:-}" ]; then
  MW_BENCH_IN_KEYRING=1 exec tests/support/keyring.sh "$0" "$@"
fi
get_mib="${1:-1024}"
entries="${2:-10000}"
put_mib="${3:-1024}"
. bench/common.sh
mibps() { awk -v m="$1" -v s="$2" 'BEGIN { printf "%.0f", m / s }'; }
kib() { awk -v f="$1" '$1 == f":" { print $2 }' "/proc/$apid/status"; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

start_s3rver

# The files: one big file in a scanned tree, a folder of empty files for rclone.
tree="$tmp/tree"
mkdir -p "$tree" "$tmp/many"
head -c "$((get_mib * 1048576))" /dev/urandom > "$tree/big.bin"
(cd "$tmp/many" && seq -f 'f%g.bin' 0 $((entries - 1)) | xargs touch)
head -c "$((put_mib * 1048576))" /dev/urandom > "$tmp/up.bin"

start_agent
pv=$(add_provider | field provider.id)
wait_job "$(api POST /api/scan "{\"roots\":[\"$tree\"],\"exts\":[\".bin\"]}" | field job_id)"
api GET /api/drive > "$tmp/drive.json"
dav=$(field url < "$tmp/drive.json")
auth="$(field user < "$tmp/drive.json"):$(field pass < "$tmp/drive.json")"
rport=$(free_port)
rclone serve webdav "$tmp" --addr "127.0.0.1:$rport" --user u --pass p > "$tmp/rclone.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$rport/" && break; sleep 0.1; done
rdav="http://127.0.0.1:$rport"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"

# GET from disk through the index view.
api POST /api/drive/config '{"cloud":false}' > /dev/null
cat "$tree/big.bin" > /dev/null
sleep 1
idle=$(kib VmRSS)
echo 5 > "/proc/$apid/clear_refs"
t_agent=$(curl -sS --fail -u "$auth" -o /dev/null -w '%{time_total}' "${dav}tree/big.bin")
peak=$(kib VmHWM)
t_rclone=$(curl -sS --fail -u u:p -o /dev/null -w '%{time_total}' "$rdav/tree/big.bin")
curl -sS --fail -u "$auth" -r 1000-1999 "${dav}tree/big.bin" | cmp - <(tail -c +1001 "$tree/big.bin" | head -c 1000) \
  || { echo "agent GET differs" >&2; exit 1; }
printf 'get %s MiB   agent %6.2fs %5s MiB/s  rclone %6.2fs %5s MiB/s  time ratio %s\n' "$get_mib" \
  "$t_agent" "$(mibps "$get_mib" "$t_agent")" "$t_rclone" "$(mibps "$get_mib" "$t_rclone")" \
  "$(ratio "$t_agent" "$t_rclone")"
printf 'get agent RSS idle %s MiB, peak during GET %s MiB (+%s MiB)\n' "$(mib "$idle")" \
  "$(mib "$peak")" "$(mib $((peak - idle)))"

# PROPFIND depth 1 of a bucket folder of ENTRIES files.
api POST /api/drive/config '{"cloud":true}' > /dev/null
db="$tmp/home/index.db"
sqlite3 "$db" "PRAGMA busy_timeout=10000;
INSERT INTO clouddrive(provider_id,parent,path,name,is_dir,created_at,updated_at)
  VALUES('$pv','','many','many',1,1700000000,1700000000);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $entries - 1)
INSERT INTO clouddrive(provider_id,parent,path,name,is_dir,object_key,size,mtime,created_at,updated_at)
  SELECT '$pv','many','many/f'||i||'.bin','f'||i||'.bin',0,'_marrowick/bench/f'||i||'.bin',
         i,1700000000,1700000000,1700000000 FROM n;" > /dev/null
folder="${dav}bench-bench/many/"
pf() { curl -sS --fail -X PROPFIND -H 'Depth: 1' -o "$tmp/pf.xml" -w '%{time_total}\n' "$@"; }
pf -u "$auth" "$folder" > /dev/null  # warm
n=$(grep -o '<D:response>' "$tmp/pf.xml" | wc -l)
[ "$n" = $((entries + 1)) ] || { echo "PROPFIND listed $n responses" >&2; exit 1; }
cpu() { awk '{ print $14 + $15 }' "/proc/$apid/stat"; }
c0=$(cpu)
a=$(for _ in 1 2 3 4 5; do pf -u "$auth" "$folder"; done | median)
c1=$(cpu)
pf -u u:p "$rdav/many/" > /dev/null
r=$(for _ in 1 2 3 4 5; do pf -u u:p "$rdav/many/"; done | median)
printf 'propfind %s entries  agent %6.1f ms  rclone %6.1f ms  ratio %s  (median of 5)\n' "$entries" \
  "$(awk -v s="$a" 'BEGIN{print s*1000}')" "$(awk -v s="$r" 'BEGIN{print s*1000}')" "$(ratio "$a" "$r")"
printf 'propfind agent CPU time per request %s ms (user + system, mean of 5)\n' \
  "$(awk -v a="$c0" -v b="$c1" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.0f", (b - a) * 1000 / hz / 5 }')"

# PUT into a bucket folder, then curl straight to s3rver.
cat "$tmp/up.bin" > /dev/null
idle=$(kib VmRSS)
echo 5 > "/proc/$apid/clear_refs"
t_agent=$(curl -sS --fail -u "$auth" -T "$tmp/up.bin" -H 'Expect:' -o /dev/null -w '%{time_total}' \
  "${dav}bench-bench/up.bin")
peak=$(kib VmHWM)
s=$(date +%s.%N)
h=$(sha256sum "$tmp/up.bin" | cut -d' ' -f1)
curl -sS --fail -o /dev/null -X PUT -T "$tmp/up.bin" "${sigv4[@]}" -H "x-amz-content-sha256: $h" \
  "$endpoint/bench/curl/up.bin"
t_curl=$(awk -v a="$s" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
# Above 64 MiB the agent uploads in parts: curl doing the same is the second reference.
split_parts "$tmp/up.bin" "$tmp/parts"
s=$(date +%s.%N)
curl_multipart "$tmp/parts" "$endpoint/bench/curl/up-mp.bin"
t_mp=$(awk -v a="$s" -v b="$(date +%s.%N)" 'BEGIN { print b - a }')
cmp <(curl -sS --fail -u "$auth" "${dav}bench-bench/up.bin") "$tmp/up.bin" \
  || { echo "agent PUT differs" >&2; exit 1; }
printf 'put %s MiB   agent %6.2fs %5s MiB/s  curl to s3rver %6.2fs %5s MiB/s  ratio %s\n' "$put_mib" \
  "$t_agent" "$(mibps "$put_mib" "$t_agent")" "$t_curl" "$(mibps "$put_mib" "$t_curl")" \
  "$(ratio "$t_agent" "$t_curl")"
if [ "$put_mib" -gt 64 ]; then
  printf 'put %s MiB   agent %6.2fs  curl multipart to s3rver %6.2fs  ratio %s  (same parts and completion)\n' \
    "$put_mib" "$t_agent" "$t_mp" "$(ratio "$t_agent" "$t_mp")"
fi
# Where the agent's time went, from its own log (whole seconds): the body received to
# disk, then the upload.
stamp() { grep -a "$1" "$tmp/home/logs/agent.log" | tail -1 | cut -c1-19 | xargs -I{} date -d {} +%s; }
p0=$(stamp "dav put $pv/up.bin len=") p1=$(stamp "dav put body $pv/up.bin") p2=$(stamp "drive put $pv/up.bin")
echo "put agent phases: body received in $((p1 - p0))s, uploaded in $((p2 - p1))s"
printf 'put agent RSS idle %s MiB, peak during PUT %s MiB (+%s MiB)\n' "$(mib "$idle")" \
  "$(mib "$peak")" "$(mib $((peak - idle)))"
