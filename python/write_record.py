#!/usr/bin/env python3
"""Writes the RECORD of an installed distribution: one line
"path,sha256=<urlsafe base64, unpadded>,size" for every file of its
packages and of its .dist-info folder, paths relative to the site folder,
and "<dist-info>/RECORD,," for itself (the wheel format's record).

Usage: write_record.py SITE_DIR DIST_INFO PACKAGE...
"""
import base64
import hashlib
import os
import sys


def record_line(site, path):
    with open(os.path.join(site, path), "rb") as f:
        data = f.read()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{path},sha256={digest},{len(data)}"


def main():
    site, dist_info, packages = sys.argv[1], sys.argv[2], sys.argv[3:]
    record = f"{dist_info}/RECORD"
    paths = []
    for top in packages + [dist_info]:
        for root, dirs, files in os.walk(os.path.join(site, top)):
            dirs[:] = sorted(d for d in dirs if d != "__pycache__")
            for name in files:
                path = os.path.relpath(os.path.join(root, name), site)
                if path != record:
                    paths.append(path)
    lines = [record_line(site, p) for p in sorted(paths)] + [f"{record},,"]
    with open(os.path.join(site, record), "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
