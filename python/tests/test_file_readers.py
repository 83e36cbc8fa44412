"""Reading a .narvo file from Python as the program reads it: threads that
share one reader, the good rows before a damaged member, a damaged file that
is refused without being read whole, FIFOs and /dev/stdin, and info() of a
file of members."""

import collections
import io
import os
import re
import subprocess
import sys
import threading
import time

import pytest

import narvo
from conftest import BASE_ENV, Unseekable, make_table

TABLE = make_table(500_000, seed=91)
MEMBER = 70_000


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """A file of several members of TABLE."""
    path = tmp_path_factory.mktemp("readers") / "t.narvo"
    with narvo.open(path, "wb", member_size=MEMBER, preset=1) as f:
        f.write(TABLE)
    assert len(narvo.members(path)) >= 6
    return path




def _open(source, path):
    if source == "path":
        return narvo.open(path)
    if source == "file object":
        return narvo.open(open(path, "rb"))
    return narvo.open(Unseekable(path.read_bytes()))


SOURCES = ["path", "file object", "stream"]


# -- threads -------------------------------------------------------------------

def _in_threads(count, work):
    """Runs work() on `count` threads at once; fails when one of them has not
    returned after a minute (a reader that hangs)."""
    errors = []

    def run():
        try:
            work()
        except BaseException as e:  # reported by the test
            errors.append(e)

    threads = [threading.Thread(target=run, daemon=True) for _ in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), "a thread reading the shared file hangs"
    assert not errors, errors


@pytest.mark.parametrize("source", SOURCES)
def test_threads_share_one_reader(source, packed):
    # Lines: each call is whole, so every line of the table comes once.
    lines = collections.Counter()
    with _open(source, packed) as f:
        def read_lines():
            while line := f.readline():
                lines[line] += 1
        _in_threads(4, read_lines)
    assert lines == collections.Counter(TABLE.splitlines(keepends=True))

    # Pieces of a size, reads into buffers and seeks: every byte comes once.
    got = []
    with _open(source, packed) as f:
        def read_pieces():
            buf = bytearray(3000)
            while True:
                piece = f.read(5000)
                n = f.readinto(buf)
                if not piece and not n:
                    return
                got.append(len(piece) + n)
        _in_threads(4, read_pieces)
    assert sum(got) == len(TABLE)


# -- Ctrl-C while a piece is awaited ----------------------------------------

def test_ctrl_c_while_reading_leaves_the_file_readable(packed, monkeypatch):
    """A KeyboardInterrupt while the next piece is awaited reaches the
    caller, and the file reads on at the next call: it is no failure of the
    file's, to be raised again on every later read."""
    from narvo import _reader
    with narvo.open(packed) as f:
        assert f.read(1000) == TABLE[:1000]
        real = _reader.TableReader._next_piece
        calls = []

        def interrupted_once(self):
            if not calls:
                calls.append(1)
                raise KeyboardInterrupt
            return real(self)

        monkeypatch.setattr(_reader.TableReader, "_next_piece", interrupted_once)
        with pytest.raises(KeyboardInterrupt):
            while f.read1(1 << 20):
                pass
        monkeypatch.setattr(_reader.TableReader, "_next_piece", real)
        f.read()
        assert f.tell() == len(TABLE)
        f.seek(0)
        assert f.read() == TABLE


# -- the good rows before a damaged member -------------------------------------

