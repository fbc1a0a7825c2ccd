#!/usr/bin/env bash
# Share pack of a generated mixed tree (text, already-compressed media, many small
# files) next to `tar -cf - … | zstd -12 -T0` on the same tree in the same run: wall
# time, compressed size and peak resident memory of each. Then self-usage of a data
# directory of 100 000 files next to `du -s` of it.
#   bench/pack/run.sh [MiB=1024]
# Build first: cmake --preset release -DMW_BENCH=ON && cmake --build build/release --target pack_bench
set -euo pipefail
cd "$(dirname "$0")/../.."
MIB=${1:-1024}
BIN=${PACK_BENCH:-build/release/bench/pack/pack_bench}
[ -x "$BIN" ] || { echo "missing $BIN (see the header)"; exit 1; }
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT

echo "== generating a mixed tree of ${MIB} MiB in $W/tree"
python3 - "$W/tree" "$MIB" <<'PY'
import os, random, sys
root, mib = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
words = [("".join(rnd.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rnd.randint(2, 9)))) for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        line = " ".join(rnd.choice(words) for _ in range(12)) + "\n"
        out.append(line); size += len(line)
    return "".join(out)[:n].encode()
budget = mib << 20
# 40 % media (incompressible), 45 % text documents, 15 % many small files.
media, docs, small = int(budget * .40), int(budget * .45), int(budget * .15)
os.makedirs(f"{root}/media"); os.makedirs(f"{root}/docs")
i = 0
while media > 0:
    n = min(media, 24 << 20); media -= n; i += 1
    with open(f"{root}/media/clip{i}.mp4", "wb") as f: f.write(os.urandom(n))
i = 0
chunk = text(4 << 20)
while docs > 0:
    n = min(docs, 8 << 20); docs -= n; i += 1
    with open(f"{root}/docs/文档{i}.txt", "wb") as f:
        f.write((chunk * 3)[rnd.randint(0, 1 << 20):][:n])
i = 0
while small > 0:
    n = rnd.randint(200, 8000); small -= n; i += 1
    d = f"{root}/small/{i // 500}"
    os.makedirs(d, exist_ok=True)
    with open(f"{d}/note{i}.md", "wb") as f: f.write(text(n))
print(f"{i} small files")
PY
sync

peak() { grep "Maximum resident" "$1" | awk '{print $NF}'; }
wall() { grep "Elapsed (wall" "$1" | awk '{print $NF}'; }

echo "== reference: tar -cf - | zstd -12 -T0"
/usr/bin/time -v -o "$W/ref.time" bash -c "tar -C '$W' -cf - tree | zstd -q -12 -T0 -o '$W/ref.tar.zst'" 
echo "== agent: pack::build (zstd mode)"
mkdir -p "$W/out"
/usr/bin/time -v -o "$W/agent.time" "$BIN" pack "$W/out" "$W/tree" > "$W/agent.json"
# The reference's peak is that of its largest process (zstd); bash and tar are small.
python3 - "$W" <<'PY'
import json, os, sys, re
w = sys.argv[1]
def t(f):
    s = open(f).read()
    el = re.search(r"Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)", s).group(1).split(":")
    sec = sum(float(x) * 60 ** i for i, x in enumerate(reversed(el)))
    rss = int(re.search(r"Maximum resident set size \(kbytes\): (\d+)", s).group(1))
    return sec, rss
rs, rr = t(f"{w}/ref.time"); as_, ar = t(f"{w}/agent.time")
info = json.load(open(f"{w}/agent.json"))
rsize = os.path.getsize(f"{w}/ref.tar.zst")
print(f"reference: {rs:.2f} s, {rsize} bytes, peak {rr} KiB")
print(f"agent:     {as_:.2f} s, {info['size']} bytes, peak {ar} KiB (build {info['seconds']:.2f} s)")
print(f"ratio: time {as_ / rs:.3f}x, size {info['size'] / rsize:.4f}x, peak memory {ar / rr:.3f}x")
PY

echo "== self-usage of a data directory of 100 000 files"
python3 - "$W/home" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(100000):
    d = f"{root}/{['tmp', 'cache', 'logs'][i % 3]}/{i // 1000}"
    if i % 1000 < 3: os.makedirs(d, exist_ok=True)
    with open(f"{d}/f{i}", "wb") as f: f.write(b"x" * (i % 100))
PY
REF_START=$(date +%s.%N); du -s "$W/home" > /dev/null; REF_END=$(date +%s.%N)
MW_HOME="$W/home" "$BIN" usage > "$W/usage.json"
python3 - "$W/usage.json" "$REF_START" "$REF_END" <<'PY'
import json, sys
u = json.load(open(sys.argv[1]))
print(f"self-usage: {u['seconds']:.3f} s for {u['files']} files (du -s: {float(sys.argv[3]) - float(sys.argv[2]):.3f} s)")
PY
