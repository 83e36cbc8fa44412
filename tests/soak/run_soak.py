#!/usr/bin/env python3
"""Soak test: random tables through c, d and test.

Each table comes from its own seeded generator (the run's seed and the
table's number), so any failure can be replayed alone. A table is a random
shape (one column to thousands, ragged rows or not, CR LF or LF, with or
without a final line end) of random fields (empty, words, numbers, quoted
fields with commas, doubled quotes and CRs, bytes of every value but the
delimiters); one table in ten carries a deliberate fault (rows of both line
endings, or an LF inside a quoted field). Every table is compressed with a
random preset 0-3 and NARVO_THREADS unset, 2 or 0, decompressed with a
random thread setting, and checked with test:

  - an accepted table must come back byte for byte, with no output on
    standard output or standard error and status 0, and test must say OK;
  - a faulty one must get exactly its message from c (status 1, no output
    file) and from test (FAIL line, status 1).

Usage:
  run_soak.py NARVO [--seed N] [--tables N | --seconds S] [--jobs N] [--keep DIR]

A failing table is written to DIR (default: a temporary directory that is
named in the report) with the commands that failed. The exit status is 0
when every table passed.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ProcessPoolExecutor

MIXED = b"mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them"
RAW_NL = (b"field contains a raw newline (embedded newlines in quoted fields are not supported by the "
          b"COLT1 transpose)")

# Bytes an unquoted field may hold: everything but the delimiters, the
# quote (which would open a quoted field at a field's start) and CR.
PLAIN = bytes(b for b in range(256) if b not in b',\n\r"')
WORD = b"abcdefghijklmnopqrstuvwxyz"


def field(rng, quoted_nl=False):
    kind = 0.7 if quoted_nl else rng.random()
    if kind < 0.2:
        return b""
    if kind < 0.45:
        return bytes(rng.choice(WORD) for _ in range(rng.randint(1, 12)))
    if kind < 0.6:
        return str(rng.randint(-10**9, 10**9)).encode() if rng.random() < 0.5 else \
            ("%.*f" % (rng.randint(0, 6), rng.uniform(-1e6, 1e6))).encode()
    if kind < 0.8:
        # Quoted: commas, doubled quotes, CRs and spaces inside.
        parts = []
        for _ in range(rng.randint(0, 8)):
            parts.append(rng.choice([b",", b'""', b"\r", b" ", b"x", b"\xff", b"\x00", b"ab"]))
        if quoted_nl:
            parts.insert(rng.randint(0, len(parts)), b"\n")
        return b'"' + b"".join(parts) + b'"'
    if kind < 0.9:
        # A quote that does not open a quoted field is an ordinary byte.
        return bytes(rng.choice(WORD) for _ in range(rng.randint(1, 4))) + b'"x'
    return bytes(rng.choice(PLAIN) for _ in range(rng.randint(1, 20)))


def make_table(rng):
    """Returns (csv bytes, expected rejection message or None)."""
    r = rng.random()
    if r < 0.2:
        cols = 1
    elif r < 0.7:
        cols = rng.randint(2, 10)
    elif r < 0.9:
        cols = rng.randint(11, 100)
    else:
        cols = rng.randint(101, 3000)
    cells = 60000 if rng.random() < 0.02 else 4000  # now and then a table of several blocks
    rows = rng.randint(0, max(1, min(300, cells // cols)) if rng.random() < 0.9 else max(1, cells // cols))
    ragged = rng.random() < 0.3
    eol = b"\r\n" if rng.random() < 0.3 else b"\n"
    final_eol = rng.random() < 0.8
    fault = None
    if rows >= 3 and rng.random() < 0.1:
        fault = rng.choice(["mixed", "newline"])
    bad_row = rng.randrange(rows - 1) if fault else -1  # a row that has a line end
    out = []
    for i in range(rows):
        n = rng.randint(1, cols) if ragged else cols
        fields = [field(rng) for _ in range(n)]
        if i == bad_row and fault == "newline":
            fields[rng.randrange(n)] = field(rng, quoted_nl=True)
        out.append(b",".join(fields))
        last = i == rows - 1
        if not last or final_eol:
            if i == bad_row and fault == "mixed":
                out.append(b"\n" if eol == b"\r\n" else b"\r\n")
            else:
                out.append(eol)
    csv = b"".join(out)
    if fault == "mixed":
        return csv, MIXED
    if fault == "newline":
        return csv, RAW_NL
    return csv, None


def thread_env(rng):
    env = dict(os.environ)
    env.pop("NARVO_THREADS", None)
    env["NARVO_PROGRESS"] = "0"
    choice = rng.choice([None, "2", "0"])
    if choice is not None:
        env["NARVO_THREADS"] = choice
    return env, choice


def run(cmd, env, cwd):
    return subprocess.run(cmd, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def check_table(narvo, seed, index, work):
    """Runs one table; returns None or a text that says what went wrong."""
    rng = random.Random(seed * 1000003 + index)
    csv, message = make_table(rng)
    d = tempfile.mkdtemp(dir=work)
    try:
        with open(os.path.join(d, "in.csv"), "wb") as f:
            f.write(csv)
        preset = str(rng.randint(0, 3))
        env, threads = thread_env(rng)
        c = run([narvo, "c", "-p", preset, "in.csv", "out.narvo"], env, d)
        what = "c -p %s (NARVO_THREADS=%s)" % (preset, threads)
        if message is not None:
            want = b"narvo: in.csv: " + message + b"\n"
            if (c.returncode, c.stdout, c.stderr) != (1, b"", want):
                return "%s: want status 1 and %r, got %d %r %r" % (what, want, c.returncode, c.stdout, c.stderr)
            if os.path.exists(os.path.join(d, "out.narvo")):
                return "%s: a rejected table left an output" % what
            t = run([narvo, "test", "in.csv"], env, d)
            want = b"FAIL in.csv: " + message + b"\n"
            if (t.returncode, t.stdout, t.stderr) != (1, want, b""):
                return "test: want %r, got %d %r %r" % (want, t.returncode, t.stdout, t.stderr)
            return None
        if (c.returncode, c.stdout, c.stderr) != (0, b"", b""):
            return "%s: got %d %r %r" % (what, c.returncode, c.stdout, c.stderr)
        env, threads = thread_env(rng)
        r = run([narvo, "d", "out.narvo", "back.csv"], env, d)
        if (r.returncode, r.stdout, r.stderr) != (0, b"", b""):
            return "d (NARVO_THREADS=%s) after %s: got %d %r %r" % (threads, what, r.returncode, r.stdout, r.stderr)
        with open(os.path.join(d, "back.csv"), "rb") as f:
            if f.read() != csv:
                return "d (NARVO_THREADS=%s) after %s: the table came back different" % (threads, what)
        t = run([narvo, "test", "in.csv"], env, d)
        want = b"OK   in.csv (%d bytes)\n" % len(csv)
        if (t.returncode, t.stdout, t.stderr) != (0, want, b""):
            return "test: want %r, got %d %r %r" % (want, t.returncode, t.stdout, t.stderr)
        return None
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("narvo")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--tables", type=int, default=0)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    ap.add_argument("--keep", default=None)
    a = ap.parse_args()
    narvo = os.path.abspath(a.narvo)
    work = tempfile.mkdtemp(prefix="narvo-soak-")
    keep = a.keep or tempfile.mkdtemp(prefix="narvo-soak-failed-")
    start = time.monotonic()
    done = failed = rejected = 0
    total_bytes = 0
    batch = 64
    next_index = 0
    try:
        with ProcessPoolExecutor(max_workers=a.jobs) as pool:
            while True:
                if a.tables:
                    if next_index >= a.tables:
                        break
                    n = min(batch, a.tables - next_index)
                elif time.monotonic() - start >= a.seconds:
                    break
                else:
                    n = batch
                indexes = range(next_index, next_index + n)
                next_index += n
                for i, problem in zip(indexes, pool.map(check_table, [narvo] * n, [a.seed] * n, indexes,
                                                        [work] * n)):
                    csv, message = make_table(random.Random(a.seed * 1000003 + i))
                    done += 1
                    total_bytes += len(csv)
                    rejected += message is not None
                    if problem is not None:
                        failed += 1
                        path = os.path.join(keep, "seed%d-table%d.csv" % (a.seed, i))
                        with open(path, "wb") as f:
                            f.write(csv)
                        print("FAIL seed %d table %d (%s): %s" % (a.seed, i, path, problem))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed == 0 and a.keep is None:
        shutil.rmtree(keep, ignore_errors=True)
    print("soak: seed %d, %d tables (%d rejected as they should be), %d bytes of CSV, %d failed, %.0f s"
          % (a.seed, done, rejected, total_bytes, failed, time.monotonic() - start))
    return 1 if failed or done == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
