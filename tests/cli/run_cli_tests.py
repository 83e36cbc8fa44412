#!/usr/bin/env python3
"""Command-line tests of narvo: each case is an invocation, the files it
starts from, and the exact standard output, standard error and exit status
it must give, with the files expected afterwards.

Usage: run_cli_tests.py PATH_TO_NARVO [NAME_SUBSTRING]
"""
import errno
import itertools
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

NARVO = os.path.abspath(sys.argv[1])
ONLY = sys.argv[2] if len(sys.argv) > 2 else None
HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "data")
ENOENT = os.strerror(errno.ENOENT)
EISDIR = os.strerror(errno.EISDIR)
ENOSPC = os.strerror(errno.ENOSPC)
EBADF = os.strerror(errno.EBADF)

# The version in the first line of the help text is the project's
# (project() in the top-level CMakeLists.txt).
with open(os.path.join(HERE, "..", "..", "CMakeLists.txt"), encoding="utf-8") as _f:
    VERSION = re.search(r"^project\(narvo VERSION ([0-9.]+)", _f.read(), re.M).group(1).encode()
HELP = (
    b"narvo " + VERSION + b" - high-speed CSV compression (column transpose + xz)\n"
    b"usage: narvo <cmd> [options] <in> [out]\n"
    b"  c [-p N] [-e] [-f] [-v] <in.csv> <out.narvo>  compress (preset 6 default)\n"
    b"  d [-f] [-v] <in.narvo> <out.csv>              decompress\n"
    b"  test <file.csv> ...                          in-memory round-trip check\n"
    b"  info <file.narvo>                            show container header\n"
    b"  raw-enc <in.csv> <out.colt>                  write COLT1 intermediate\n"
    b"  raw-dec <in.colt> <out.csv>                  decode COLT1 intermediate\n"
    b"  selftest                                     built-in synthetic tests\n"
    b"  --help                                       this text\n"
    b"options: -p N  xz preset 0-9 (default 6); -e  extreme (-9e style);\n"
    b"         -f  overwrite output; -v  print sizes\n"
    b"The COLT1 transpose is byte-compatible with the pelto Cycle 1\n"
    b"Python prototype. Fields holding a raw newline and files with mixed\n"
    b"line endings are rejected (documented limitation).\n"
)
assert len(HELP) == 947 + len(VERSION) and HELP.count(b"\n") == 15

USAGE = {
    "c": b"usage: narvo c [-p N] [-e] [-f] [-v] <in.csv> <out.narvo>\n",
    "d": b"usage: narvo d [-f] [-v] <in.narvo> <out.csv>\n",
    "test": b"usage: narvo test <file.csv> ...\n",
    "info": b"usage: narvo info <file.narvo>\n",
    "raw-enc": b"usage: narvo raw-enc <in.csv> <out.colt>\n",
    "raw-dec": b"usage: narvo raw-dec <in.colt> <out.csv>\n",
}
assert [len(v) for v in USAGE.values()] == [58, 46, 33, 31, 41, 41]

MIXED = b"mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them"
RAW_NL = b"field contains a raw newline (embedded newlines in quoted fields are not supported by the COLT1 transpose)"
SELFTEST_OUT = b"".join(
    b"PASS " + n + b"\n"
    for n in [b"empty", b"one-row-no-nl", b"header-only", b"crlf", b"ragged", b"quotes",
              b"no-trailing-nl", b"single-col", b"empty-fields", b"quoted-empty"]
) + b"selftest: all pass\n"

CSV = b"id,name\n1,ann\n2,bob\n3,\"c, d\"\n"   # 29 bytes
CRLF = b"name,age\r\nann,34\r\nbob,29\r\n"
RAGGED = b"a,b,c\n1,2\n3,4,5,6,7\n8\n"
BIG = b"".join(b"%d,name %d,\"x, %d\"\n" % (i, i * 7, i % 13) for i in range(20000))
ABSENT = object()  # an expected file that must not exist
DIR = object()     # a directory to create before the run


def unescape(s):
    out, i = bytearray(), 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            i += 1
            out += {"n": b"\n", "r": b"\r", "t": b"\t", "0": b"\0"}.get(s[i], s[i].encode())
        else:
            out += c.encode("utf-8")
        i += 1
    return bytes(out)


