"""One member's rows handed out while the rest are rebuilt: reads in pieces
across the rebuilt chunks' edges, on one thread and on several, a damaged
member after a member of many chunks, and the memory a one-member read
holds."""

import io
import os
import subprocess
import sys

import pytest

import narvo
from narvo import _narvo
from conftest import make_table

CHUNK = _narvo.MEMBER_ROWS_CHUNK
TABLE = make_table(3 * CHUNK + CHUNK // 3, seed=33)
EDGES = [k * CHUNK for k in range(1, len(TABLE) // CHUNK + 1)]


@pytest.fixture(scope="module")
def one_member(tmp_path_factory):
    path = tmp_path_factory.mktemp("rows") / "one.narvo"
    path.write_bytes(narvo.compress(TABLE, preset=0, threads=2))
    assert len(narvo.members(path)) == 1
    return path


def _bytes_at_edges(f):
    """read(1) over the 5 bytes on each side of every chunk edge."""
    got = []
    for edge in EDGES:
        f.seek(edge - 5)
        got.append(b"".join(f.read(1) for _ in range(10)))
    return got, [TABLE[e - 5:e + 5] for e in EDGES]


def _lines_at_edges(f):
    """The line that holds each chunk edge, read from its start."""
    starts = [TABLE.rindex(b"\n", 0, e) + 1 for e in EDGES]
    got = []
    for s in starts:
        f.seek(s)
        got.append(f.readline())
    return got, [TABLE[s:TABLE.index(b"\n", s) + 1] for s in starts]


def _readinto(f, size):
    out, buf = bytearray(), bytearray(size)
    while n := f.readinto(buf):
        out += buf[:n]
    return bytes(out), TABLE


def _back_and_forth(f):
    """Past the first chunk, back to the start, over two chunks."""
    f.read(CHUNK + 9)
    f.seek(7)
    return f.read(2 * CHUNK), TABLE[7:7 + 2 * CHUNK]


# How the table is read: a function of the open file giving (what was
# read, what the table holds there).
READS = [
    ("read(1) at every edge", _bytes_at_edges),
    ("read(1) from the start", lambda f: (b"".join(iter(lambda: f.read(1), b"")), TABLE)),
    ("read(77777)", lambda f: (b"".join(iter(lambda: f.read(77_777), b"")), TABLE)),
    ("read(CHUNK + 1)", lambda f: (b"".join(iter(lambda: f.read(CHUNK + 1), b"")), TABLE)),
    ("read()", lambda f: (f.read(), TABLE)),
    ("read1", lambda f: (b"".join(iter(lambda: f.read1(), b"")), TABLE)),
    ("readinto(3001)", lambda f: _readinto(f, 3001)),
    ("readline at every edge", _lines_at_edges),
    ("lines", lambda f: (list(f), TABLE.splitlines(keepends=True))),
    ("seek back, then forward", lambda f: _back_and_forth(f)),
]


@pytest.mark.parametrize("how,reader", READS, ids=[r[0] for r in READS])
@pytest.mark.parametrize("threads", [1, 3])
def test_reads_across_chunk_edges(how, reader, threads, one_member):
    with narvo.open(one_member, threads=threads) as f:
        got, expected = reader(f)
        assert got == expected, f"{how}, threads={threads}"


def test_read1_hands_out_a_chunk_at_a_time(one_member):
    with narvo.open(one_member, threads=3) as f:
        sizes = [len(p) for p in iter(f.read1, b"")]
    assert sizes == [CHUNK] * len(EDGES) + [len(TABLE) % CHUNK]


def test_close_and_seek_back_stop_the_rebuild(one_member):
    # A reader that leaves before the end, or starts again, stops the
    # member's rebuild (which waits on its full queue) and gets the right
    # bytes after.
    for _ in range(3):
        with narvo.open(one_member, threads=3) as f:
            assert f.read(10) == TABLE[:10]
    with narvo.open(one_member, threads=3) as f:
        f.seek(3 * CHUNK)
        f.seek(1)
        assert f.read(CHUNK) == TABLE[1:1 + CHUNK]


@pytest.mark.parametrize("threads", [1, 3])
def test_damaged_member_fails_after_a_member_of_many_chunks(threads, tmp_path):
    second = narvo.compress(b"id,x\n1,2\n" * 5000, preset=0)
    damaged = bytearray(second)
    damaged[len(second) // 2] ^= 0x55
    path = tmp_path / "bad.narvo"
    path.write_bytes(narvo.compress(TABLE, preset=0) + bytes(damaged))
    with narvo.open(path, threads=threads) as f:
        got = bytearray()
        with pytest.raises(narvo.NarvoError) as caught:
            while True:
                got += f.read1(65_536)
        assert bytes(got) == TABLE, "every row of the first member comes before the failure"
        assert caught.value.code == narvo.CODE_CORRUPT and caught.value.filename == str(path)
        with pytest.raises(narvo.NarvoError):
            f.read(1)


def test_one_member_file_object_and_stream(one_member):
    # The same rows through a seekable file object; a file object that
    # cannot seek goes through the library's stream.
    data = one_member.read_bytes()
    with narvo.open(io.BytesIO(data), threads=3) as f:
        assert f.read(CHUNK - 1) + f.read() == TABLE


# (member size: 0 is one member, how much the read's peak may grow)
MEMORY = [(2 << 20, 24 << 20), (0, 72 << 20)]


@pytest.mark.parametrize("member_size,bound", MEMORY, ids=["members of 2 MiB", "one member"])
def test_streamed_read_holds_about_a_member(member_size, bound, tmp_path):
    # 48 MiB of table read in pieces in a fresh process, whose peak is
    # measured before and after the read: it grows by far less than the
    # whole table and its text (about 96 MiB): with members, by about three
    # members' tables and texts; in one member, by the text and the
    # rebuild's queue of chunks.
    path = tmp_path / "big.narvo"
    row = make_table(1 << 20, seed=5)
    with narvo.open(path, "wb", member_size=member_size, preset=0) as f:
        for _ in range(48):
            f.write(row)
    assert (len(narvo.members(path)) == 1) == (member_size == 0)
    # The peak of the child's own memory (VmHWM, in kB; its ru_maxrss
    # would count this process's pages, copied when it was forked).
    code = (
        "import re, sys, narvo\n"
        "def peak():\n"
        "    return int(re.search(r'VmHWM:\\s*(\\d+)', open('/proc/self/status').read()).group(1))\n"
        "base = peak()\n"
        "n = 0\n"
        "with narvo.open(sys.argv[1]) as f:\n"
        "    while piece := f.read(1 << 16):\n"
        "        n += len(piece)\n"
        "print(n, base, peak())\n")
    done = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, timeout=600,
                          env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    n, base, peak = map(int, done.stdout.split())
    assert n == 48 * len(row)
    assert (peak - base) * 1024 < bound, f"peak grew by {(peak - base) >> 10} MiB reading {n >> 20} MiB"
