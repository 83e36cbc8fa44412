"""Files of members from Python: reads in pieces across member edges, a
damaged member after good ones, writes with a member size that give the
program's bytes, appends and seeks (the memory a streamed read holds:
test_member_rows.py)."""

import io
import os
import subprocess
import sys

import pytest

import narvo
from conftest import BASE_ENV, QUOTED_NL, QUOTED_NL_TEXT, Unseekable, make_table

TABLE = make_table(400_000, seed=21)
MEMBER = 60_000


def program_members(narvo_bin, folder, data, member_size, preset=6):
    """The file `NARVO_MEMBER_SIZE=member_size narvo c -p preset` makes (0:
    the variable unset)."""
    src, dst = folder / "prog.csv", folder / "prog.narvo"
    src.write_bytes(data)
    env = dict(BASE_ENV, **({"NARVO_MEMBER_SIZE": str(member_size)} if member_size else {}))
    done = subprocess.run([narvo_bin, "c", "-f", "-p", str(preset), str(src), str(dst)], env=env,
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr
    return dst.read_bytes()


@pytest.fixture(scope="module")
def packed(tmp_path_factory):
    """A file of several members of TABLE."""
    path = tmp_path_factory.mktemp("packed") / "t.narvo"
    with narvo.open(path, "wb", member_size=MEMBER, preset=1) as f:
        f.write(TABLE)
    assert len(narvo.members(path)) >= 6
    return path


@pytest.mark.parametrize("member_size,preset,pieces", [
    (MEMBER, 6, [TABLE]),
    (MEMBER, 1, [TABLE[i:i + 9_999] for i in range(0, len(TABLE), 9_999)]),
    (1, 0, [TABLE[:50_000]]),                # a member per row
    (0, 6, [TABLE[:1], TABLE[1:]]),          # the default: one member
    (10 ** 9, 6, [TABLE]),                   # larger than the table
])
def test_write_gives_the_program_bytes(member_size, preset, pieces, tmp_path, narvo_bin):
    path = tmp_path / "t.narvo"
    with narvo.open(path, "wb", member_size=member_size, preset=preset) as f:
        for piece in pieces:
            f.write(piece)
        assert f.tell() == sum(map(len, pieces))
    data = b"".join(pieces)
    assert path.read_bytes() == program_members(narvo_bin, tmp_path, data, member_size, preset)
    expected = [len(narvo.compress(b"", preset=preset))] if not data else None
    got = narvo.members(path)
    assert sum(m.original_size for m in got) == len(data) and (expected is None or len(got) == 1)
    buf = io.BytesIO()
    with narvo.open(buf, "wb", member_size=member_size, preset=preset) as f:
        f.write(data)
    assert buf.getvalue() == path.read_bytes(), "a file object gets the same bytes"


# How a whole table is read back, in pieces that cross the members' edges.
READERS = [
    ("read(1)", lambda f: b"".join(iter(lambda: f.read(1), b""))),
    ("read(4093)", lambda f: b"".join(iter(lambda: f.read(4093), b""))),
    ("read(77777)", lambda f: b"".join(iter(lambda: f.read(77_777), b""))),
    ("read()", lambda f: f.read()),
    ("read1", lambda f: b"".join(iter(lambda: f.read1(5000), b""))),
    ("readinto", lambda f: _readinto_all(f, 3001)),
    ("lines", lambda f: b"".join(f)),
    ("readline(50)", lambda f: b"".join(iter(lambda: f.readline(50), b""))),
]


def _readinto_all(f, size):
    out, buf = bytearray(), bytearray(size)
    while True:
        n = f.readinto(buf)
        if n == 0:
            return bytes(out)
        assert n == size or f.read(1) == b"", "readinto short before the end"
        out += buf[:n]


@pytest.mark.parametrize("how,reader", READERS, ids=[h for h, _ in READERS])
@pytest.mark.parametrize("source", ["path", "file object", "stream"])
def test_reads_across_member_edges(how, reader, source, packed):
    if source == "path":
        f = narvo.open(packed)
    elif source == "file object":
        f = narvo.open(open(packed, "rb"))
    else:
        f = narvo.open(Unseekable(packed.read_bytes()))
    with f:
        assert reader(f) == TABLE, f"{how} from a {source}"
        assert f.read() == b"" and f.tell() == len(TABLE)




def test_lines_and_text_across_an_edge(packed):
    first = narvo.members(packed)[0].original_size
    lines = TABLE.splitlines(keepends=True)
    with narvo.open(packed) as f:
        f.seek(first - 10)
        line = f.readline()
        assert line.endswith(b"\n") and TABLE[first - 10:].startswith(line) and f.tell() == first
        f.seek(first - 3)
        assert f.read(6) == TABLE[first - 3:first + 3]
    with narvo.open(packed, "rt", encoding="utf-8", newline="") as f:
        assert f.readlines() == [line.decode() for line in lines]


# Seeks as (position before, offset, whence): forward across members, back
# into an earlier member, to and past the end.
SEEKS = [(0, 250_000, io.SEEK_SET), (300_000, 10, io.SEEK_SET), (200_000, -190_000, io.SEEK_CUR),
         (5, -100, io.SEEK_END), (5, 100, io.SEEK_END), (390_000, 0, io.SEEK_SET)]


@pytest.mark.parametrize("before,offset,whence", SEEKS)
def test_seeks_across_members(before, offset, whence, packed):
    with narvo.open(packed) as f:
        f.seek(before)
        assert f.read(100) == TABLE[before:before + 100]
        here = f.tell()
        base = {io.SEEK_SET: 0, io.SEEK_CUR: here, io.SEEK_END: len(TABLE)}[whence]
        expected = min(max(base + offset, 0), len(TABLE))
        assert f.seek(offset, whence) == expected and f.tell() == expected
        assert f.read(1000) == TABLE[expected:expected + 1000]


def _damaged_second(packed):
    data = bytearray(packed.read_bytes())
    second = narvo.members(packed)[1]
    middle = second.offset + second.container_size // 2
    data[middle] ^= 0x55
    return bytes(data)


@pytest.mark.parametrize("source", ["path", "stream"])
def test_damaged_second_member_fails_after_the_first(source, packed, tmp_path):
    data = _damaged_second(packed)
    first = narvo.members(packed)[0].original_size
    path = tmp_path / "bad.narvo"
    path.write_bytes(data)
    f = narvo.open(path) if source == "path" else narvo.open(Unseekable(data))
    with f:
        assert f.read(first) == TABLE[:first], "the first member's rows come whole"
        for attempt in (1, 2):
            with pytest.raises(narvo.NarvoError) as caught:
                f.read(1)
            assert caught.value.code == narvo.CODE_CORRUPT, f"attempt {attempt}: {caught.value!r}"
        if source == "path":
            assert caught.value.filename == str(path)


# Appends: (what is there before, what is appended); the file then reads as
# the tables one after the other.
def _rows_to(n):
    """Where the row that holds byte `n` of TABLE ends."""
    return TABLE.index(b"\n", n) + 1


APPENDS = [
    ("one member", TABLE[:_rows_to(30_000)], 0, TABLE[_rows_to(30_000):_rows_to(90_000)]),
    ("many members", TABLE[:_rows_to(200_000)], MEMBER, TABLE[_rows_to(200_000):]),
    ("missing file", None, 0, TABLE[:40_000]),
    ("empty file", b"", None, TABLE[:40_000]),
]


@pytest.mark.parametrize("name,old,old_member,new", APPENDS, ids=[a[0] for a in APPENDS])
@pytest.mark.parametrize("mode", ["ab", "at"])
def test_append(name, old, old_member, new, mode, tmp_path):
    path = tmp_path / "t.narvo"
    if old_member is None:
        path.write_bytes(old)
    elif old is not None:
        with narvo.open(path, "wb", member_size=old_member, preset=1) as f:
            f.write(old)
    before = path.read_bytes() if path.exists() else b""
    with narvo.open(path, mode, member_size=MEMBER, preset=1, **({"newline": ""} if "t" in mode else {})) as f:
        f.write(new.decode() if "t" in mode else new)
    after = path.read_bytes()
    assert after.startswith(before), "the old members are kept as they were"
    with narvo.open(path) as f:
        assert f.read() == (old or b"") + new
    assert os.listdir(tmp_path) == ["t.narvo"]


@pytest.mark.parametrize("content", [b"id,name\n1,x\n", narvo.compress(TABLE[:5000]) + b"\0",
                                     narvo.compress(TABLE[:5000])[:-3]],
                         ids=["a plain CSV", "an appended byte", "a cut member"])
def test_append_refuses_what_is_not_members(content, tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(content)
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.open(path, "ab")
    assert caught.value.filename == str(path)
    assert path.read_bytes() == content, "the file was changed"


def test_failed_append_leaves_the_old_file(packed, tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(packed.read_bytes())
    before = path.read_bytes()
    with pytest.raises(RuntimeError):
        with narvo.open(path, "ab", member_size=1000) as f:
            f.write(TABLE[:300_000])
            f.flush()
            raise RuntimeError("stop")
    assert path.read_bytes() == before
    f = narvo.open(path, "ab", member_size=1000)
    f.write(TABLE[:5000] + QUOTED_NL)  # members made, then one the transpose refuses
    with pytest.raises(narvo.NarvoError) as caught:
        f.close()
    assert caught.value.message == QUOTED_NL_TEXT
    assert path.read_bytes() == before


def test_cat_of_two_files_reads_as_one_table(packed, tmp_path):
    other = narvo.compress(b"9,last\n")
    path = tmp_path / "cat.narvo"
    path.write_bytes(packed.read_bytes() + other)
    assert narvo.open(path).read() == TABLE + b"9,last\n"
    assert narvo.members(path)[-1].container_size == len(other)


LF_ROWS, CRLF_ROWS = b"id,v\n1,a\n2,b\n", b"id,v\r\n3,c\r\n4,d\r\n"




# Files that `cat` of containers makes: (tables of the members, the refusal's
# words or None when every reader gives the tables joined).
CATS = [
    ("LF after LF", [LF_ROWS, b"5,e\n"], None),
    ("a last row without its end", [LF_ROWS, b"5,e"], None),
    ("rows after a row without its end", [b"a,b\n1,2", b"3,4\n5,6\n"], "its last row has no line end"),
    ("CR LF after LF", [LF_ROWS, CRLF_ROWS], "mixed line endings"),
    ("LF after CR LF", [CRLF_ROWS, LF_ROWS], "mixed line endings"),
    ("CR LF after an empty table", [b"", CRLF_ROWS], None),
]


@pytest.mark.parametrize("name,tables,refusal", CATS, ids=[c[0] for c in CATS])
def test_every_reader_joins_members_alike(name, tables, refusal, tmp_path, narvo_bin):
    path = tmp_path / "cat.narvo"
    path.write_bytes(b"".join(narvo.compress(t) for t in tables))
    out = tmp_path / "out.csv"
    r = subprocess.run([narvo_bin, "d", str(path), str(out)], capture_output=True, env=BASE_ENV)
    piped = subprocess.run([narvo_bin, "d", "/dev/stdin", str(tmp_path / "piped.csv")], input=path.read_bytes(),
                           capture_output=True, env=BASE_ENV)
    readers = {"narvo.open": lambda: narvo.open(path).read(),
               "a stream": lambda: narvo.open(Unseekable(path.read_bytes())).read(),
               "narvo.members": lambda: narvo.members(path) and b"".join(tables)}
    if refusal is None:
        assert r.returncode == 0 and out.read_bytes() == b"".join(tables), r.stderr
        assert piped.returncode == 0 and (tmp_path / "piped.csv").read_bytes() == b"".join(tables)
        for reader, read in readers.items():
            assert read() == b"".join(tables), reader
        return
    assert r.returncode == 1 and refusal in r.stderr.decode() and not out.exists(), r.stderr
    assert piped.returncode == 1 and refusal in piped.stderr.decode()
    for reader, read in readers.items():
        with pytest.raises(narvo.NarvoError) as caught:
            read()
        assert refusal in caught.value.message, reader
        assert caught.value.code == narvo.CODE_CSV
    pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
    import narvo.dask as dask
    with pytest.raises(narvo.NarvoError) as caught:
        dask.read_csv(str(path)).compute(scheduler="sync")
    assert refusal in caught.value.message


def _open_target(source, path):
    """What narvo.open(..., "ab") is given for the file `path`, and the
    objects to close after it."""
    if source == "path":
        return path, []
    if source == "file object (r+b)":
        f = open(path, "r+b")
    elif source == "file object (ab)":
        f = open(path, "ab")  # cannot read: checked through its descriptor
    elif source == "fsspec":
        fsspec = pytest.importorskip("fsspec")
        opened = fsspec.open(str(path), "ab", compression="narvo")
        return opened, []
    else:
        raise AssertionError(source)
    return f, [f]


MIXED, UNENDED = "mixed line endings", "its last row has no line end"

# (old file, new table, the refusal's code and words, or None): the old file
# is a container of its bytes unless it is given as raw bytes.
APPEND_CHECKS = [
    ("LF after LF", LF_ROWS, LF_ROWS, None),
    ("CR LF after CR LF", CRLF_ROWS, CRLF_ROWS, None),
    ("CR LF after a row without its end", b"id,v", CRLF_ROWS, (narvo.CODE_CSV, UNENDED)),
    ("LF after CR LF rows and one without its end", CRLF_ROWS + b"5,e", LF_ROWS, (narvo.CODE_CSV, UNENDED)),
    ("no line end after CR LF", CRLF_ROWS, b"5,e", None),
    ("after an empty table", b"", CRLF_ROWS, None),
    ("CR LF after LF", LF_ROWS, CRLF_ROWS, (narvo.CODE_CSV, MIXED)),
    ("LF after CR LF", CRLF_ROWS, LF_ROWS, (narvo.CODE_CSV, MIXED)),
    # The refused writes cut the new rows after 5 bytes: here between the
    # CR and the LF of the first row's end.
    ("CR LF cut after its CR, after LF", LF_ROWS, b"5,ee\r\n6,f\r\n", (narvo.CODE_CSV, MIXED)),
    ("CR LF after LF members", LF_ROWS * 10_000, b"x" * 70_000 + CRLF_ROWS, (narvo.CODE_CSV, MIXED)),
    ("onto a plain CSV", ("raw", LF_ROWS), LF_ROWS, (narvo.CODE_HEADER, "not an NARVO file")),
    ("onto an appended byte", ("raw", narvo.compress(LF_ROWS) + b"\0"), LF_ROWS, (narvo.CODE_CORRUPT, "xz stream")),
]


@pytest.mark.parametrize("name,old,new,refusal", APPEND_CHECKS, ids=[c[0] for c in APPEND_CHECKS])
@pytest.mark.parametrize("source", ["path", "file object (r+b)", "file object (ab)", "fsspec"])
def test_append_checks_the_old_file(name, old, new, refusal, source, tmp_path):
    path = tmp_path / "t.narvo"
    if isinstance(old, tuple):
        path.write_bytes(old[1])
        old_table = None
    else:
        with narvo.open(path, "wb", member_size=MEMBER, preset=0) as f:
            f.write(old)
        old_table = old
    before = path.read_bytes()
    target, owned = _open_target(source, path)
    try:
        if refusal is None:
            with (target if source == "fsspec" else narvo.open(target, "ab", member_size=MEMBER, preset=0)) as f:
                f.write(new)
        else:
            with pytest.raises(narvo.NarvoError) as caught:
                with (target if source == "fsspec" else narvo.open(target, "ab", member_size=MEMBER, preset=0)) as f:
                    f.write(new[:5])
                    f.write(new[5:])
            assert caught.value.code == refusal[0], f"{name} onto a {source}: {caught.value!r}"
            assert refusal[1] in caught.value.message
            assert "-f" not in caught.value.message
            if source != "fsspec":
                assert caught.value.filename == str(path)
    finally:
        for f in owned:
            f.close()
    if refusal is not None:
        assert path.read_bytes() == before, f"{name} onto a {source}: the old file was changed"
    else:
        assert path.read_bytes().startswith(before)
        assert narvo.open(path).read() == old_table + new


def test_append_to_a_bytes_object_goes_to_its_end():
    old = narvo.compress(LF_ROWS)
    buf = io.BytesIO(old)  # positioned at its start
    with narvo.open(buf, "ab") as f:
        f.write(b"5,e\n")
    assert buf.getvalue().startswith(old) and narvo.decompress(buf.getvalue()[len(old):]) == b"5,e\n"
    with pytest.raises(narvo.NarvoError):
        narvo.open(io.BytesIO(b"plain,csv\n"), "ab")


def _container_of_text(text, original):
    import lzma
    import struct
    return (b"NARVO001" + struct.pack("<QQBB", original, len(text), 6, 0)
            + lzma.compress(text, format=lzma.FORMAT_XZ, check=lzma.CHECK_CRC64))


# A member whose COLT1 header line takes a form the decoder accepts ("COLT1\t"
# reads as "COLT1 ") after a member whose last row has no line end: the
# readers refuse it, or give the same rows.
def test_lenient_header_line_after_an_unended_row(tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(_container_of_text(b"COLT1 2 2 0 0 1\nCOL 3\na\n1COL 3\nb\n2", 7)
                     + _container_of_text(b"COLT1\t1 2 0 1 1\nCOL 1\n3COL 1\n4", 4))
    with pytest.raises(narvo.NarvoError, match="ends inside a row"):
        narvo.open(path).read()