def load_table(name):
    rows = []
    with open(os.path.join(DATA, name), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            left, right = line.split("\t", 1)
            if right.startswith("!"):
                rows.append((number, unescape(left), None, right[1:].encode()))
            else:
                rows.append((number, unescape(left), unescape(right), None))
    return rows


ASAN_ALLOC_WARNING = re.compile(rb"==\d+==WARNING: AddressSanitizer failed to allocate 0x[0-9a-f]+ bytes\n")


# The environment every case runs in; main() runs the whole table once
# without NARVO_THREADS, once with 1 and once with 4, and each pass must give
# the same outputs, files and statuses.
BASE_ENV = {k: v for k, v in os.environ.items() if not k.startswith("NARVO_")}
case_env = dict(BASE_ENV)


def run(args, cwd, stdout=subprocess.PIPE, stdin=None, env=None, preexec_fn=None):
    p = subprocess.run([NARVO] + args, cwd=cwd, stdin=subprocess.DEVNULL if stdin is None else None,
                       input=stdin, stdout=stdout, stderr=subprocess.PIPE, timeout=120,
                       env=dict(case_env, **(env or {})), preexec_fn=preexec_fn)
    # In the sanitizer build a refused huge allocation is announced by the
    # sanitizer before narvo reports it; that line is not narvo's output.
    return p.stdout or b"", ASAN_ALLOC_WARNING.sub(b"", p.stderr), p.returncode


# ---- containers made by narvo itself and by the xz tool ----

_scratch = tempfile.mkdtemp(prefix="narvo-cli-")


def narvo_output(args, data):
    """Runs narvo on `data` as its input file and returns its output file."""
    src = os.path.join(_scratch, "in.bin")
    dst = os.path.join(_scratch, "out.bin")
    with open(src, "wb") as f:
        f.write(data)
    if os.path.exists(dst):
        os.remove(dst)
    out, err, rc = run(args + [src, dst], _scratch)
    assert rc == 0, err
    with open(dst, "rb") as f:
        return f.read()


def make_container(csv, *opts):
    return narvo_output(["c"] + list(opts), csv)


def colt_of(csv):
    return narvo_output(["raw-enc"], csv)


def header(original, transposed, preset=6, extreme=0, magic=b"NARVO001"):
    return magic + original.to_bytes(8, "little") + transposed.to_bytes(8, "little") + bytes([preset, extreme])


def xz_tool(data, *flags):
    p = subprocess.run(["xz", "--format=xz", "-c"] + list(flags), input=data, stdout=subprocess.PIPE, check=True)
    return p.stdout


def container_of_text(text, original):
    """A container of the COLT1 text `text`, made by the xz tool."""
    return header(original, len(text)) + xz_tool(text)


def flip(data, at):
    b = bytearray(data)
    b[at] ^= 0x55
    return bytes(b)


def with_sizes(container, original=None, transposed=None):
    b = bytearray(container)
    if original is not None:
        b[8:16] = original.to_bytes(8, "little")
    if transposed is not None:
        b[16:24] = transposed.to_bytes(8, "little")
    return bytes(b)


# ---- the cases ----

class Case:
    def __init__(self, name, args, stdout=b"", stderr=b"", status=0, files=None, after=None, setup=None,
                 stdin=None, env=None):
        self.name, self.args = name, args
        self.stdin, self.env = stdin, env
        self.stdout, self.stderr, self.status = stdout, stderr, status
        self.files = files or {}
        self.after = after or {}
        self.setup = setup


def usage_cases():
    cases = []
    for cmd, bad in [("c", [[], ["a"], ["a", "b", "x"], ["-f"]]),
                     ("d", [[], ["a"], ["a", "b", "x"], ["-v", "-f"]]),
                     ("raw-enc", [[], ["a"], ["a", "b", "c"]]),
                     ("raw-dec", [[], ["a"], ["a", "b", "c"]]),
                     ("info", [[], ["a", "b"], ["-v"]]),
                     ("test", [[], ["-v"], ["-f", "-p", "3"]])]:
        for paths in bad:
            cases.append(Case(f"usage {cmd} {paths}", [cmd] + paths, stderr=USAGE[cmd], status=2))
    return cases


def cli_cases():
    sample = make_container(CSV)
    return [
        Case("no arguments", [], stderr=HELP, status=2),
        Case("--help", ["--help"], stdout=HELP),
        Case("-h", ["-h"], stdout=HELP),
        Case("help", ["help"], stdout=HELP),
        Case("help ignores what follows", ["--help", "-p", "99"], stdout=HELP),
        Case("-hx is no help word", ["-hx"], stderr=b"narvo: unknown command '-hx'\n" + HELP, status=2),
        Case("help word among options is an option", ["c", "-h", "a", "b"], stderr=b"narvo: unknown option -h\n", status=2),
        Case("selftest", ["selftest"], stdout=SELFTEST_OUT),
        Case("selftest ignores arguments", ["selftest", "-x", "y"], stdout=SELFTEST_OUT),
        Case("selftest ignores bad preset", ["selftest", "-p", "99"], stdout=SELFTEST_OUT),
        *usage_cases(),
        Case("c a b -f has three paths", ["c", "a", "b", "-f"], stderr=USAGE["c"], status=2),
        Case("-p needs a preset", ["c", "-p"], stderr=b"narvo: -p needs a preset\n", status=2),
        Case("-p needs a preset after flags", ["info", "-v", "-p"], stderr=b"narvo: -p needs a preset\n", status=2),
        Case("preset 12", ["c", "-p", "12", "a", "b"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("preset -1", ["c", "-p", "-1", "a", "b"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("preset 10 for info", ["info", "-p", "10", "x"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("preset beyond int", ["c", "-p", "99999999999999999999", "a", "b"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("preset 4294967302 does not wrap to 6", ["c", "-p", "4294967302", "a", "b"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("preset -4294967296 does not wrap to 0", ["c", "-p", "-4294967296", "a", "b"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("-p takes -f as its value", ["c", "-p", "-f", "in.csv", "o.narvo"], files={"in.csv": CSV},
             after={"o.narvo": make_container(CSV, "-p", "0")}),
        Case("preset x reads as 0", ["c", "-v", "-p", "x", "in.csv", "o.narvo"], files={"in.csv": CSV},
             stdout=b"in.csv -> o.narvo: 29 -> %d bytes (ratio %.4f, preset 0)\n" % (len(make_container(CSV, "-p", "0")), len(make_container(CSV, "-p", "0")) / 29)),
        Case("preset 5x reads as 5", ["c", "-p", "5x", "in.csv", "o.narvo"], files={"in.csv": CSV},
             after={"o.narvo": make_container(CSV, "-p", "5")}),
        Case("preset with blanks and sign", ["c", "-p", " \t+3", "in.csv", "o.narvo"], files={"in.csv": CSV},
             after={"o.narvo": make_container(CSV, "-p", "3")}),
        Case("last preset wins", ["c", "-p", "3", "-p", "7", "in.csv", "o.narvo"], files={"in.csv": CSV},
             after={"o.narvo": make_container(CSV, "-p", "7")}),
        Case("-p5 is unknown", ["c", "-p5", "a", "b"], stderr=b"narvo: unknown option -p5\n", status=2),
        Case("-- is unknown", ["c", "--", "a", "b"], stderr=b"narvo: unknown option --\n", status=2),
        Case("-ef is unknown", ["c", "-ef", "a", "b"], stderr=b"narvo: unknown option -ef\n", status=2),
        Case("-V is unknown", ["d", "-V", "a", "b"], stderr=b"narvo: unknown option -V\n", status=2),
        Case("first option error wins", ["c", "-x", "-p", "99"], stderr=b"narvo: unknown option -x\n", status=2),
        Case("preset error before later unknown option", ["c", "-p", "99", "-x"], stderr=b"narvo: preset must be 0-9\n", status=2),
        Case("unknown command", ["foo"], stderr=b"narvo: unknown command 'foo'\n" + HELP, status=2),
        Case("unknown command with path", ["foo", "a"], stderr=b"narvo: unknown command 'foo'\n" + HELP, status=2),
        Case("unknown option before unknown command", ["foo", "-x", "a"], stderr=b"narvo: unknown option -x\n", status=2),
        Case("commands are case-sensitive", ["TEST", "a.csv"], stderr=b"narvo: unknown command 'TEST'\n" + HELP, status=2),
        Case("empty command word", [""], stderr=b"narvo: unknown command ''\n" + HELP, status=2),
        Case("info ignores options", ["info", "-v", "-f", "-e", "x"], files={"x": sample},
             stdout=b"x: NARVO v1, original 29 bytes, transposed %d bytes, xz preset 6, container %d bytes\n" % (len(colt_of(CSV)), len(sample))),
        Case("lone dash is a path", ["c", "-", "out"], files={"-": CSV}, after={"out": sample}),
        Case("empty argument is a path", ["test", "", "x"], stderr=b"narvo: cannot open : %s\n" % ENOENT.encode(), status=1),
        Case("argument after first path is a path", ["test", "a.csv", "-v"], files={"a.csv": CSV},
             stdout=b"OK   a.csv (29 bytes)\n", stderr=b"narvo: cannot open -v: %s\n" % ENOENT.encode(), status=1),
    ]


def file_cases():
    colt = colt_of(CSV)
    return [
        Case("missing input", ["raw-enc", "missing.csv", "o"], stderr=b"narvo: cannot open missing.csv: %s\n" % ENOENT.encode(),
             status=1, after={"o": ABSENT}),
        Case("input is a directory", ["raw-enc", "dir", "o"], files={"dir": DIR}, stderr=b"narvo: cannot read dir\n",
             status=1, after={"o": ABSENT}),
        Case("existing output without -f", ["raw-enc", "in.csv", "o"], files={"in.csv": CSV, "o": b"keep"},
             stderr=b"narvo: o already exists (use -f to overwrite)\n", status=1, after={"o": b"keep"}),
        Case("existing empty output without -f", ["raw-dec", "in.colt", "o"], files={"in.colt": colt, "o": b""},
             stderr=b"narvo: o already exists (use -f to overwrite)\n", status=1, after={"o": b""}),
        Case("existing directory output without -f", ["raw-enc", "in.csv", "dir"], files={"in.csv": CSV, "dir": DIR},
             stderr=b"narvo: dir already exists (use -f to overwrite)\n", status=1),
        Case("existing directory output with -f", ["raw-enc", "-f", "in.csv", "dir"], files={"in.csv": CSV, "dir": DIR},
             stderr=b"narvo: cannot open dir for writing: %s\n" % EISDIR.encode(), status=1),
        Case("existing output with -f", ["raw-enc", "-f", "in.csv", "o"], files={"in.csv": CSV, "o": b"x" * 5000},
             after={"o": colt}),
        Case("output in missing directory", ["raw-enc", "in.csv", "no/such/o"], files={"in.csv": CSV},
             stderr=b"narvo: cannot open no/such/o for writing: %s\n" % ENOENT.encode(), status=1),
        Case("dangling link is not followed", ["raw-enc", "in.csv", "link"], files={"in.csv": CSV},
             setup=lambda d: os.symlink("target", os.path.join(d, "link")),
             stderr=b"narvo: link already exists (use -f to overwrite)\n", status=1, after={"target": ABSENT}),
        Case("/dev/full output", ["raw-enc", "-f", "in.csv", "/dev/full"], files={"in.csv": CSV},
             stderr=b"narvo: cannot write /dev/full\n", status=1),
        Case("paths with blanks and non-ASCII bytes", ["raw-enc", "in put.csv", "ø ut.colt"], files={"in put.csv": CSV},
             after={"ø ut.colt": colt}),
        Case("encoder error is reported before existing output", ["raw-enc", "in.csv", "o"],
             files={"in.csv": b"a\r\nb\n", "o": b"keep"}, stderr=b"narvo: in.csv: " + MIXED + b"\n", status=1,
             after={"o": b"keep"}),
        Case("decoder error leaves output alone", ["raw-dec", "-f", "in.colt", "o"],
             files={"in.colt": b"COLT1 1 1 0 1 1\nCOL 2\nz", "o": b"keep"},
             stderr=b"narvo: in.colt: COLT1: truncated COL blob\n", status=1, after={"o": b"keep"}),
        Case("stdout that cannot be written", ["selftest"], setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1),
        Case("info to full stdout", ["info", "x"], files={"x": make_container(CSV)}, setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1),
        Case("test to full stdout", ["test", "a.csv"], files={"a.csv": CSV}, setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1),
        Case("failing test to full stdout", ["test", "a.csv"], files={"a.csv": b"a\r\nb\n"}, setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1),
        Case("c -v to full stdout", ["c", "-v", "a.csv", "o"], files={"a.csv": CSV}, setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1,
             after={"o": make_container(CSV)}),
        Case("d -v to full stdout", ["d", "-v", "in", "o"], files={"in": make_container(CSV)}, setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1, after={"o": CSV}),
        Case("help to full stdout", ["--help"], setup="stdout-full",
             stderr=b"narvo: cannot write standard output: %s\n" % ENOSPC.encode(), status=1),
        # A closed standard output is no place for results either, and no
        # file narvo opens takes its place.
        Case("info to closed stdout", ["info", "x"], files={"x": make_container(CSV)}, setup="stdout-closed",
             stderr=b"narvo: cannot write standard output: %s\n" % EBADF.encode(), status=1),
        Case("help to closed stdout", ["--help"], setup="stdout-closed",
             stderr=b"narvo: cannot write standard output: %s\n" % EBADF.encode(), status=1),
        Case("c -v to closed stdout", ["c", "-v", "a.csv", "o"], files={"a.csv": CSV}, setup="stdout-closed",
             stderr=b"narvo: cannot write standard output: %s\n" % EBADF.encode(), status=1,
             after={"o": make_container(CSV)}),
        Case("d -v to closed stdout", ["d", "-v", "in", "o"], files={"in": make_container(CSV)},
             setup="stdout-closed", stderr=b"narvo: cannot write standard output: %s\n" % EBADF.encode(), status=1,
             after={"o": CSV}),
        Case("closed stdin is /dev/null", ["test", "/dev/stdin"], setup="stdin-closed",
             stdout=b"OK   /dev/stdin (0 bytes)\n"),
        Case("c to /dev/full", ["c", "-f", "in.csv", "/dev/full"], files={"in.csv": CSV},
             stderr=b"narvo: cannot write /dev/full\n", status=1),
        Case("c and d with blanks and non-ASCII bytes", ["c", "my data ø.csv", "ut fil.narvo"],
             files={"my data ø.csv": CSV}, after={"ut fil.narvo": ("roundtrip", CSV)}),
        Case("hostile COLT1 rows", ["raw-dec", "h.colt", "o"], files={"h.colt": b"COLT1 2000000000 1 0 1 1\n"},
             stderr=b"narvo: h.colt: COLT1: bad COL header\n", status=1, after={"o": ABSENT}),
        Case("hostile COLT1 rows and cols", ["raw-dec", "h.colt", "o"], files={"h.colt": b"COLT1 100000 100000 0 1 1\n"},
             stderr=b"narvo: h.colt: COLT1: bad COL header\n", status=1, after={"o": ABSENT}),
        Case("hostile COLT1 counts", ["raw-dec", "h.colt", "o"],
             files={"h.colt": b"COLT1 2147483647 2147483647 0 1 0\nCOUNTS 3\n1,1COL 0\n"},
             stderr=b"narvo: h.colt: COLT1: counts length mismatch\n", status=1, after={"o": ABSENT}),
        Case("COLT1 count above cols", ["raw-dec", "h.colt", "o"], files={"h.colt": b"COLT1 2 1 0 1 0\nCOUNTS 3\n1,2COL 2\na\n"},
             stderr=b"narvo: h.colt: COLT1: row field count exceeds column count\n", status=1, after={"o": ABSENT}),
    ]


def codec_cases():
    """The worked examples through raw-enc and raw-dec."""
    cases = []
    for table_name, cmd, src, dst in (("encode_cases.txt", "raw-enc", "in.csv", "out.colt"),
                                      ("decode_cases.txt", "raw-dec", "in.colt", "out.csv")):
        for number, given, expected, message in load_table(table_name):
            if message is None:
                cases.append(Case(f"{cmd} example line {number}", [cmd, src, dst], files={src: given},
                                  after={dst: expected}))
            else:
                cases.append(Case(f"{cmd} rejects line {number}", [cmd, src, dst], files={src: given},
                                  stderr=b"narvo: %s: %s\n" % (src.encode(), message), status=1, after={dst: ABSENT}))
    return cases


def test_cases():
    return [
        Case("test empty file", ["test", "empty.csv"], files={"empty.csv": b""}, stdout=b"OK   empty.csv (0 bytes)\n"),
        Case("test counts file bytes", ["test", "-v", "a.csv"], files={"a.csv": CSV}, stdout=b"OK   a.csv (29 bytes)\n"),
        Case("test mixed in the middle", ["test", "a.csv", "b.csv", "c.csv"],
             files={"a.csv": CSV, "b.csv": b"a\r\nb\n", "c.csv": CRLF},
             stdout=b"OK   a.csv (29 bytes)\nFAIL b.csv: " + MIXED + b"\nOK   c.csv (26 bytes)\n", status=1),
        Case("test raw newline", ["test", "q.csv"], files={"q.csv": b"a,\"x\ny\"\n"}, stdout=b"FAIL q.csv: " + RAW_NL + b"\n",
             status=1),
        Case("test same file twice", ["test", "a.csv", "a.csv"], files={"a.csv": RAGGED},
             stdout=b"OK   a.csv (22 bytes)\nOK   a.csv (22 bytes)\n"),
        Case("test stops at missing file", ["test", "a.csv", "missing.csv", "b.csv"], files={"a.csv": CSV, "b.csv": CSV},
             stdout=b"OK   a.csv (29 bytes)\n", stderr=b"narvo: cannot open missing.csv: %s\n" % ENOENT.encode(), status=1),
    ]


def container_cases():
    c6 = make_container(CSV)
    colt = colt_of(CSV)
    t = len(colt)
    payload_none = xz_tool(colt, "--check=none")
    payload_sha = xz_tool(colt, "--check=sha256")
    payload_blocks = xz_tool(colt, "--check=crc32", "--block-size=16")
    empty = make_container(b"")
    flipped = bytearray(c6)
    flipped[len(c6) - 10] ^= 0x01
    info = lambda name, data, line: Case(f"info {name}", ["info", "x"], files={"x": data}, stdout=line)
    bad = b"narvo: x: not an NARVO file (bad magic/header)\n"
    corrupt = b"narvo: in: xz stream corrupt or truncated\n"
    # The container magic, a valid preset and extreme byte, but no .xz stream after them.
    magic_csv = b"NARVO001" + b",00000,000000000" + b"\x06\x00" + b",x\n1,2,3,4\n"
    assert magic_csv[24:26] == b"\x06\x00"

    def d_fails(name, data, err):
        return Case(f"d {name}", ["d", "in", "out"], files={"in": data}, stderr=err, status=1, after={"out": ABSENT})

    cases = [
        info("sample", c6, b"x: NARVO v1, original 29 bytes, transposed %d bytes, xz preset 6, container %d bytes\n" % (t, len(c6))),
        info("preset 9e", header(900, 931, 9, 1) + b"junk",
             b"x: NARVO v1, original 900 bytes, transposed 931 bytes, xz preset 9e, container 30 bytes\n"),
        info("preset 0", header(1, 2, 0, 0), b"x: NARVO v1, original 1 bytes, transposed 2 bytes, xz preset 0, container 26 bytes\n"),
        info("preset 6e", header(1, 2, 6, 1), b"x: NARVO v1, original 1 bytes, transposed 2 bytes, xz preset 6e, container 26 bytes\n"),
        info("0xFF sizes", header(2**64 - 1, 2**64 - 1),
             b"x: NARVO v1, original 18446744073709551615 bytes, transposed 18446744073709551615 bytes, xz preset 6, container 26 bytes\n"),
        info("appended byte still shows", c6 + b"!", b"x: NARVO v1, original 29 bytes, transposed %d bytes, xz preset 6, container %d bytes\n" % (t, len(c6) + 1)),
        Case("info 25 bytes", ["info", "x"], files={"x": header(1, 2)[:25]}, stderr=bad, status=1),
        Case("info NARVO002", ["info", "x"], files={"x": header(1, 2, magic=b"NARVO002")}, stderr=bad, status=1),
        Case("info narvo001", ["info", "x"], files={"x": header(1, 2, magic=b"narvo001")}, stderr=bad, status=1),
        Case("info preset 10", ["info", "x"], files={"x": header(1, 2, 10, 0)}, stderr=bad, status=1),
        Case("info extreme 2", ["info", "x"], files={"x": header(1, 2, 6, 2)}, stderr=bad, status=1),
        Case("info missing", ["info", "x"], stderr=b"narvo: cannot open x: %s\n" % ENOENT.encode(), status=1),
        Case("c header bytes", ["c", "-p", "9", "-e", "in.csv", "o"], files={"in.csv": CSV},
             after={"o": lambda b: b[:26] == header(29, t, 9, 1) and b[26:32] == b"\xfd7zXZ\0"}),
        Case("c -e alone is 6e", ["c", "-v", "-e", "in.csv", "o"], files={"in.csv": CSV},
             stdout=lambda out: out.startswith(b"in.csv -> o: 29 -> ") and out.endswith(b", preset 6e)\n"),
             after={"o": lambda b: b[24:26] == b"\x06\x01"}),
        Case("c empty input", ["c", "-v", "e.csv", "e.narvo"], files={"e.csv": b""},
             stdout=b"e.csv -> e.narvo: 0 -> %d bytes (ratio 0.0000, preset 6)\n" % len(empty),
             after={"e.narvo": lambda b: b[:26] == header(0, 16, 6, 0)}),
        Case("d empty input", ["d", "-v", "e.narvo", "e.csv"], files={"e.narvo": empty},
             stdout=b"e.narvo -> e.csv: %d -> 0 bytes\n" % len(empty), after={"e.csv": b""}),
        Case("c rejects mixed endings", ["c", "in.csv", "o"], files={"in.csv": b"a\r\nb\n"},
             stderr=b"narvo: in.csv: " + MIXED + b"\n", status=1, after={"o": ABSENT}),
        Case("c existing output without -f", ["c", "in.csv", "o"], files={"in.csv": CSV, "o": b"keep"},
             stderr=b"narvo: o already exists (use -f to overwrite)\n", status=1, after={"o": b"keep"}),
        Case("c existing output with -f", ["c", "-f", "in.csv", "o"], files={"in.csv": CSV, "o": b"keep"}, after={"o": c6}),
        Case("d existing output without -f", ["d", "in", "o"], files={"in": c6, "o": b"keep"},
             stderr=b"narvo: o already exists (use -f to overwrite)\n", status=1, after={"o": b"keep"}),
        Case("d existing output with -f", ["d", "-f", "-v", "in", "o"], files={"in": c6, "o": b"keep"},
             stdout=b"in -> o: %d -> 29 bytes\n" % len(c6), after={"o": CSV}),
        Case("d to /dev/full", ["d", "-f", "in", "/dev/full"], files={"in": c6}, stderr=b"narvo: cannot write /dev/full\n", status=1),
        Case("d xz --check=none", ["d", "in", "out"], files={"in": header(29, t) + payload_none}, after={"out": CSV}),
        Case("d xz --check=sha256", ["d", "in", "out"], files={"in": header(29, t) + payload_sha}, after={"out": CSV}),
        Case("d xz several blocks", ["d", "in", "out"], files={"in": header(29, t, 0, 0) + payload_blocks}, after={"out": CSV}),
        d_fails("bad magic", header(29, t, magic=b"NARVO002") + c6[26:], b"narvo: in: not an NARVO file (bad magic/header)\n"),
        d_fails("25 bytes", c6[:25], b"narvo: in: not an NARVO file (bad magic/header)\n"),
        d_fails("exactly 26 bytes", c6[:26], corrupt),
        d_fails("one byte appended", c6 + b"\0", corrupt),
        d_fails("stream padding appended", c6 + b"\0\0\0\0", corrupt),
        d_fails("two streams", c6 + c6[26:], corrupt),
        d_fails("cut after 27 bytes", c6[:27], corrupt),
        d_fails("cut in the middle", c6[: len(c6) // 2], corrupt),
        d_fails("cut before the last byte", c6[:-1], corrupt),
        d_fails("flipped byte", bytes(flipped), corrupt),
        d_fails("transposed size too large", with_sizes(c6, transposed=t + 7),
                b"narvo: in: transposed size mismatch (header says %d, got %d)\n" % (t + 7, t)),
        d_fails("transposed size too small", with_sizes(c6, transposed=t - 1), corrupt),
        # More than the stream's index says, but a room that could be had:
        # the mismatch, found without the header's size being allocated.
        d_fails("transposed size 2^33", with_sizes(c6, transposed=2**33),
                b"narvo: in: transposed size mismatch (header says %d, got %d)\n" % (2**33, t)),
        # A room that no machine's memory holds: out of memory before any
        # decoding, also when the stream is damaged as well.
        *[d_fails(f"transposed size {name}", with_sizes(data, transposed=claim), b"narvo: out of memory\n")
          for claim, name in ((2**40, "2^40"), (2**62, "2^62"), (2**64 - 1, "2^64-1"))
          for data in (c6, bytes(flipped))],
        d_fails("original size wrong", with_sizes(c6, original=31),
                b"narvo: in: output size mismatch (header says 31, got 29)\n"),
        d_fails("original size huge", with_sizes(c6, original=2**64 - 1),
                b"narvo: in: output size mismatch (header says 18446744073709551615, got 29)\n"),
        d_fails("COLT1 text refused", header(3, 3) + xz_tool(b"abc"),
                b"narvo: in: COLT1 decode failed: COLT1: truncated header\n"),
        d_fails("COLT1 trailing data", header(2, 24) + xz_tool(b"COLT1 1 1 0 1 1\nCOL 1\nxy"),
                b"narvo: in: COLT1 decode failed: COLT1: trailing data after last column\n"),
        d_fails("hostile COLT1 header", header(0, 25) + xz_tool(b"COLT1 2000000000 1 0 1 1\n"),
                b"narvo: in: COLT1 decode failed: COLT1: bad COL header\n"),
        # Paths given the wrong way round: a container is not taken for a table.
        *[Case(f"{cmd} refuses a container{' with -f' if force else ''}", [cmd] + (["-f"] if force else []) +
               ["q.narvo", "q.csv"], files={"q.narvo": c6, "q.csv": CSV},
               stderr=b"narvo: q.narvo: already a narvo container (use d to decompress)\n", status=1,
               after={"q.csv": CSV}) for cmd in ("c", "raw-enc") for force in (False, True)],
        Case("c refuses a container before a missing output folder", ["c", "q.narvo", "no/such/o"], files={"q.narvo": c6},
             stderr=b"narvo: q.narvo: already a narvo container (use d to decompress)\n", status=1),
        Case("a table that starts with the magic text is compressed", ["c", "in.csv", "o"], files={"in.csv": magic_csv},
             after={"o": ("roundtrip", magic_csv)}),
        Case("raw-enc of a table that starts with the magic text", ["raw-enc", "in.csv", "o"],
             files={"in.csv": magic_csv}, after={"o": colt_of(magic_csv)}),
        Case("c encoder error before existing output", ["c", "in.csv", "o"], files={"in.csv": b"a\r\nb\n", "o": b"keep"},
             stderr=b"narvo: in.csv: " + MIXED + b"\n", status=1, after={"o": b"keep"}),
        # The output is looked at only once the input has been decoded and
        # checked whole: every failure of the input comes before an existing
        # output, which stays as it was.
        *[Case(f"d {name} before existing output", ["d", "-v", "in", "o"], files={"in": data, "o": b"keep"},
               stderr=err, status=1, after={"o": b"keep"})
          for name, data, err in (
              ("flipped check", bytes(flipped), corrupt),
              ("flipped data", flip(c6, len(c6) // 2), corrupt),
              ("cut stream", c6[:-3], corrupt),
              ("empty COLT1 text", container_of_text(b"", 0),
               b"narvo: in: COLT1 decode failed: COLT1: truncated header\n"),
              ("COLT1 trailing data", container_of_text(b"COLT1 1 1 0 1 1\nCOL 1\nxy", 2),
               b"narvo: in: COLT1 decode failed: COLT1: trailing data after last column\n"),
              ("bad COUNTS blob", container_of_text(b"COLT1 2 2 0 1 0\nCOUNTS 3\n2,x", 0),
               b"narvo: in: COLT1 decode failed: COLT1: bad COUNTS blob\n"),
              ("count above cols", container_of_text(b"COLT1 1 1 0 1 0\nCOUNTS 1\n5COL 1\na", 0),
               b"narvo: in: COLT1 decode failed: COLT1: row field count exceeds column count\n"),
              ("original size one larger", with_sizes(c6, original=30),
               b"narvo: in: output size mismatch (header says 30, got 29)\n"),
              ("original size 0", with_sizes(c6, original=0), b"narvo: in: output size mismatch (header says 0, got 29)\n"),
              ("original size 2^64-1", with_sizes(c6, original=2**64 - 1),
               b"narvo: in: output size mismatch (header says 18446744073709551615, got 29)\n"),
              ("transposed size larger", with_sizes(c6, transposed=t + 7),
               b"narvo: in: transposed size mismatch (header says %d, got %d)\n" % (t + 7, t)),
              ("transposed size 2^62", with_sizes(c6, transposed=2**62), b"narvo: out of memory\n"),
          )],
        # An input given as its own output with -f: the result replaces it
        # whole once it is complete.
        Case("c -f of a table onto itself", ["c", "-f", "t", "t"], files={"t": CSV}, after={"t": ("roundtrip", CSV)}),
        Case("d -f of a container onto itself", ["d", "-f", "t", "t"], files={"t": c6}, after={"t": CSV}),
        Case("raw-enc -f of a table onto itself", ["raw-enc", "-f", "t", "t"], files={"t": CSV}, after={"t": colt}),
        Case("raw-dec -f of a text onto itself", ["raw-dec", "-f", "t", "t"], files={"t": colt}, after={"t": CSV}),
        # Checking an archive: /dev/null exists, so it takes -f.
        Case("d to /dev/null needs -f", ["d", "in", "/dev/null"], files={"in": c6},
             stderr=b"narvo: /dev/null already exists (use -f to overwrite)\n", status=1),
        Case("d -f to /dev/null checks an archive", ["d", "-f", "in", "/dev/null"], files={"in": c6}),
        Case("d existing output kept on corrupt input", ["d", "-f", "in", "o"], files={"in": c6[:-3], "o": b"keep"},
             stderr=corrupt, status=1, after={"o": b"keep"}),
    ]
    return cases


def roundtrip_cases():
    """Every accepted example and some generated tables through c and d."""
    import random
    rng = random.Random(42)
    inputs = [csv for _, csv, colt, _ in load_table("encode_cases.txt") if colt is not None]
    alphabet = b"ab,,\"\" x\0\xff"
    for _ in range(6):
        rows = []
        for _ in range(rng.randint(1, 40)):
            rows.append(b",".join(bytes(rng.choice(alphabet) for _ in range(rng.randint(0, 6))).replace(b'"', b"")
                                  for _ in range(rng.randint(1, 6))))
        inputs.append(b"\n".join(rows) + (b"\n" if rng.random() < 0.5 else b""))
    with open(os.path.join(HERE, "..", "..", "examples", "sample.csv"), "rb") as f:
        inputs.append(f.read())
    cases = []
    for i, csv in enumerate(inputs):
        for opts in (["-p", "0"], ["-p", "6"], ["-p", "9"], ["-e", "-p", "0"], ["-e"], ["-e", "-p", "9"]):
            cases.append(Case(f"round trip {i} {' '.join(opts)}", ["c"] + opts + ["in.csv", "o"], files={"in.csv": csv},
                              after={"o": ("roundtrip", csv)}))
    return cases


def input_cases():
    """Inputs that are not regular files, and the thread setting."""
    # Larger than a pipe's buffer, so it arrives in many reads.
    big = b"".join(b"%d,name %d,\"x, %d\"\n" % (i, i * 7, i % 13) for i in range(20000))
    assert len(big) > 4 * 65536
    bad_threads = b"narvo: NARVO_THREADS must be a whole number from 0 to 16384 (0 = one thread per processor)\n"
    cases = [
        Case("c reads a pipe through /dev/stdin", ["c", "/dev/stdin", "o"], stdin=big, after={"o": make_container(big)}),
        Case("raw-enc reads a pipe through /dev/stdin", ["raw-enc", "/dev/stdin", "o"], stdin=big,
             after={"o": colt_of(big)}),
        Case("test reads a pipe through /dev/stdin", ["test", "/dev/stdin"], stdin=big,
             stdout=b"OK   /dev/stdin (%d bytes)\n" % len(big)),
        Case("an empty pipe is an empty input", ["test", "/dev/stdin"], stdin=b"",
             stdout=b"OK   /dev/stdin (0 bytes)\n"),
        Case("c -v counts the piped bytes", ["c", "-v", "/dev/stdin", "o"], stdin=CSV,
             stdout=b"/dev/stdin -> o: 29 -> %d bytes (ratio %.4f, preset 6)\n" % (len(make_container(CSV)), len(make_container(CSV)) / 29)),
        Case("d reads a pipe through /dev/stdin", ["d", "/dev/stdin", "o"], stdin=make_container(big), after={"o": big}),
        # raw-enc places its columns at their offsets in a regular file; a
        # pipe or a device takes the text in order.
        Case("raw-enc writes to a pipe in order", ["raw-enc", "-f", "in", "/dev/stdout"], files={"in": big},
             stdout=colt_of(big)),
        Case("raw-enc to /dev/full", ["raw-enc", "-f", "in", "/dev/full"], files={"in": big},
             stderr=b"narvo: cannot write /dev/full\n", status=1),
    ]
    for value in ["x", "-1", "+2", " 2", "2 ", "1.5", "16385", "99999999999999999999999"]:
        for cmd in ("c", "d"):
            cases.append(Case(f"{cmd} with NARVO_THREADS={value!r}", [cmd, "in", "o"], files={"in": CSV},
                              env={"NARVO_THREADS": value}, stderr=bad_threads, status=2, after={"o": ABSENT}))
    for value in ["", "0", "1", "2", "16384", "007"]:
        cases.append(Case(f"c with NARVO_THREADS={value!r}", ["c", "in", "o"], files={"in": CSV},
                          env={"NARVO_THREADS": value}, after={"o": make_container(CSV)}))
    # The transpose commands read the setting as c and d do, before anything
    # is read or written; info takes no threads and ignores it.
    for value in ["x", "16385"]:
        for args, files in ((["raw-enc", "in", "o"], {"in": CSV}), (["raw-dec", "in", "o"], {"in": colt_of(CSV)}),
                            (["test", "in"], {"in": CSV})):
            cases.append(Case(f"{args[0]} with NARVO_THREADS={value!r}", args, files=files,
                              env={"NARVO_THREADS": value}, stderr=bad_threads, status=2, after={"o": ABSENT}))
    cases.append(Case("the thread setting does not concern info", ["info", "in"], files={"in": make_container(CSV)},
                      env={"NARVO_THREADS": "x"},
                      stdout=b"in: NARVO v1, original 29 bytes, transposed %d bytes, xz preset 6, container %d bytes\n"
                      % (len(colt_of(CSV)), len(make_container(CSV)))))
    cases.append(Case("command-line errors come first", ["c", "-x"], env={"NARVO_THREADS": "x"},
                      stderr=b"narvo: unknown option -x\n", status=2))
    return cases


def cut_members(table, size):
    """The pieces of `table` for members of `size` bytes: each ends at the
    first LF at or after `size` bytes from its start; the last where the
    table ends."""
    pieces, start = [], 0
    while True:
        lf = table.find(b"\n", start + size - 1)
        if lf < 0:
            pieces.append(table[start:])
            return pieces
        pieces.append(table[start:lf + 1])
        start = lf + 1
        if start == len(table):
            return pieces


def members_of(table, size, threads=None):
    """The file of members that c must make: each piece's own container."""
    env = {} if threads is None else {"NARVO_THREADS": threads}
    saved = dict(case_env)
    case_env.update(env)
    try:
        return b"".join(make_container(p) for p in cut_members(table, size))
    finally:
        case_env.clear()
        case_env.update(saved)


def member_cases():
    """Tables stored as several members (NARVO_MEMBER_SIZE), and files of
    members read back; every refusal of a damaged file kept."""
    long_row = b"h1,h2,h3\n" + b"x" * 40 + b",y\nz\n"
    tables = {
        "LF table": (CSV, 6, 4),
        "CR LF table": (CRLF, 8, 3),
        "last row without line end": (b"a,b\n1,2\n3,4", 4, 3),
        "CR LF, last row without line end": (b"a\r\nb\r\nc", 1, 3),
        "ragged table": (RAGGED, 5, 3),
        "cut where a member is exactly full": (b"abcd\nef\n", 5, 2),
        "row longer than the member size": (long_row, 8, 3),
        "cut at the table's end": (b"ab\ncd\n", 3, 2),
        "member size of one byte": (b"a\nb\n\n", 1, 3),
        "one member when the table is smaller": (CSV, 1000, 1),
    }
    cases = []
    for name, (table, size, count) in tables.items():
        pieces = cut_members(table, size)
        assert len(pieces) == count and b"".join(pieces) == table, name
        want = members_of(table, size)
        env = {"NARVO_MEMBER_SIZE": str(size)}
        cases += [
            Case(f"members: c of {name}", ["c", "in.csv", "o"], files={"in.csv": table}, env=env, after={"o": want}),
            Case(f"members: c of {name} from a pipe", ["c", "/dev/stdin", "o"], stdin=table, env=env,
                 after={"o": want}),
            Case(f"members: d of {name}", ["d", "in", "o"], files={"in": want}, after={"o": table}),
            Case(f"members: d of {name} from a pipe", ["d", "/dev/stdin", "o"], stdin=want, after={"o": table}),
        ]
    # Whatever the thread count, the file is the pieces' containers as c
    # makes them with that count (any count of 2 or more the same).
    for threads in ("1", "2", "0"):
        cases.append(Case(f"members: c of a large table, NARVO_THREADS={threads}", ["c", "in.csv", "o"],
                          files={"in.csv": BIG}, env={"NARVO_MEMBER_SIZE": "64K", "NARVO_THREADS": threads},
                          after={"o": members_of(BIG, 64 << 10, threads)}))
    many = members_of(CSV, 6)
    sizes = [len(make_container(p)) for p in cut_members(CSV, 6)]
    colt_total = sum(len(colt_of(p)) for p in cut_members(CSV, 6))
    corrupt = b"narvo: in: xz stream corrupt or truncated\n"
    env6 = {"NARVO_MEMBER_SIZE": "6"}
    first = make_container(cut_members(CSV, 6)[0])
    second_at = sizes[0]
    not_container = bytearray(many)
    not_container[second_at:second_at + 8] = b"NARVO002"
    wrong_size = with_sizes(many[second_at:], transposed=len(colt_of(cut_members(CSV, 6)[1])) + 1)
    flipped = bytearray(many)
    flipped[second_at + 26 + 20] ^= 0x01   # inside the second member's block: its check fails
    info_first = b"in: NARVO v1, original %d bytes, transposed %d bytes, xz preset 6, container %%d bytes\n" % (
        len(cut_members(CSV, 6)[0]), len(colt_of(cut_members(CSV, 6)[0])))

    def d_fails(name, data, err=corrupt):
        return Case(f"members: d {name}", ["d", "in", "o"], files={"in": data}, stderr=err, status=1,
                    after={"o": ABSENT})

    cases += [
        Case("members: c -v gives the whole table's sizes", ["c", "-v", "in.csv", "o"], files={"in.csv": CSV},
             env=env6, stdout=b"in.csv -> o: 29 -> %d bytes (ratio %.4f, preset 6)\n" % (len(many), len(many) / 29)),
        Case("members: d -v gives the whole file's sizes", ["d", "-v", "in", "o"], files={"in": many},
             stdout=b"in -> o: %d -> 29 bytes\n" % len(many), after={"o": CSV}),
        Case("members: info", ["info", "in"], files={"in": many},
             stdout=b"in: NARVO v1, 4 members, original 29 bytes, transposed %d bytes, xz preset 6, container %d bytes\n"
             % (colt_total, len(many))),
        Case("members: info of a pipe", ["info", "/dev/stdin"], stdin=many,
             stdout=b"/dev/stdin: NARVO v1, 4 members, original 29 bytes, transposed %d bytes, xz preset 6, "
             b"container %d bytes\n" % (colt_total, len(many))),
        Case("members: info of members of two presets", ["info", "in"],
             files={"in": make_container(CSV, "-p", "1") + make_container(CRLF, "-p", "9", "-e")},
             stdout=lambda out: out.startswith(b"in: NARVO v1, 2 members, original %d bytes" % (len(CSV) + len(CRLF)))
             and b", xz preset mixed, container " in out),
        Case("members: c with preset 9e", ["c", "-p", "9", "-e", "in.csv", "o"], files={"in.csv": CSV}, env=env6,
             after={"o": b"".join(make_container(p, "-p", "9", "-e") for p in cut_members(CSV, 6))}),
        Case("members: cat of two files is the joined table", ["d", "in", "o"],
             files={"in": many + make_container(RAGGED)}, after={"o": CSV + RAGGED}),
        Case("members: cat of files whose rows end both ways is refused, as c refuses their table", ["d", "in", "o"],
             files={"in": many + make_container(CRLF)}, stderr=b"narvo: in: " + MIXED + b"\n", status=1,
             after={"o": ABSENT}),
        Case("members: cat after a row without its line end is refused", ["d", "in", "o"],
             files={"in": make_container(b"a,b\n1,2") + make_container(b"3,4\n")},
             stderr=b"narvo: in: a member ends inside a row: its last row has no line end, and more rows follow\n",
             status=1, after={"o": ABSENT}),
        # The join rule holds whatever form of the COLT1 header line the
        # decoder accepts ("COLT1\t1 2 0 1 1" reads as "COLT1 1 2 0 1 1").
        *[Case(f"members: a lenient header line ({name}) is held to the join rule", ["d", "in", "o"],
               files={"in": first + container_of_text(b"COLT1\t1 2 0 1 1\nCOL 1\n3COL 1\n4", 4)},
               stderr=b"narvo: in: " + err + b"\n", status=1, after={"o": ABSENT})
          for name, first, err in (
              ("after a row without its line end", make_container(b"a,b\n1,2"),
               b"a member ends inside a row: its last row has no line end, and more rows follow"),
              ("after rows ending CR LF", make_container(b"a,b\r\n1,2\r\n"), MIXED))],
        Case("members: cat of two one-member files", ["d", "in", "o"],
             files={"in": make_container(RAGGED) + make_container(CSV)}, after={"o": RAGGED + CSV}),
        Case("members: an empty table from a pipe is one member", ["c", "/dev/stdin", "o"], stdin=b"", env=env6,
             after={"o": make_container(b"")}),
        Case("members: rows ending both ways across members", ["c", "in.csv", "o"],
             files={"in.csv": b"a\r\nb\r\nc\nd\n"}, env={"NARVO_MEMBER_SIZE": "4"},
             stderr=b"narvo: in.csv: " + MIXED + b"\n", status=1, after={"o": ABSENT}),
        Case("members: a quoted newline across a cut", ["c", "in.csv", "o"],
             files={"in.csv": b"a,b\n1,\"x\ny\"\n"}, env={"NARVO_MEMBER_SIZE": "6"},
             stderr=b"narvo: in.csv: " + RAW_NL + b"\n", status=1, after={"o": ABSENT}),
        Case("members: a container is not taken for a table", ["c", "in", "o"], files={"in": many}, env=env6,
             stderr=b"narvo: in: already a narvo container (use d to decompress)\n", status=1, after={"o": ABSENT}),
        # An LF inside the header: the first piece is shorter than what is looked at.
        *[Case(f"members: a container with an LF in its header is not taken for a table{' (pipe)' if pipe else ''}",
               ["c", "/dev/stdin" if pipe else "in", "o"], files={} if pipe else {"in": with_sizes(many, original=10)},
               stdin=with_sizes(many, original=10) if pipe else None, env={"NARVO_MEMBER_SIZE": "1"},
               stderr=b"narvo: %s: already a narvo container (use d to decompress)\n" % (b"/dev/stdin" if pipe else b"in"),
               status=1, after={"o": ABSENT}) for pipe in (False, True)],
        Case("members: c existing output without -f", ["c", "in.csv", "o"], files={"in.csv": CSV, "o": b"keep"},
             env=env6, stderr=b"narvo: o already exists (use -f to overwrite)\n", status=1, after={"o": b"keep"}),
        Case("members: d existing output without -f", ["d", "in", "o"], files={"in": many, "o": b"keep"},
             stderr=b"narvo: o already exists (use -f to overwrite)\n", status=1, after={"o": b"keep"}),
        # A later member's refusal comes before an existing output or a
        # folder that takes no file, as for a table of one member.
        *[Case(f"members: {name} before {out}", [cmd, "in", out], files={"in": data, "o": b"keep"}, env=env,
               stderr=err, status=1, after={"o": b"keep"})
          for out in ("o", "no/such/o")
          for name, cmd, data, env, err in (
              ("c of a quoted newline in the second member", "c", b"a,b\n1,2\n3,\"x\ny\"\n", env6,
               b"narvo: in: " + RAW_NL + b"\n"),
              ("c of rows ending both ways", "c", b"a\r\nb\r\nc\nd\n", {"NARVO_MEMBER_SIZE": "4"},
               b"narvo: in: " + MIXED + b"\n"),
              ("d of a damaged second member", "d", bytes(flipped), {}, corrupt))],
        Case("members: d to /dev/full", ["d", "-f", "in", "/dev/full"], files={"in": many},
             stderr=b"narvo: cannot write /dev/full\n", status=1),
        Case("members: d -f onto an existing file that a damaged member keeps", ["d", "-f", "in", "o"],
             files={"in": bytes(flipped), "o": b"keep"}, stderr=corrupt, status=1, after={"o": b"keep"}),
        Case("members: the member size does not concern d", ["d", "in", "o"], files={"in": many},
             env={"NARVO_MEMBER_SIZE": "x"}, after={"o": CSV}),
        d_fails("one byte appended", many + b"\0"),
        d_fails("stream padding appended", many + b"\0\0\0\0"),
        d_fails("last member cut short", many[:-1]),
        d_fails("second member cut short", many[:second_at + sizes[1] // 2] + many[second_at + sizes[1]:]),
        d_fails("damaged index of the last member", many[:-13] + bytes([many[-13] ^ 1]) + many[-12:]),
        d_fails("a member that is not a container", bytes(not_container)),
        d_fails("a member whose header disagrees with its index", first + wrong_size),
        d_fails("a member whose block is damaged", bytes(flipped)),
        d_fails("a member whose table size is wrong", first + with_sizes(many[second_at:], original=99),
                b"narvo: in: output size mismatch (header says 99, got %d)\n" % len(cut_members(CSV, 6)[1])),
        Case("members: info of a file with a byte appended shows its first header", ["info", "in"],
             files={"in": many + b"\0"}, stdout=info_first % (len(many) + 1)),
        Case("members: info of a member that is not a container", ["info", "in"], files={"in": bytes(not_container)},
             stdout=info_first % len(many)),
    ]
    # With threads d decodes the next member while it writes one: the same
    # table for every count, and of several damaged members the first in
    # file order is the one reported, with nothing left under the name.
    big_members = members_of(BIG, 64 << 10)
    assert len(cut_members(BIG, 64 << 10)) >= 6
    pieces = [make_container(p) for p in cut_members(CSV, 6)]

    def flip_block(member):
        return member[:26 + 20] + bytes([member[26 + 20] ^ 0x01]) + member[26 + 21:]

    def wrong_table_size(member):
        return with_sizes(member, original=99)

    damages = {
        "a damaged block": (flip_block, corrupt),
        "a wrong table size": (wrong_table_size,
                               b"narvo: in: output size mismatch (header says 99, got %d)\n" % len(cut_members(CSV, 6)[1])),
    }
    for threads in ("1", "2", "0"):
        tenv = {"NARVO_THREADS": threads}
        cases += [
            Case(f"members: d of many members, NARVO_THREADS={threads}", ["d", "in", "o"], files={"in": big_members},
                 env=tenv, after={"o": BIG}),
            Case(f"members: d of many members from a pipe, NARVO_THREADS={threads}", ["d", "/dev/stdin", "o"],
                 stdin=big_members, env=tenv, after={"o": BIG}),
        ]
        for (second, (damage2, err2)), (third, (damage3, _)) in itertools.permutations(damages.items(), 2):
            data = pieces[0] + damage2(pieces[1]) + damage3(pieces[2]) + pieces[3]
            name = f"{second} in the 2nd member and {third} in the 3rd, NARVO_THREADS={threads}"
            cases += [
                Case(f"members: d of {name}", ["d", "in", "o"], files={"in": data}, env=tenv, stderr=err2, status=1,
                     after={"o": ABSENT}),
                Case(f"members: d -f of {name} keeps the old file", ["d", "-f", "in", "o"],
                     files={"in": data, "o": b"keep"}, env=tenv, stderr=err2, status=1, after={"o": b"keep"}),
            ]
    bad_size = b"narvo: NARVO_MEMBER_SIZE must be a whole number of bytes, at least 1, with an optional K, M or G\n"
    for value in ["x", "0", "0K", "-1", "+2", " 2", "2 ", "1.5M", "10k", "1KB", "K", "4611686018427387905",
                  "99999999999999999999999G", "4294967297G"]:
        cases.append(Case(f"members: c with NARVO_MEMBER_SIZE={value!r}", ["c", "in", "o"], files={"in": CSV},
                          env={"NARVO_MEMBER_SIZE": value}, stderr=bad_size, status=2, after={"o": ABSENT}))
    for value, size in [("", None), ("1", 1), ("10", 10), ("1K", 1024), ("2M", 2 << 20), ("1G", 1 << 30), ("007", 7)]:
        cases.append(Case(f"members: c with NARVO_MEMBER_SIZE={value!r}", ["c", "in", "o"], files={"in": CSV},
                          env={"NARVO_MEMBER_SIZE": value},
                          after={"o": make_container(CSV) if size is None else members_of(CSV, size)}))
    return cases


def check_after(case, d, problems):
    for name, want in case.after.items():
        path = os.path.join(d, name)
        if want is ABSENT:
            if os.path.lexists(path):
                problems.append(f"{name} should not exist")
            continue
        if not os.path.isfile(path):
            problems.append(f"{name} is missing")
            continue
        with open(path, "rb") as f:
            got = f.read()
        if isinstance(want, tuple) and want[0] == "roundtrip":
            back = os.path.join(d, "back.csv")
            out, err, rc = run(["d", name, "back.csv"], d)
            with open(back, "rb") as f:
                restored = f.read() if rc == 0 else None
            if rc != 0 or restored != want[1]:
                problems.append(f"d of {name} gave rc {rc} {err!r}")
        elif callable(want):
            if not want(got):
                problems.append(f"{name} fails its check: {got[:40]!r}")
        elif got != want:
            problems.append(f"{name}: got {got[:80]!r}, want {want[:80]!r}")


def run_case(case):
    d = tempfile.mkdtemp(prefix="case-", dir=_scratch)
    for name, content in case.files.items():
        path = os.path.join(d, name)
        if content is DIR:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(content)
    stdout_to_full = case.setup == "stdout-full"
    if callable(case.setup):
        case.setup(d)
    if stdout_to_full:
        with open("/dev/full", "wb") as full:
            out, err, rc = run(case.args, d, stdout=full, env=case.env)
    elif case.setup in ("stdout-closed", "stdin-closed"):
        # The caller closed that descriptor before starting narvo.
        fd = 1 if case.setup == "stdout-closed" else 0
        out, err, rc = run(case.args, d, stdout=subprocess.DEVNULL if fd == 1 else subprocess.PIPE, env=case.env,
                           preexec_fn=lambda: os.close(fd))
        if fd == 1:
            out = b""
    else:
        out, err, rc = run(case.args, d, stdin=case.stdin, env=case.env)
    problems = []
    if callable(case.stdout):
        if not case.stdout(out):
            problems.append(f"stdout fails its check: {out!r}")
    elif out != case.stdout:
        problems.append(f"stdout: got {out!r}, want {case.stdout!r}")
    if err != case.stderr:
        problems.append(f"stderr: got {err!r}, want {case.stderr!r}")
    if rc != case.status:
        problems.append(f"status: got {rc}, want {case.status}")
    check_after(case, d, problems)
    shutil.rmtree(d, ignore_errors=True)
    return problems


def main():
    global case_env
    cases = (cli_cases() + file_cases() + codec_cases() + test_cases() + container_cases() + roundtrip_cases()
             + input_cases() + member_cases())
    passed = failed = 0
    for threads in (None, "1", "4"):
        case_env = dict(BASE_ENV) if threads is None else dict(BASE_ENV, NARVO_THREADS=threads)
        label = "" if threads is None else f" [NARVO_THREADS={threads}]"
        for case in cases:
            if ONLY and ONLY not in case.name:
                continue
            problems = run_case(case)
            if problems:
                failed += 1
                print(f"FAIL {case.name}{label}: narvo {case.args!r}")
                for p in problems:
                    print(f"    {p}")
            else:
                passed += 1
    shutil.rmtree(_scratch, ignore_errors=True)
    print(f"cli: {passed} passed, {failed} failed")
    return 1 if failed or passed == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
