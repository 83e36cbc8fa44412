"""The in-memory calls: compress, decompress, info, check and the COLT1
text, against the narvo program on the same bytes."""

import array
import io
import os
import pickle
import subprocess
import sys

import pytest

import narvo
from conftest import MIXED, MIXED_TEXT, QUOTED_NL, QUOTED_NL_TEXT, SAMPLES, make_table, program_error

BIG = make_table(3 << 20, seed=7)


@pytest.mark.parametrize("name", sorted(SAMPLES) + ["big"])
def test_round_trip_equals_program(name, program_c, run_narvo, tmp_path):
    data = BIG if name == "big" else SAMPLES[name]
    container = narvo.compress(data)
    assert container == program_c(data), f"{name}: compress differs from narvo c"
    assert narvo.decompress(container) == data, f"{name}: decompress did not give the table back"
    (tmp_path / "t.narvo").write_bytes(container)
    done = run_narvo(["d", "t.narvo", "t.csv"], tmp_path)
    assert done.returncode == 0 and (tmp_path / "t.csv").read_bytes() == data, f"{name}: narvo d disagrees"


# (preset, extreme, threads): the program's options and NARVO_THREADS.
OPTIONS = [(0, False, 1), (1, True, 1), (6, False, 2), (9, False, 1), (6, True, 4), (3, False, 0)]


@pytest.mark.parametrize("preset,extreme,threads", OPTIONS)
def test_options_match_program(preset, extreme, threads, program_c):
    data = make_table(1 << 20, seed=preset)
    container = narvo.compress(data, preset=preset, extreme=extreme, threads=threads)
    expected = program_c(data, preset=preset, extreme=extreme, threads=threads)
    assert container == expected, f"-p {preset} extreme={extreme} threads={threads}: differs from narvo c"
    assert narvo.decompress(container, threads=threads) == data
    head = narvo.info(container)
    assert (head.preset, head.extreme) == (preset, extreme), f"header holds {head}"


def test_thread_counts_give_one_container():
    data = make_table(2 << 20, seed=3)
    made = {t: narvo.compress(data, threads=t) for t in (2, 3, 8)}
    assert made[2] == made[3] == made[8], "containers differ by thread count"


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview, lambda b: array.array("B", b),
                                  lambda b: memoryview(bytearray(b))[0:]], ids=["bytes", "bytearray",
                                                                              "memoryview", "array", "slice"])
def test_bytes_like_inputs(wrap):
    data = SAMPLES["quotes"]
    container = narvo.compress(wrap(data))
    assert container == narvo.compress(data)
    assert narvo.decompress(wrap(container)) == data
    assert narvo.info(wrap(container)).original_size == len(data)


def test_non_contiguous_buffer_refused():
    view = memoryview(b"a,b\n1,2\n" * 4)[::2]
    with pytest.raises((BufferError, TypeError)):
        narvo.compress(view)


@pytest.mark.parametrize("kwargs,error", [
    ({"preset": 10}, ValueError), ({"preset": -1}, ValueError), ({"preset": 6.0}, TypeError),
    ({"preset": True}, TypeError), ({"threads": -1}, ValueError), ({"threads": 16385}, ValueError),
    ({"threads": "2"}, TypeError), ({"extreme": "yes"}, TypeError),
])
def test_bad_options(kwargs, error):
    with pytest.raises(error) as caught:
        narvo.compress(b"a\n", **kwargs)
    assert not isinstance(caught.value, narvo.NarvoError), f"{kwargs}: {caught.value!r}"


@pytest.mark.parametrize("data,code,text", [
    (MIXED, narvo.CODE_CSV, MIXED_TEXT),
    (QUOTED_NL, narvo.CODE_CSV, QUOTED_NL_TEXT),
    (narvo.compress(b"a,b\n"), narvo.CODE_IS_CONTAINER, "already a narvo container (use d to decompress)"),
], ids=["mixed", "quoted-newline", "container"])
def test_compress_refusals_match_program(data, code, text, run_narvo, tmp_path):
    path = tmp_path / "in.csv"
    path.write_bytes(data)
    assert program_error(run_narvo, "c", str(path)) == text
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.compress(data)
    e = caught.value
    assert (e.message, e.code, e.filename, str(e)) == (text, code, None, text)
    assert isinstance(e, ValueError)


