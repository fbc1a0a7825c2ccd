#!/usr/bin/env python3
"""Extracts the packs that the Windows build wrote under Wine with Linux's bsdtar and
compares their member names and bytes with the tree they were made from.

Usage: names_check.py FOLDER   (FOLDER holds the packs and their source tree "src").
"""
import pathlib
import subprocess
import sys
import tempfile


def tree(root):
    return {p.relative_to(root).as_posix(): p.read_bytes()
            for p in root.rglob("*") if p.is_file()}


def main():
    folder = pathlib.Path(sys.argv[1])
    want = tree(folder / "src")
    packs = sorted(p for p in folder.iterdir()
                   if p.name.endswith(".tar.zst") or p.name.endswith(".zip"))
    kinds = {".zip" if p.name.endswith(".zip") else ".tar.zst" for p in packs}
    if kinds != {".zip", ".tar.zst"}:
        sys.exit(f"names_check: expected a .tar.zst and a .zip in {folder}, found {packs}")
    if not any("😀" in n for n in want) or not any("子目录" in n for n in want):
        sys.exit("names_check: the source tree lacks its Chinese and emoji names")
    for pack in packs:
        with tempfile.TemporaryDirectory() as x:
            subprocess.run(["bsdtar", "-xf", str(pack), "-C", x], check=True)
            got = tree(pathlib.Path(x))
        if got != want:
            sys.exit(f"names_check: {pack.name}: members {sorted(got)} != {sorted(want)}"
                     if sorted(got) != sorted(want) else f"names_check: {pack.name}: bytes differ")
        print(f"names_check: {pack.name}: {len(got)} members, names and bytes as written")


if __name__ == "__main__":
    main()
