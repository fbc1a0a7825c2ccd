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

# curl's own signing against s3rver; `empty` is the SHA-256 of no bytes.
sigv4=(--aws-sigv4 "aws:amz:us-east-1:s3" --user S3RVER:S3RVER -H "Expect:")
empty=e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855

# The agent sends a file above 64 MiB as 16 MiB parts, one after another, and s3rver
# assembles the object on completion. curl doing the same work is the fair reference for
# such uploads: split_parts cuts the file into part files (not timed), curl_multipart
# hashes and PUTs each part in turn to URL, then sends the completion.
split_parts() {  # FILE DIR
  rm -rf "$2"
  mkdir -p "$2"
  split -b 16777216 -d -a 4 "$1" "$2/p"
}
curl_multipart() {  # DIR URL
  local id n=0 xml="<CompleteMultipartUpload>" tag f
  id=$(curl -sS --fail -X POST "${sigv4[@]}" -H "x-amz-content-sha256: $empty" "$2?uploads=" |
       sed -n 's/.*<UploadId>\(.*\)<\/UploadId>.*/\1/p')
  for f in "$1"/p*; do
    n=$((n + 1))
    tag=$(curl -sS --fail -o /dev/null -D - -X PUT -T "$f" "${sigv4[@]}" \
          -H "x-amz-content-sha256: $(sha256sum "$f" | cut -d' ' -f1)" \
          "$2?partNumber=$n&uploadId=$id" | tr -d '\r' | sed -n 's/^[Ee][Tt][Aa][Gg]: *"*\([^"]*\)"*$/\1/p')
    xml+="<Part><PartNumber>$n</PartNumber><ETag>&quot;$tag&quot;</ETag></Part>"
  done
  printf '%s</CompleteMultipartUpload>' "$xml" > "$tmp/complete.xml"
  curl -sS --fail -o /dev/null -X POST --data-binary @"$tmp/complete.xml" "${sigv4[@]}" \
    -H "Content-Type: application/xml" \
    -H "x-amz-content-sha256: $(sha256sum "$tmp/complete.xml" | cut -d' ' -f1)" "$2?uploadId=$id"
}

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
