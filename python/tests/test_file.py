"""narvo.open and NarvoFile: modes, reading in pieces, text, file objects,
refusals with the program's text, and writes that are whole or absent."""

import array
import gc
import io
import lzma
import os
import pathlib
import struct
import subprocess
import sys

import pytest

import narvo
from conftest import MIXED, MIXED_TEXT, QUOTED_NL, QUOTED_NL_TEXT, SAMPLES, make_table, program_error

TABLE = make_table(100_000, seed=11)


def folder_names(path):
    return sorted(os.listdir(path))


# (mode to write, mode to read, what is written and read)
ROUND_TRIPS = [
    ("wb", "rb", "bytes"), ("w", "r", "bytes"), ("xb", "rb", "bytes"), ("x", "r", "bytes"),
    ("wt", "rt", "text"), ("xt", "rt", "text"),
]


@pytest.mark.parametrize("wmode,rmode,kind", ROUND_TRIPS)
def test_round_trip_modes(wmode, rmode, kind, tmp_path, program_c):
    path = tmp_path / "t.narvo"
    text = TABLE.decode()
    with narvo.open(path, wmode, preset=3) as f:
        f.write(text if kind == "text" else TABLE)
    assert path.read_bytes() == program_c(TABLE, preset=3), f"{wmode}: not the container of narvo c"
    with narvo.open(path, rmode) as f:
        got = f.read()
    assert got == (text if kind == "text" else TABLE), f"{rmode}: table differs"
    assert folder_names(tmp_path) == ["t.narvo"], "a temporary file was left"


@pytest.mark.parametrize("name", ["quotes", "empty", "no-trailing-nl"])
def test_file_objects_both_ways(name, program_c):
    data = SAMPLES[name]
    target = io.BytesIO()
    with narvo.open(target, "wb", preset=1, extreme=True) as f:
        f.write(data)
    assert not target.closed, "the caller's file object was closed"
    assert target.getvalue() == program_c(data, preset=1, extreme=True)
    target.seek(0)
    with narvo.NarvoFile(target) as f:
        assert f.read() == data


