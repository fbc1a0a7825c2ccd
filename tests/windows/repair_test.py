#!/usr/bin/env python3
"""Runs the elevated half of the WebDAV client repair of marrowick.exe under Wine.

Wine has no WebClient service, so the repair cannot succeed; what is checked is what the
child does with its folder and files: the result file written through ".tmp" and a rename,
its fields, an exit status that agrees with it, the log, and the refusal of a result file
that the parent would not have named. Folder names are Chinese so the wide paths are used.
Usage: repair_test.py path/to/marrowick.exe     (WINEPREFIX and a running wineserver set up
by the caller). Exits non-zero with a message on the first failure.
"""
import json
import pathlib
import subprocess
import sys
import tempfile


def fail(msg):
    print("repair_test: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def check(cond, msg):
    if not cond:
        fail(msg)


def win_path(p):
    return "Z:" + str(p).replace("/", "\\")


def child(exe, *args, timeout=240):
    return subprocess.run(["wine", exe, "--repair-webdav", *args], capture_output=True,
                          timeout=timeout)


def main():
    exe = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp) / "修复 目录"
        home = pathlib.Path(tmp) / "不该创建"
        out = folder / "repair-0123456789ab.json"

        # A result file with another name, or in another folder, is refused untouched.
        for bad in (folder / "repair-webdav.json", pathlib.Path(tmp) / "repair-0123456789ab.json"):
            r = child(exe, "--repair-dir", win_path(folder), "--repair-out", win_path(bad))
            check(r.returncode == 2, "bad result name %s: exit %d" % (bad, r.returncode))
            check(not bad.exists(), "bad result file written: %s" % bad)

        r = child(exe, "--repair-dir", win_path(folder), "--repair-out", win_path(out),
                  "--home", win_path(home))
        check(not home.exists(), "--home was not ignored")
        check(out.exists(), "no result file; exit %d, stderr %r" % (r.returncode, r.stderr[-300:]))
        check(not pathlib.Path(str(out) + ".tmp").exists(), ".tmp left behind")
        res = json.loads(out.read_text(encoding="utf-8"))
        keys = ["ok", "feature", "service", "start", "basic", "mrxdav", "restart", "errors"]
        check(sorted(res) == sorted(keys), "fields: %r" % res)
        check(res["feature"] == "BuiltIn", "Wine reports a workstation: %r" % res)
        check(res["basic"] == 2, "reg.exe add and query did not round-trip: %r" % res)
        want = 0 if res["ok"] and not res["restart"] else 3 if res["restart"] else 2
        check(r.returncode == want, "exit %d for %r" % (r.returncode, res))
        check(not res["ok"] and res["errors"], "Wine has no WebClient, yet: %r" % res)
        log = (folder / "repair-webdav.log").read_text(encoding="utf-8")
        check("repair begin dir=" + win_path(folder) in log, "log: %r" % log[:300])
        check("repair end ok=false" in log, "log end: %r" % log[-300:])
        print("repair_test: ok (exit %d, errors: %s)" % (r.returncode, "; ".join(res["errors"])))


if __name__ == "__main__":
    main()