def _damaged(packed, index):
    """TABLE's file with the member `index` damaged, and the length of the
    rows before it."""
    data = bytearray(packed.read_bytes())
    found = narvo.members(packed)
    m = found[index]
    data[m.offset + m.container_size // 2] ^= 0x55
    return bytes(data), sum(x.original_size for x in found[:index])


def _by_read(size):
    def read(f):
        return f.read(size)
    return read


def _by_readinto(size):
    def read(f):
        buf = bytearray(size)
        return bytes(buf[:f.readinto(buf)])
    return read


READS = [("read(4096)", _by_read(4096)), ("read(100000)", _by_read(100_000)), ("read()", _by_read(-1)),
         ("readinto(4096)", _by_readinto(4096)), ("readinto(1 MiB)", _by_readinto(1 << 20)),
         ("read1", lambda f: f.read1(4096)), ("readline", lambda f: f.readline())]


@pytest.mark.parametrize("how,read", READS, ids=[r[0] for r in READS])
@pytest.mark.parametrize("source", SOURCES)
def test_reads_give_every_good_byte_before_a_damaged_member(how, read, source, packed, tmp_path):
    data, good = _damaged(packed, 3)
    path = tmp_path / "bad.narvo"
    path.write_bytes(data)
    gathered = []
    with _open(source, path) as f:
        with pytest.raises(narvo.NarvoError) as caught:
            while piece := read(f):
                gathered.append(piece)
        assert caught.value.code == narvo.CODE_CORRUPT
        if how == "read()":
            # A read of everything cannot be short: it raises, and hands
            # over nothing that could be taken for the whole table.
            assert gathered == []
        else:
            assert b"".join(gathered) == TABLE[:good]
            assert f.tell() == good
        for again in (_by_read(1), _by_readinto(10), lambda f: f.readline()):
            with pytest.raises(narvo.NarvoError) as later:
                again(f)
            assert later.value.code == narvo.CODE_CORRUPT


# -- a damaged file is refused without being read whole ------------------------

_REFUSE_WITHIN = """
import resource, sys
import narvo
# Far less memory than the file's size: the file must not be read whole
# (a read-only mapping of it counts for nothing here).
resource.setrlimit(resource.RLIMIT_DATA, (1 << 30, 1 << 30))
path, how = sys.argv[1], sys.argv[2]
f = narvo.open(path) if how == "path" else narvo.open(open(path, "rb"))
try:
    f.read(10)
    print("read")
except narvo.NarvoError as e:
    print(e.message)
"""


@pytest.mark.parametrize("how", ["path", "file object"])
def test_damaged_file_is_not_read_whole(how, tmp_path, run_narvo):
    # A container followed by 1.9 GB of zeros (a sparse file, whose walk
    # fails at its end): it is refused as narvo d refuses it, by a reader
    # that maps the file instead of reading it into memory.
    path = tmp_path / "long.narvo"
    path.write_bytes(narvo.compress(TABLE[:100_000]))
    os.truncate(path, 1_900_000_000)
    program = run_narvo(["d", "-f", str(path), "/dev/null"], tmp_path)
    assert program.returncode == 1
    env = dict(BASE_ENV, PYTHONPATH=os.environ["PYTHONPATH"])
    done = subprocess.run([sys.executable, "-c", _REFUSE_WITHIN, str(path), how], env=env, capture_output=True,
                          timeout=600, text=True)
    assert done.returncode == 0, done.stderr
    assert program.stderr.decode() == f"narvo: {path}: {done.stdout.strip()}\n"


# -- FIFOs and /dev/stdin ------------------------------------------------------

def _feed_fifo(path, data):
    def feed():
        with open(path, "wb") as w:
            w.write(data)
    t = threading.Thread(target=feed, daemon=True)
    t.start()
    return t


@pytest.mark.parametrize("mode", ["rb", "rt"])
def test_fifo_path_reads_as_a_stream(mode, packed, tmp_path):
    fifo = tmp_path / "in.narvo"
    os.mkfifo(fifo)
    feeder = _feed_fifo(fifo, packed.read_bytes())
    with narvo.open(fifo, mode, **({"encoding": "utf-8", "newline": ""} if mode == "rt" else {})) as f:
        assert not f.seekable()
        got = f.read()
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)
    feeder.join(60)
    assert got == (TABLE.decode() if mode == "rt" else TABLE)