def test_partial_reads_and_positions(tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(narvo.compress(TABLE))
    with narvo.open(path) as f:
        assert (f.readable(), f.writable(), f.seekable()) == (True, False, True)
        pieces = []
        for size in [1, 7, 0, 4096, 65536]:
            pieces.append(f.read(size))
            assert len(pieces[-1]) == size and f.tell() == sum(map(len, pieces)), f"read({size})"
        buf = bytearray(1000)
        assert f.readinto(buf) == 1000
        pieces.append(bytes(buf))
        assert f.peek(10)[:10] == TABLE[f.tell():f.tell() + 10] and f.tell() == sum(map(len, pieces))
        pieces.append(f.read1(-1))
        assert b"".join(pieces) == TABLE
        assert f.read() == b"" and f.read(5) == b"" and f.readinto(buf) == 0
        assert f.seek(-10, io.SEEK_END) == len(TABLE) - 10 and f.read() == TABLE[-10:]
        assert f.seek(5) == 5 and f.seek(3, io.SEEK_CUR) == 8 and f.read(4) == TABLE[8:12]


# Seeks from position 100 of TABLE: (offset, whence); each lands where
# lzma.LZMAFile's does on the same table, past the end at the end and before
# the start at the start.
SEEKS = [
    (0, io.SEEK_SET), (500, io.SEEK_SET), (len(TABLE), io.SEEK_SET), (len(TABLE) + 100, io.SEEK_SET),
    (-1, io.SEEK_SET), (10, io.SEEK_CUR), (-101, io.SEEK_CUR), (1 << 40, io.SEEK_CUR),
    (-10, io.SEEK_END), (5, io.SEEK_END), (-len(TABLE) - 5, io.SEEK_END),
]


@pytest.mark.parametrize("offset,whence", SEEKS)
def test_seek_lands_where_lzma_does(offset, whence, tmp_path):
    path, xz = tmp_path / "t.narvo", tmp_path / "t.xz"
    path.write_bytes(narvo.compress(TABLE))
    xz.write_bytes(lzma.compress(TABLE))
    with narvo.open(path) as f, lzma.open(xz) as ref:
        f.seek(100), ref.seek(100)
        expected = ref.seek(offset, whence)
        assert 0 <= expected <= len(TABLE)
        assert f.seek(offset, whence) == expected and f.tell() == expected
        assert f.read(50) == ref.read(50) == TABLE[expected:expected + 50]


@pytest.mark.parametrize("offset", [1.5, 2.0, "3", None])
def test_seek_takes_integers_only(offset, tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(narvo.compress(TABLE))
    with narvo.open(path) as f:
        f.seek(7)
        with pytest.raises(TypeError):
            f.seek(offset)
        assert f.tell() == 7 and f.read(3) == TABLE[7:10]
    with narvo.open(path) as f:
        with pytest.raises(TypeError):
            f.seek(offset)  # refused at the call, before any decompression
        assert f._view is None
    assert narvo.open(path).seek(True) == 1, "an int subclass is an int"


def test_lines_across_buffer_edges(tmp_path):
    # Lines of every length around the 8 KiB chunk of TextIOWrapper and of
    # io.DEFAULT_BUFFER_SIZE, so that lines start and end on both sides.
    lines = [f"{i}," + "x" * (8190 + (i % 5) - len(str(i))) + "\n" for i in range(12)]
    lines += [f"{i},short\n" for i in range(100)] + ["last,no newline"]
    data = "".join(lines).encode()
    path = tmp_path / "t.narvo"
    path.write_bytes(narvo.compress(data))
    with narvo.open(path) as f:
        assert list(f) == [line.encode() for line in lines]
    with narvo.open(path) as f:
        assert f.readline(3) == data[:3] and f.readline() == lines[0].encode()[3:]
        assert f.readlines() == [line.encode() for line in lines[1:]]
        assert f.readline() == b""
    with narvo.open(path, "rt", encoding="ascii") as f:
        assert f.readlines() == lines


def test_text_mode_crlf(tmp_path):
    rows = ["a,b", "1,Tromsø", '2,"x, y"']
    path = tmp_path / "t.narvo"
    with narvo.open(path, "wt", encoding="utf-8", newline="\r\n") as f:
        for row in rows:
            f.write(row + "\n")
    table = "".join(row + "\r\n" for row in rows).encode("utf-8")
    assert narvo.decompress(path.read_bytes()) == table
    with narvo.open(path, "rt", encoding="utf-8") as f:
        assert f.read() == "".join(row + "\n" for row in rows), "universal newlines"
    with narvo.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.read() == table.decode("utf-8"), "newline='' keeps CR LF"


# Containers the program refuses: (name, how to make the bytes from a good
# container of TABLE).
def _with_header(container, original=None, transposed=None):
    head = bytearray(container[:26])
    if original is not None:
        head[8:16] = struct.pack("<Q", original)
    if transposed is not None:
        head[16:24] = struct.pack("<Q", transposed)
    return bytes(head) + container[26:]


def _bad_colt1_container():
    # A container whose stream holds a COLT1 text with trailing bytes.
    import lzma
    colt = narvo.colt1_encode(b"a,b\n1,2\n") + b"junk"
    stream = lzma.compress(colt, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64)
    return b"NARVO001" + struct.pack("<QQBB", 8, len(colt), 6, 0) + stream


GOOD = narvo.compress(TABLE)
REFUSED = [
    ("bad-magic", b"NARVO002" + GOOD[8:]),
    ("short", GOOD[:20]),
    ("header-only", GOOD[:26]),
    ("truncated", GOOD[:-7]),
    ("one-byte-more", GOOD + b"\0"),
    ("two-streams", GOOD + GOOD[26:]),
    ("flipped-byte", GOOD[:len(GOOD) // 2] + bytes([GOOD[len(GOOD) // 2] ^ 0x40]) + GOOD[len(GOOD) // 2 + 1:]),
    ("transposed-larger", _with_header(GOOD, transposed=len(narvo.colt1_encode(TABLE)) + 5)),
    ("transposed-smaller", _with_header(GOOD, transposed=len(narvo.colt1_encode(TABLE)) - 5)),
    ("original-differs", _with_header(GOOD, original=len(TABLE) + 1)),
    ("bad-colt1", _bad_colt1_container()),
]


@pytest.mark.parametrize("name,container", REFUSED, ids=[n for n, _ in REFUSED])
def test_refusals_carry_program_text(name, container, tmp_path, run_narvo):
    path = tmp_path / f"{name}.narvo"
    path.write_bytes(container)
    text = program_error(run_narvo, "d", str(path))
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.decompress(container)
    assert caught.value.message == text and caught.value.filename is None, f"{name}: {caught.value!r}"
    readers = [("read", lambda f: f.read()), ("read(10)", lambda f: f.read(10)),
               ("readline", lambda f: f.readline()), ("iteration", lambda f: next(iter(f))),
               ("readinto", lambda f: f.readinto(bytearray(5))), ("seek", lambda f: f.seek(0, io.SEEK_END))]
    for how, first in readers:
        with narvo.open(path) as f:
            for attempt in (1, 2):
                with pytest.raises(narvo.NarvoError) as caught:
                    first(f)
                e = caught.value
                assert (e.message, e.filename, str(e)) == (text, str(path), f"{path}: {text}"), \
                    f"{name}: {how}, attempt {attempt}: {e!r}"
    with narvo.open(path, "rt", encoding="utf-8") as f:
        with pytest.raises(narvo.NarvoError) as caught:
            f.read()
        assert str(caught.value) == f"{path}: {text}", f"{name}: text mode: {caught.value!r}"


@pytest.mark.parametrize("data,text", [(MIXED, MIXED_TEXT), (QUOTED_NL, QUOTED_NL_TEXT)],
                         ids=["mixed", "quoted-newline"])
@pytest.mark.parametrize("mode", ["wb", "xb", "wt"])
def test_refused_table_writes_nothing(data, text, mode, tmp_path, run_narvo):
    src = tmp_path / "in.csv"
    src.write_bytes(data)
    assert program_error(run_narvo, "c", str(src)) == text
    path = tmp_path / "t.narvo"
    if mode == "wb":
        path.write_bytes(b"old")
    f = narvo.open(path, mode, **({"encoding": "utf-8", "newline": ""} if "t" in mode else {}))
    f.write(data.decode() if "t" in mode else data)
    with pytest.raises(narvo.NarvoError) as caught:
        f.close()
    assert (caught.value.message, caught.value.filename) == (text, str(path))
    assert f.closed, "a failed close leaves the file closed"
    f.close()
    expected = ["in.csv", "t.narvo"] if mode == "wb" else ["in.csv"]
    assert folder_names(tmp_path) == expected, f"{mode}: left {folder_names(tmp_path)}"
    if mode == "wb":
        assert path.read_bytes() == b"old", "the old file was changed"


# How a writer's life ends, each a function of (opener, path, table). The
# table is written in two pieces, the second smaller than TextIOWrapper's
# buffer, which holds it until that layer is flushed: a text layer finished
# after the file under it loses it.
def _write(f, table):
    f.write(table[:-100])
    f.write(table[-100:])


def _close(files):
    files.pop().close()


def _drop(files):
    files.clear()


def _ended(end, in_except):
    """The case of a writer ended by `end(files)` (files: a list holding
    the one reference to it), or by that inside an except block for an
    exception raised after the writer was opened."""

    def how(opener, path, table):
        files = [opener(path)]
        _write(files[0], table)
        if not in_except:
            end(files)
            return
        try:
            raise KeyError("handled elsewhere")
        except KeyError:
            end(files)

    how.__name__ = {_close: "closed", _drop: "never_closed"}[end] + ("_in_except" if in_except else "")
    return how


def _collected_in_a_cycle(opener, path, table):
    holder = {"file": opener(path)}
    holder["self"] = holder
    _write(holder["file"], table)
    del holder
    gc.collect()


def _closed_while_propagating(opener, path, table):
    f = opener(path)
    with pytest.raises(KeyError):
        try:
            _write(f, table)
            raise KeyError("propagating")
        finally:
            f.close()


def _with_block_fails(opener, path, table):
    with pytest.raises(KeyError):
        with opener(path) as f:
            _write(f, table)
            raise KeyError("stop")


# (how, whether the table is written): as lzma.open and gzip.open writers,
# except that a failed `with` block leaves no file.
LIFETIMES = [
    (_ended(_close, False), True), (_ended(_drop, False), True), (_ended(_close, True), True),
    (_ended(_drop, True), True), (_collected_in_a_cycle, True), (_closed_while_propagating, True),
    (_with_block_fails, False),
]
OPENERS = {
    "wb": (lambda path: narvo.open(path, "wb"), TABLE),
    "xb": (lambda path: narvo.open(path, "xb"), TABLE),
    "wt": (lambda path: narvo.open(path, "wt", encoding="utf-8", newline=""), TABLE.decode()),
}


@pytest.mark.parametrize("mode", list(OPENERS))
@pytest.mark.parametrize("how,writes", LIFETIMES, ids=[how.__name__.strip("_") for how, _ in LIFETIMES])
def test_writer_lifetime(how, writes, mode, tmp_path):
    opener, table = OPENERS[mode]
    path = tmp_path / "t.narvo"
    how(opener, path, table)
    if writes:
        assert folder_names(tmp_path) == ["t.narvo"], f"left {folder_names(tmp_path)}"
        assert narvo.decompress(path.read_bytes()) == TABLE
    else:
        assert folder_names(tmp_path) == [], f"left {folder_names(tmp_path)}"


@pytest.mark.parametrize("how", [how for how, writes in LIFETIMES if writes and how is not _collected_in_a_cycle],
                         ids=lambda how: how.__name__.strip("_"))
@pytest.mark.parametrize("mode", ["wb", "wt"])
def test_lzma_writes_in_the_same_cases(how, mode, tmp_path):
    # The model the cases above follow, on this interpreter (in a cycle its
    # text layer may be finished after the file under it, losing the text).
    path = tmp_path / "t.xz"
    how(lambda p: lzma.open(p, mode), path, TABLE if mode == "wb" else TABLE.decode())
    assert lzma.decompress(path.read_bytes()) == TABLE


def test_writers_finish_at_interpreter_exit(tmp_path):
    # Writers still open when the program ends: held by a global, in a
    # cycle kept alive to the end, binary and text.
    code = ("import narvo, sys\n"
            "table = sys.stdin.buffer.read()\n"
            "b = narvo.open('global-b.narvo', 'wb'); b.write(table)\n"
            "t = narvo.open('global-t.narvo', 'wt', newline=''); t.write(table.decode()[:-100])\n"
            "t.write(table.decode()[-100:])\n"
            "class Holder: pass\n"
            "for mode in ('b', 't'):\n"
            "    h = Holder(); h.self = h\n"
            "    h.f = narvo.open(f'cycle-{mode}.narvo', 'w' + mode, **({'newline': ''} if mode == 't' else {}))\n"
            "    h.f.write(table if mode == 'b' else table.decode()[:-100])\n"
            "    h.f.write(b'' if mode == 'b' else table.decode()[-100:])\n"
            "    globals()['held_' + mode] = h\n")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, input=TABLE, capture_output=True, timeout=120)
    assert done.returncode == 0 and done.stderr == b"", done.stderr
    names = ["cycle-b.narvo", "cycle-t.narvo", "global-b.narvo", "global-t.narvo"]
    assert folder_names(tmp_path) == names
    for name in names:
        assert narvo.decompress((tmp_path / name).read_bytes()) == TABLE, name


def test_detached_text_layer_leaves_the_binary_file_in_charge(tmp_path):
    path = tmp_path / "t.narvo"
    text = narvo.open(path, "wt", encoding="utf-8")
    text.write("a,b\n")
    binary = text.detach()
    del text
    gc.collect()
    assert not binary.closed
    binary.write(b"1,2\n")
    del binary
    assert narvo.decompress(path.read_bytes()) == b"a,b\n1,2\n"


def test_close_inside_an_older_except_block_writes(tmp_path):
    path = tmp_path / "t.narvo"
    try:
        raise KeyError("before")
    except KeyError:
        with narvo.open(path, "wb") as f:
            f.write(TABLE)
    assert narvo.decompress(path.read_bytes()) == TABLE


class _Named(io.BytesIO):
    name = "held.narvo"


# (what is opened, mode, its name or the exception of reading it, mode).
def _named_cases(tmp_path):
    packed = tmp_path / "t.narvo"
    packed.write_bytes(narvo.compress(b"a,b\n"))
    text = str(packed)
    return [
        (text, "rb", text, "rb"), (packed, "r", text, "rb"), (os.fsencode(text), "rb", os.fsencode(text), "rb"),
        (tmp_path / "w.narvo", "wb", str(tmp_path / "w.narvo"), "wb"),
        (tmp_path / "x.narvo", "xb", str(tmp_path / "x.narvo"), "wb"),
        (text, "rt", text, "rt"), (tmp_path / "wt.narvo", "wt", str(tmp_path / "wt.narvo"), "wt"),
        (_Named(packed.read_bytes()), "rb", "held.narvo", "rb"), (_Named(), "wb", "held.narvo", "wb"),
        (io.BytesIO(packed.read_bytes()), "rb", AttributeError, "rb"), (io.BytesIO(), "wb", AttributeError, "wb"),
    ]


def test_name_and_mode(tmp_path):
    for file, mode, name, shown in _named_cases(tmp_path):
        f = narvo.open(file, mode)
        for state in ("open", "closed"):
            if name is AttributeError:
                with pytest.raises(AttributeError):
                    f.name
                assert getattr(f, "name", None) is None
            else:
                assert f.name == name, f"{file!r} {mode} {state}"
            assert f.mode == shown, f"{file!r} {mode} {state}"
            f.close()
    assert pathlib.Path(str(tmp_path / "wt.narvo")).exists()


def test_fileno_is_the_underlying_file(tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(narvo.compress(b"a,b\n"))
    for mode in ("rb", "rt"):
        with narvo.open(path, mode) as f:
            assert os.path.samestat(os.fstat(f.fileno()), os.stat(path)), mode
    with open(path, "rb") as raw, narvo.open(raw) as f:
        assert f.fileno() == raw.fileno()
    with open(tmp_path / "out.narvo", "wb") as raw, narvo.open(raw, "wb") as f:
        assert f.fileno() == raw.fileno()
    for file, mode in [(io.BytesIO(), "wb"), (tmp_path / "w.narvo", "wb")]:
        with narvo.open(file, mode) as f:
            with pytest.raises(io.UnsupportedOperation):
                f.fileno()
    with pytest.raises(ValueError):
        f.fileno()


# Bytes-like objects of other shapes than one contiguous run of bytes, and
# the bytes they stand for.
_ROWS = b"a,b\n1,2\n3,4\n"
_SHAPED = [
    ("every-second", memoryview(b"".join(bytes([c, 0]) for c in _ROWS))[::2], _ROWS),
    ("backwards", memoryview(_ROWS[::-1])[::-1], _ROWS),
    ("two-dimensional", memoryview(_ROWS + b"x\n").cast("B", (2, 7)), _ROWS + b"x\n"),
    ("array-of-shorts", array.array("H", [0x2C61, 0x0A62]), array.array("H", [0x2C61, 0x0A62]).tobytes()),
    ("array-strided", memoryview(array.array("H", [0x2C61, 0, 0x0A62]))[::2], bytes([0x61, 0x2C, 0x62, 0x0A])),
]


@pytest.mark.parametrize("name,data,table", _SHAPED, ids=[n for n, _, _ in _SHAPED])
def test_write_takes_any_buffer_shape(name, data, table, tmp_path):
    path = tmp_path / "t.narvo"
    with narvo.open(path, "wb") as f:
        assert f.write(data) == len(table)
        assert f.tell() == len(table)
    assert path.read_bytes() == narvo.compress(table), name


def test_replace_and_exclusive(tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(b"old")
    os.chmod(path, 0o640)
    with narvo.open(path, "wb") as f:
        f.write(TABLE)
    assert narvo.decompress(path.read_bytes()) == TABLE
    assert os.stat(path).st_mode & 0o777 == 0o640, "the replaced file's permissions were not kept"
    for mode in ("xb", "xt", "x"):
        with pytest.raises(FileExistsError):
            narvo.open(path, mode)
    assert narvo.decompress(path.read_bytes()) == TABLE
    # The name taken between open and close: the exclusive writer refuses.
    late = tmp_path / "late.narvo"
    f = narvo.open(late, "xb")
    f.write(TABLE)
    late.write_bytes(b"someone else")
    with pytest.raises(FileExistsError):
        f.close()
    assert late.read_bytes() == b"someone else"
    assert folder_names(tmp_path) == ["late.narvo", "t.narvo"]


def test_write_through_symlink(tmp_path):
    real = tmp_path / "real.narvo"
    real.write_bytes(b"old")
    link = tmp_path / "link.narvo"
    link.symlink_to(real.name)
    with narvo.open(link, "wb") as f:
        f.write(TABLE)
    assert link.is_symlink() and narvo.decompress(real.read_bytes()) == TABLE


@pytest.mark.parametrize("target,error", [
    ("missing/t.narvo", FileNotFoundError), (".", IsADirectoryError), ("file/t.narvo", NotADirectoryError),
])
def test_open_for_writing_fails_early(target, error, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(error):
        narvo.open(tmp_path / target, "wb")
    with pytest.raises(FileNotFoundError):
        narvo.open(tmp_path / "missing.narvo", "rb")


@pytest.mark.parametrize("mode,error,text", [
    ("rw", ValueError, "invalid mode: 'rw'"), ("ab+", ValueError, "invalid mode: 'ab+'"),
    ("rbt", ValueError, "invalid mode: 'rbt'"), ("r+", ValueError, "invalid mode: 'r+'"),
])
def test_bad_modes(mode, error, text, tmp_path):
    with pytest.raises(error) as caught:
        narvo.open(tmp_path / "t.narvo", mode)
    assert str(caught.value) == text
    assert folder_names(tmp_path) == []


def test_binary_mode_takes_no_text_arguments(tmp_path):
    for kwargs in ({"encoding": "utf-8"}, {"errors": "strict"}, {"newline": ""}):
        with pytest.raises(ValueError):
            narvo.open(tmp_path / "t.narvo", "wb", **kwargs)
    with pytest.raises(TypeError):
        narvo.open(12.5)


def test_closing_and_closed_file(tmp_path):
    path = tmp_path / "t.narvo"
    f = narvo.open(path, "wb")
    f.write(b"a,b\n")
    with pytest.raises(io.UnsupportedOperation):
        f.fileno()
    with pytest.raises(io.UnsupportedOperation):
        f.read()
    assert f.tell() == 4 and not f.seekable()
    f.close()
    f.close()
    assert f.closed and narvo.decompress(path.read_bytes()) == b"a,b\n"
    r = narvo.open(path)
    with pytest.raises(io.UnsupportedOperation):
        r.write(b"x")
    r.close()
    r.close()
    for op in (lambda: r.read(), lambda: r.readline(), lambda: r.seek(0), lambda: r.tell(), lambda: f.write(b"x"),
               lambda: r.readable(), lambda: iter(r)):
        with pytest.raises(ValueError):
            op()