@pytest.mark.parametrize("kind,message,code", [
    (narvo.NarvoError, "xz stream corrupt or truncated", narvo.CODE_CORRUPT),
    (narvo.NarvoMemoryError, "out of memory", narvo.CODE_MEMORY),
])
def test_error_pickles_with_its_fields(kind, message, code):
    e = kind(message, code, "part.narvo")
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), back.message, back.code, back.filename, str(back)) == (
        kind, e.message, e.code, "part.narvo", f"part.narvo: {message}")
    assert type(e.with_filename("other")) is kind


# Runs each call once the process may map only a little more memory than it
# has: the library's allocation of the 64 MiB table's copies fails. Prints
# per call: name, then the class of the exception, its code, message and
# file.
_OUT_OF_MEMORY = """
import io, resource, sys
import narvo

table = b"abc,def,ghi\\n" * ((64 << 20) // 12)
container = narvo.compress(table, preset=0)
with open("c.narvo", "wb") as f:
    f.write(container)
reader = narvo.open("c.narvo")
writer = narvo.open("w.narvo", "wb")
writer.write(table)
calls = {
    "compress": lambda: narvo.compress(table, preset=0), "check": lambda: narvo.check(table),
    "colt1_encode": lambda: narvo.colt1_encode(table), "decompress": lambda: narvo.decompress(container),
    "read": reader.read, "close": writer.close,
}
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (16 << 20), resource.RLIM_INFINITY))
for name, call in calls.items():
    try:
        call()
        print(name, "no error")
    except MemoryError as e:
        print(name, type(e).__name__, getattr(e, "code", None), getattr(e, "message", None),
              getattr(e, "filename", None))
"""