def test_damaged_fifo_is_refused(packed, tmp_path):
    data, good = _damaged(packed, 2)
    fifo = tmp_path / "bad.narvo"
    os.mkfifo(fifo)
    feeder = _feed_fifo(fifo, data)
    gathered = []
    with narvo.open(fifo) as f:
        with pytest.raises(narvo.NarvoError) as caught:
            while piece := f.read(8192):
                gathered.append(piece)
    feeder.join(60)
    assert caught.value.code == narvo.CODE_CORRUPT and caught.value.filename == str(fifo)
    assert b"".join(gathered) == TABLE[:good]


_FROM_STDIN = """
import sys
import narvo
with narvo.open("/dev/stdin") as f:
    sys.stdout.buffer.write(f.read())
"""


def test_dev_stdin_on_a_pipe(packed, tmp_path, run_narvo):
    env = dict(BASE_ENV, PYTHONPATH=os.environ["PYTHONPATH"])
    done = subprocess.run([sys.executable, "-c", _FROM_STDIN], input=packed.read_bytes(), env=env,
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout == TABLE
    # A regular file given as standard input is read as a path is.
    with open(packed, "rb") as stdin:
        done = subprocess.run([sys.executable, "-c", _FROM_STDIN], stdin=stdin, env=env, capture_output=True,
                              timeout=600)
    assert done.returncode == 0 and done.stdout == TABLE


# -- info() of a file of members -----------------------------------------------

_INFO_LINE = re.compile(r"^.*: NARVO v1, (?:(\d+) members, )?original (\d+) bytes, transposed (\d+) bytes, "
                        r"xz preset (\d+e?|mixed), container (\d+) bytes$")


def _program_info(run_narvo, path):
    done = run_narvo(["info", str(path)], path.parent)
    assert done.returncode == 0, done.stderr
    count, original, transposed, preset, container = _INFO_LINE.match(done.stdout.decode().strip()).groups()
    preset_value = None if preset == "mixed" else int(preset.rstrip("e"))
    extreme = None if preset == "mixed" else preset.endswith("e")
    return narvo.Info(int(original), int(transposed), preset_value, extreme, int(container), int(count or 1))


def _members_file(table, member_size, preset=6, extreme=False):
    out = io.BytesIO()
    with narvo.open(out, "wb", member_size=member_size, preset=preset, extreme=extreme) as f:
        f.write(table)
    return out.getvalue()


INFO_CASES = [
    ("one container", lambda: narvo.compress(TABLE[:50_000], preset=9, extreme=True), 1),
    ("members", lambda: _members_file(TABLE, MEMBER), 8),
    ("mixed presets", lambda: _members_file(TABLE[:200_000], MEMBER) + narvo.compress(TABLE[200_000:], 3), 4),
    ("mixed extreme", lambda: narvo.compress(TABLE[:9_000], 6) + narvo.compress(TABLE[9_000:20_000], 6, True), 2),
    ("members, an appended byte", lambda: _members_file(TABLE, MEMBER) + b"\0", 1),
    ("an empty member first", lambda: narvo.compress(b"") + narvo.compress(TABLE[:20_000]), 2),
]


@pytest.mark.parametrize("name,make,count", INFO_CASES, ids=[c[0] for c in INFO_CASES])
@pytest.mark.parametrize("source", ["path", "bytes", "file object", "stream"])
def test_info_gives_what_the_program_shows(name, make, count, source, tmp_path, run_narvo):
    data = make()
    path = tmp_path / "t.narvo"
    path.write_bytes(data)
    expected = _program_info(run_narvo, path)
    assert expected.members == count and expected.container_size == len(data)
    given = {"path": lambda: path, "bytes": lambda: data, "file object": lambda: open(path, "rb"),
             "stream": lambda: Unseekable(data)}[source]()
    assert narvo.info(given) == expected


def test_info_of_a_file_object_counts_from_its_position(tmp_path):
    data = _members_file(TABLE[:100_000], 30_000)
    f = io.BytesIO(b"junk" + data)
    f.seek(4)
    got = narvo.info(f)
    assert got.members == 4 and got.container_size == len(data) and got.original_size == 100_000
    assert f.tell() == 4
