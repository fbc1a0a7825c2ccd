"""Driver of bench/scan/run.sh (see there)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
BIN = os.environ.get("MW_BIN", "build/release/src/marrowick")
FOLDERS = int(os.environ.get("MW_BENCH_FOLDERS", "5000"))
FILES = int(os.environ.get("MW_BENCH_FILES", "100000"))
TOKEN = "bench-token-0123456789abcdef0123"
EXTS = [".pdf", ".mp3", ".mp4", ".docx", ".zip", ".xlsx", ".mkv", ".flac"]


def make_tree(root):
    # 50 top folders of 99 sub-folders each plus themselves: FOLDERS folders in all,
    # files spread evenly; a few bytes each (contents are never read).
    tops = 50
    per_top = FOLDERS // tops
    folders = []
    for t in range(tops):
        top = os.path.join(root, "top%02d" % t)
        folders.append(top)
        for s in range(per_top - 1):
            folders.append(os.path.join(top, "sub%03d" % s))
    for f in folders:
        os.makedirs(f, exist_ok=True)
    for i in range(FILES):
        folder = folders[i % len(folders)]
        with open(os.path.join(folder, "file %06d%s" % (i, EXTS[i % len(EXTS)])), "wb") as fh:
            fh.write(b"x" * (i % 97))
    return len(folders)


def drop_caches():
    try:
        subprocess.run(["sync"], check=True)
        with open("/proc/sys/vm/drop_caches", "w") as fh:
            fh.write("3\n")
        return True
    except OSError:
        return False


def time_find(root):
    t0 = time.perf_counter()
    subprocess.run(["find", root, "-printf", "%s %T@ %p\n"], stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - t0


class Agent:
    def __init__(self, home):
        env = dict(os.environ, MW_HOME=home, MW_LOCAL_TOKEN=TOKEN)
        self.proc = subprocess.Popen([BIN], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        line = self.proc.stdout.readline()
        self.port = json.loads(line)["port"]

    def call(self, method, route, body=None):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, route), data=data, method=method,
                                     headers={"X-MW-Token": TOKEN,
                                              "Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=600) as r:
            return json.loads(r.read())

    def scan(self, root):
        t0 = time.perf_counter()
        job_id = self.call("POST", "/api/scan", {"roots": [root]})["job_id"]
        while True:
            job = self.call("GET", "/api/jobs/" + job_id)["job"]
            if job["state"] in ("done", "failed"):
                break
            time.sleep(0.01)
        dt = time.perf_counter() - t0
        if job["state"] != "done":
            raise SystemExit("scan failed: %s" % job["error"])
        return dt, job["result"]

    def peak_rss_kib(self):
        with open("/proc/%d/status" % self.proc.pid) as fh:
            for line in fh:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return -1

    def stop(self):
        self.proc.terminate()
        self.proc.wait(30)


def files_latency(agent, query, n=20):
    times = []
    for _ in range(n):
        t0 = time.perf_counter()
        try:
            out = agent.call("GET", "/api/files?q=" + urllib.request.quote(query))
        except urllib.error.HTTPError as e:
            return None, "HTTP %d" % e.code
        times.append(time.perf_counter() - t0)
    times.sort()
    return times, len(out.get("entries", []))


def main():
    if not os.access(BIN, os.X_OK):
        raise SystemExit("binary not found: %s (scripts/build release)" % BIN)
    tmp = tempfile.mkdtemp(prefix="mw-scan-bench-")
    agent = None
    try:
        root = os.path.join(tmp, "tree")
        t0 = time.perf_counter()
        folders = make_tree(root)
        print("tree: %d files in %d folders (made in %.1f s)" % (FILES, folders, time.perf_counter() - t0))
        agent = Agent(os.path.join(tmp, "home"))
        can_drop = drop_caches()
        rows = []
        for mode in (["cold", "warm"] if can_drop else ["warm"]):
            for run in range(RUNS):
                if mode == "cold":
                    drop_caches()
                else:
                    time_find(root)
                f = time_find(root)
                if mode == "cold":
                    drop_caches()
                s, result = agent.scan(root)
                rows.append((mode, run, f, s, result))
                print("%s run %d: find %.3f s, agent scan %.3f s, ratio %.2f  (dirs %d, files %d)"
                      % (mode, run + 1, f, s, s / f, result["dirs"], result["files"]))
        for mode in ("cold", "warm"):
            sel = [r for r in rows if r[0] == mode]
            if sel:
                best_f = min(r[2] for r in sel)
                best_s = min(r[3] for r in sel)
                target = "1.5" if mode == "warm" else "2.0"
                print("%s best: find %.3f s, scan %.3f s, ratio %.2f (target <= %s)"
                      % (mode, best_f, best_s, best_s / best_f, target))
        if not can_drop:
            print("cold-ish runs skipped: /proc/sys/vm/drop_caches is not writable")
        print("agent peak RSS: %.1f MiB (target < 48 MiB)" % (agent.peak_rss_kib() / 1024.0))
        for q in ("file 012345", "top07", ".pdf"):
            times, got = files_latency(agent, q)
            if times is None:
                print("GET /api/files?q=%s: not available (%s)" % (q, got))
            else:
                print("GET /api/files?q=%s: median %.1f ms, max %.1f ms, %s entries"
                      % (q, times[len(times) // 2] * 1000, times[-1] * 1000, got))
    finally:
        if agent:
            agent.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
