#!/usr/bin/env python3
"""Drives the Windows marrowick.exe under Wine from Linux, as the desktop UI would.

The data directory and the scanned folder sit under folders named in Chinese, so the
command line, the data directory, runtime.json, SQLite's file name, the folder walk and
the JSON answers all have to carry UTF-8 through Windows' wide calls.
Usage: exe_test.py path/to/marrowick.exe     (WINEPREFIX and a running wineserver set up
by the caller). Exits non-zero with a message on the first failure.
"""
import http.client
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

FILES = ["报告 2024.pdf", "视频 01.mp4", "笔记本.docx", "数据表.xlsx"]


def fail(msg):
    print("exe_test: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def win_path(p):
    # Wine shows the Linux root as drive Z:.
    return "Z:" + str(p).replace("/", "\\")


def call(port, method, route, token=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    headers = {"Content-Type": "application/json"}
    if token:
        headers["X-MW-Token"] = token
    data = json.dumps(body, ensure_ascii=False).encode() if body is not None else None
    conn.request(method, route, body=data, headers=headers)
    r = conn.getresponse()
    text = r.read().decode("utf-8")
    conn.close()
    try:
        return r.status, json.loads(text)
    except ValueError:
        fail(f"{method} {route}: not JSON ({r.status}): {text[:200]}")


def main():
    exe = os.path.abspath(sys.argv[1])
    base = pathlib.Path(tempfile.mkdtemp(prefix="mw-exe-"))
    home = base / "用户 张伟" / "数据目录"
    tree = base / "我的文件夹"
    (tree / "子目录").mkdir(parents=True)
    for i, name in enumerate(FILES):
        (tree / name).write_bytes(b"x" * (100 + i))
    (tree / "子目录" / "合同.pdf").write_bytes(b"y" * 10)

    env = dict(os.environ, LC_ALL="C.UTF-8")
    env.pop("MW_LOCAL_TOKEN", None)
    env.pop("MW_HOME", None)
    started = time.monotonic()
    proc = subprocess.Popen(["wine", exe, "--home", win_path(home), "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)
    try:
        run(proc, home, tree, started)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


def run(proc, home, tree, started):
    line = proc.stdout.readline().decode("utf-8")
    if not line.endswith("\n"):
        # Only now: reading the error output blocks until the process ends.
        fail(f"no start line (stderr: {proc.stderr.read(2000)!r})")
    start = json.loads(line)
    check(list(start) == ["ok", "version", "port", "pid"], f"start line keys: {line}")
    check(start["ok"] is True and start["version"] == "0.3.1", f"start line: {line}")
    print(f"exe_test: started in {time.monotonic() - started:.1f} s: {line.strip()}")

    rt = json.loads((home / "runtime.json").read_text(encoding="utf-8"))
    check(list(rt) == ["port", "token", "pid", "version", "started_at", "url"], f"runtime.json: {rt}")
    check(rt["port"] == start["port"] and rt["pid"] == start["pid"], f"runtime.json {rt} vs {line}")
    check(rt["url"] == f"http://127.0.0.1:{rt['port']}", f"runtime.json url: {rt['url']}")
    check(len(rt["token"]) >= 16, "runtime.json token too short")
    for sub in ("cache", "logs", "tmp"):
        check((home / sub).is_dir(), f"data directory lacks {sub}")
    port, token = rt["port"], rt["token"]

    status, ping = call(port, "GET", "/api/ping")
    check(status == 200 and ping == {"ok": True, "app": "Marrowick", "version": "0.3.1"},
          f"ping: {status} {ping}")
    status, st = call(port, "GET", "/api/status")
    check(status == 401, f"status without the token answered {status}")
    status, st = call(port, "GET", "/api/status", token)
    check(status == 200 and st.get("ok") is True, f"status: {status} {st}")

    root = win_path(tree)
    status, r = call(port, "POST", "/api/scan", token, {"roots": [root]})
    check(status == 200 and r.get("job_id"), f"scan: {status} {r}")
    deadline = time.monotonic() + 60
    while True:
        status, j = call(port, "GET", "/api/jobs/" + urllib.parse.quote(r["job_id"]), token)
        job = j.get("job", {})
        if job.get("state") in ("done", "failed"):
            break
        check(time.monotonic() < deadline, f"scan job never ended: {j}")
        time.sleep(0.2)
    check(job["state"] == "done", f"scan failed: {job}")

    q = urllib.parse.quote(root)
    status, listing = call(port, "GET", "/api/files?path=" + q, token)
    check(status == 200, f"files: {status} {listing}")
    names = [e.get("name") for e in listing.get("entries", [])]
    check(sorted(n for n in names if n != "子目录") == sorted(FILES), f"listed {names}")
    check("子目录" in names, f"folder missing from {names}")
    paths = {e.get("name"): e.get("path") for e in listing["entries"]}
    check(paths["视频 01.mp4"] == root + "\\视频 01.mp4", f"native path: {paths['视频 01.mp4']}")
    status, listing = call(port, "GET", "/api/files?path=" + urllib.parse.quote(root + "\\子目录"),
                           token)
    check([e.get("name") for e in listing.get("entries", [])] == ["合同.pdf"], f"sub: {listing}")
    print(f"exe_test: scanned and listed {len(names)} entries with Chinese names")

    # A clean stop: Wine turns SIGINT into the console's Ctrl+C event.
    proc.send_signal(signal.SIGINT)
    try:
        code = proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        fail("no stop within 30 s of Ctrl+C")
    check(code == 0, f"exit status {code}: {proc.stderr.read(2000)!r}")
    check(not (home / "runtime.json").exists(), "runtime.json left behind after the stop")
    print("exe_test: clean stop, runtime.json removed")


if __name__ == "__main__":
    main()
