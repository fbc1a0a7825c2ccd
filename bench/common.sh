# Sourced by the benchmarks that run the real agent next to s3rver: the agent binary (MW_BIN,
# else the release build), what bench/peer.sh gives, and the helpers they share.
bin="${MW_BIN:-build/release/src/marrowick}"
[ -x "$bin" ] || { echo "agent not found: $bin (scripts/build release)" >&2; exit 1; }
bin=$(realpath "$bin")
. bench/peer.sh

# The agent with its data directory in $tmp/home, on a free port; arguments NAME=VALUE go
# into its environment. Sets token, lport and apid (the agent's own pid), and waits for
# its start line.
start_agent() {
  token=benchtoken0123456789
  lport=$(free_port)
  env "$@" MW_HOME="$tmp/home" MW_LOCAL_TOKEN="$token" MW_LOCAL_PORT="$lport" "$bin" \
    > "$tmp/line" 2> "$tmp/agent.err" &
  apid=$!
  pids+=($apid)
  for _ in $(seq 100); do [ -s "$tmp/line" ] && break; sleep 0.1; done
}

api() { curl -sS -X "$1" -H "X-MW-Token: $token" -H "Content-Type: application/json" ${3:+--data-binary "$3"} "http://127.0.0.1:$lport$2"; }
field() { node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{let v=JSON.parse(s);for(const k of process.argv[1].split("."))v=v[k];console.log(typeof v==="object"?JSON.stringify(v):v)})' "$1"; }
add_provider() {
  api POST /api/providers "{\"label\":\"bench\",\"endpoint\":\"$endpoint\",\"bucket\":\"bench\",\"access_key\":\"S3RVER\",\"secret_key\":\"S3RVER\"}"
}

# Polling a job runs inside this shell: a bash socket per poll and a FIFO read for the
# pause, no process started. A curl, grep and sleep per poll would take CPU from the agent
# on a two-core machine (s3rver holds the other core) while the reference runs alone.
mkfifo "$tmp/tick"
exec {tick}<>"$tmp/tick"
# One request to the agent from this shell, no process started (a client process start
# inside a timed span would count against the agent); sets answer to the whole HTTP answer.
local_request() {  # METHOD PATH [BODY]
  local fd n body=${3:-} LC_ALL=C  # Content-Length counts bytes
  n=${#body}
  exec {fd}<>"/dev/tcp/127.0.0.1/$lport"
  printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-MW-Token: %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s' \
    "$1" "$2" "$token" "$n" "$body" >&"$fd"
  # -N: in large reads. With -d '' bash reads a socket one byte per system call.
  answer=""
  IFS= read -r -N 1048576 -u "$fd" answer || true
  exec {fd}>&-
}
job_state() {  # sets st, and answer
  st=""
  local_request GET "/api/jobs/$1"
  [[ $answer =~ \"state\":\ *\"([a-z]+)\" ]] && st=${BASH_REMATCH[1]}
  return 0
}
# POSTs a JSON body and sets jid to the job id of the answer.
post_job() {  # PATH BODY
  local answer
  local_request POST "$1" "$2"
  jid=""
  [[ $answer =~ \"job_id\":\ *\"([^\"]+)\" ]] && jid=${BASH_REMATCH[1]}
  [ -n "$jid" ] || { echo "no job from POST $1: $answer" >&2; exit 1; }
}
# Waits for the job to end; the body of the last poll's answer lands in $tmp/job.json (no
# further request inside a timed span). A failed job ends the run.
wait_job() {
  local id=$1 st answer
  while :; do
    job_state "$id"
    [ "$st" = done ] || [ "$st" = failed ] && break
    read -r -t 0.02 -u "$tick" _ || true
  done
  printf '%s' "${answer#*$'\r\n\r\n'}" > "$tmp/job.json"
  [ "$st" = done ] || { echo "job $id failed: $(field job.error < "$tmp/job.json")" >&2; exit 1; }
}
# The job id of a POST's answer on stdin, without a node start inside a timed span.
job_id() {
  local a
  IFS= read -r -d '' a || true
  [[ $a =~ \"job_id\":\ *\"([^\"]+)\" ]] && echo "${BASH_REMATCH[1]}"
}
