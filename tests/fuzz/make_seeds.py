#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets from the case tables and from
containers made by narvo: run_cli_tests' tables are the worked examples.

Usage: make_seeds.py PATH_TO_NARVO
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "cli"))
sys.argv = [sys.argv[0], sys.argv[1]]
import run_cli_tests as t  # noqa: E402  (reuses the table reader)


def put(kind, data):
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(HERE, "corpus", kind, name), "wb") as f:
        f.write(data)


def main():
    csvs = []
    for i, (_, csv, colt, _) in enumerate(t.load_table("encode_cases.txt")):
        put("colt1_encode", csv)
        # Two leading bytes: the number of blocks and the rebuild's piece size.
        put("threaded_roundtrip", bytes([i % 64, (i * 7) % 32]) + csv)
        csvs.append(csv)
        if colt is not None:
            put("colt1_decode", colt)
    for _, colt, _, _ in t.load_table("decode_cases.txt"):
        put("colt1_decode", colt)
    with open(os.path.join(HERE, "..", "..", "examples", "sample.csv"), "rb") as f:
        sample = f.read()
    head = b"".join(sample.splitlines(keepends=True)[:12])
    put("colt1_encode", head)
    put("colt1_decode", t.colt_of(head))
    # Two leading bytes: the preset and the room; then the data, of which
    # random bytes take the stored chunks.
    rng = random.Random(17)
    noise = bytes(rng.randrange(256) for _ in range(70000))
    for i, data in enumerate([b"", b"x", head, t.colt_of(head), noise, head * 40 + noise[:3000]]):
        put("xz_pieces", bytes([(i * 37) % 256, 0]) + data)
        put("xz_pieces", bytes([i % 7, 1 + i]) + data)
    for csv in csvs[:12] + [head]:
        for opts in (["-p", "0"], ["-p", "6", "-e"]):
            try:
                put("container", t.make_container(csv, *opts))
            except AssertionError:
                pass  # a rejected example has no container


if __name__ == "__main__":
    main()