def test_out_of_memory_is_a_memory_error(tmp_path):
    done = subprocess.run([sys.executable, "-c", _OUT_OF_MEMORY], cwd=tmp_path, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    got = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    library = "NarvoMemoryError 1 out of memory"
    expected = {"compress": f"{library} None", "check": f"{library} None", "colt1_encode": f"{library} None",
                "close": f"{library} w.narvo"}
    assert {name: got.get(name) for name in expected} == expected
    # Decompressing may fail in the library or in making the bytes object
    # (a plain MemoryError): either is a MemoryError, the library's with
    # its code and the file's name.
    assert got["decompress"] in (f"{library} None", "MemoryError None None None"), got["decompress"]
    assert got["read"] in (f"{library} c.narvo", "MemoryError None None None"), got["read"]
    assert sorted(os.listdir(tmp_path)) == ["c.narvo"], "the failed writer left a file"
    assert issubclass(narvo.NarvoMemoryError, MemoryError) and not issubclass(narvo.NarvoMemoryError, ValueError)


def test_info_matches_program(run_narvo, tmp_path):
    data = make_table(200_000, seed=5)
    container = narvo.compress(data, preset=9, extreme=True)
    path = tmp_path / "t.narvo"
    path.write_bytes(container)
    expected = narvo.Info(len(data), len(narvo.colt1_encode(data)), 9, True, len(container))
    done = run_narvo(["info", "t.narvo"], tmp_path)
    line = (f"t.narvo: NARVO v1, original {expected.original_size} bytes, transposed {expected.transposed_size} "
            f"bytes, xz preset 9e, container {expected.container_size} bytes\n")
    assert done.stdout.decode() == line
    with open(path, "rb") as f:
        from_file = narvo.info(f)
    for how, got in [("bytes", narvo.info(container)), ("str path", narvo.info(str(path))),
                     ("Path", narvo.info(path)), ("file object", from_file)]:
        assert got == expected, f"info from {how}: {got}"


def test_info_refuses_a_foreign_header(run_narvo, tmp_path):
    path = tmp_path / "x.narvo"
    path.write_bytes(b"NARVO002" + bytes(30))
    text = program_error(run_narvo, "d", str(path))
    assert text == "not an NARVO file (bad magic/header)"
    for arg, name in [(path.read_bytes(), None), (str(path), str(path)), (b"NARVO", None)]:
        with pytest.raises(narvo.NarvoError) as caught:
            narvo.info(arg)
        assert (caught.value.message, caught.value.filename) == (text, name)


@pytest.mark.parametrize("data,text", [(MIXED, MIXED_TEXT), (QUOTED_NL, QUOTED_NL_TEXT)],
                         ids=["mixed", "quoted-newline"])
def test_check_matches_program_test(data, text, run_narvo, tmp_path):
    (tmp_path / "bad.csv").write_bytes(data)
    (tmp_path / "good.csv").write_bytes(SAMPLES["crlf"])
    done = run_narvo(["test", "good.csv", "bad.csv"], tmp_path)
    assert done.stdout.decode() == f"OK   good.csv ({len(SAMPLES['crlf'])} bytes)\nFAIL bad.csv: {text}\n"
    assert narvo.check(SAMPLES["crlf"]) is True
    assert narvo.check(tmp_path / "good.csv") is True
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.check(str(tmp_path / "bad.csv"))
    assert (caught.value.message, caught.value.filename) == (text, str(tmp_path / "bad.csv"))
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.check(bytearray(data))
    assert (caught.value.message, caught.value.filename) == (text, None)


def test_colt1_matches_program(run_narvo, tmp_path):
    data = make_table(300_000, seed=9, crlf=True)
    (tmp_path / "t.csv").write_bytes(data)
    assert run_narvo(["raw-enc", "t.csv", "t.colt"], tmp_path).returncode == 0
    colt = (tmp_path / "t.colt").read_bytes()
    assert narvo.colt1_encode(data) == colt
    assert narvo.colt1_decode(colt) == data
    assert narvo.colt1_decode(colt, threads=3) == data
    (tmp_path / "bad.colt").write_bytes(colt + b"x")
    text = program_error(run_narvo, "raw-dec", str(tmp_path / "bad.colt"))
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.colt1_decode(colt + b"x")
    assert caught.value.message == text and text.startswith("COLT1: "), text


def test_help_reads_like_a_module():
    text = io.StringIO()
    import pydoc
    text.write(pydoc.render_doc(narvo, renderer=pydoc.plaintext))
    doc = text.getvalue()
    for name in ("compress(data, preset=6, extreme=False, threads=1)", "decompress(data, threads=1)",
                 "class NarvoError", "class NarvoFile", "info(file_or_bytes)", "check(data_or_path)"):
        assert name in doc, f"help(narvo) lacks {name!r}"
    for name in narvo.__all__:
        obj = getattr(narvo, name)
        if callable(obj):
            assert obj.__doc__ and len(obj.__doc__) > 20, f"{name} has no docstring"


def _stream_claiming(uncompressed):
    """An .xz stream whose intact index names one block of `uncompressed`
    bytes that is not there."""
    import struct
    import zlib

    def vli(v):
        out = b""
        while v >= 0x80:
            out += bytes([v & 0x7F | 0x80])
            v >>= 7
        return out + bytes([v])
    flags = b"\x00\x04"
    head = b"\xfd7zXZ\x00" + flags + struct.pack("<I", zlib.crc32(flags))
    index = b"\x00" + vli(1) + vli(20) + vli(uncompressed)
    index += b"\x00" * (-len(index) % 4)
    index += struct.pack("<I", zlib.crc32(index))
    back = struct.pack("<I", len(index) // 4 - 1) + flags
    return head + b"\x01" * 20 + index + struct.pack("<I", zlib.crc32(back)) + back + b"YZ"


def test_out_of_memory_is_a_memory_error():
    """A container whose header and index agree on a text of 2^40 bytes: no
    memory holds it, and the refusal is a MemoryError carrying the code, not
    a NarvoError (a ValueError)."""
    import struct
    data = b"NARVO001" + struct.pack("<QQ", 10, 1 << 40) + b"\x06\x00" + _stream_claiming(1 << 40)
    for call in (narvo.decompress, lambda d: narvo.decompress(d, threads=2)):
        with pytest.raises(MemoryError) as caught:
            call(data)
        e = caught.value
        assert isinstance(e, narvo.NarvoMemoryError) and not isinstance(e, ValueError)
        assert (e.message, e.code, str(e)) == ("out of memory", narvo.CODE_MEMORY, "out of memory")
    back = pickle.loads(pickle.dumps(e))
    assert (type(back), back.code) == (narvo.NarvoMemoryError, narvo.CODE_MEMORY)


@pytest.mark.parametrize("original", [31, 1 << 20, 1 << 45])
def test_decompress_refuses_a_false_original_size_as_the_program(original, run_narvo, tmp_path):
    """The size the header claims is not allocated before it is checked:
    d's message for any claim, however large."""
    import struct
    good = narvo.compress(b"id,name\n1,ann\n2,bob\n")
    data = good[:8] + struct.pack("<Q", original) + good[16:]
    with pytest.raises(narvo.NarvoError) as caught:
        narvo.decompress(data)
    assert caught.value.message == f"output size mismatch (header says {original}, got 20)"
    path = tmp_path / "false.narvo"
    path.write_bytes(data)
    assert caught.value.message == program_error(run_narvo, "d", str(path))


def _members(*tables):
    return b"".join(narvo.compress(t) for t in tables)


def _flip(data, at):
    return data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]


def test_decompress_joins_members_as_the_program(run_narvo, tmp_path):
    """A file of members (containers back to back, as `cat` joins them)
    decompresses to the joined table, as `d` and lzma.decompress of
    concatenated streams give it, on any thread count and from any
    bytes-like object."""
    pieces = [b"id,name\n1,ann\n", b"2,bob\n3,cy\n", b"", b"4,dee\n", BIG[:400_000]]
    pieces[-1] = pieces[-1][:pieces[-1].rindex(b"\n") + 1]
    data = _members(*pieces)
    want = b"".join(pieces)
    (tmp_path / "m.narvo").write_bytes(data)
    done = run_narvo(["d", "m.narvo", "m.csv"], tmp_path)
    assert done.returncode == 0 and (tmp_path / "m.csv").read_bytes() == want, done.stderr
    for threads in (1, 2, 0):
        assert narvo.decompress(data, threads=threads) == want, f"threads={threads}"
    assert narvo.decompress(bytearray(data)) == want
    assert narvo.decompress(memoryview(data)) == want


def test_decompress_refuses_a_damaged_member_as_the_program(run_narvo, tmp_path):
    """A damaged member fails the call with d's code and message, whichever
    member it is and however it is damaged."""
    first, second = narvo.compress(b"id,name\n1,ann\n"), narvo.compress(b"2,bob\n")
    header = narvo.HEADER_SIZE
    cases = {
        "data of the second flipped": (_flip(first + second, len(first) + header + 20), narvo.CODE_CORRUPT),
        "second cut short": (first + second[:-3], narvo.CODE_CORRUPT),
        "a byte after the last": (first + second + b"x", narvo.CODE_CORRUPT),
        "second's table size wrong": (_flip(first + second, len(first) + 8), narvo.CODE_ORIGINAL),
        "first's magic": (_flip(first + second, 0), narvo.CODE_HEADER),
    }
    for name, (data, code) in cases.items():
        path = tmp_path / "bad.narvo"
        path.write_bytes(data)
        with pytest.raises(narvo.NarvoError) as caught:
            narvo.decompress(data)
        assert caught.value.code == code, f"{name}: {caught.value!r}"
        assert caught.value.message == program_error(run_narvo, "d", str(path)), name


def test_codes_are_the_librarys():
    """Every code of the library's header is a CODE_* of the module, with
    the library's number and text: the program-error code of a stream's
    write after its finish, the caller's buffer and reader codes too."""
    from narvo import _narvo
    assert {name: getattr(narvo, "CODE_" + name) for name in _narvo.CODES} == _narvo.CODES
    assert (narvo.CODE_MEMORY, narvo.CODE_HEADER, narvo.CODE_CORRUPT) == (1, 7, 8)
    assert (narvo.CODE_BUFFER, narvo.CODE_READ, narvo.CODE_PROGRAM) == (13, 14, 15)
    assert len(set(_narvo.CODES.values())) == len(_narvo.CODES)
