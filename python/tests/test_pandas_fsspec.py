"""pandas on NarvoFile, and the "narvo" compression of fsspec."""

import lzma
import os
import subprocess
import sys
import textwrap

import pytest

import narvo
from conftest import make_table, program_error

pd = pytest.importorskip("pandas", reason="pandas is not installed")
fsspec = pytest.importorskip("fsspec", reason="fsspec is not installed")

TABLE = make_table(400_000, seed=31)
CRLF_TABLE = make_table(100_000, seed=32, crlf=True)


@pytest.mark.parametrize("data,threads", [(TABLE, 1), (TABLE, 0), (CRLF_TABLE, 2)], ids=["lf", "lf-threads", "crlf"])
def test_pandas_reads_the_table(data, threads, tmp_path):
    plain, packed = tmp_path / "t.csv", tmp_path / "t.narvo"
    plain.write_bytes(data)
    packed.write_bytes(narvo.compress(data))
    expected = pd.read_csv(plain)
    with narvo.open(packed, threads=threads) as f:
        got = pd.read_csv(f)
    pd.testing.assert_frame_equal(got, expected)
    with narvo.open(packed, "rt", encoding="utf-8") as f:
        pd.testing.assert_frame_equal(pd.read_csv(f), expected)


def test_pandas_writes_its_own_bytes(tmp_path, run_narvo):
    frame = pd.read_csv(pd.io.common.BytesIO(TABLE))
    frame.to_csv(tmp_path / "plain.csv", index=False)
    with narvo.open(tmp_path / "t.narvo", "wt", encoding="utf-8", newline="") as f:
        frame.to_csv(f, index=False)
    with narvo.open(tmp_path / "b.narvo", "wb") as f:
        frame.to_csv(f, index=False)
    for name in ("t", "b"):
        done = run_narvo(["d", f"{name}.narvo", f"{name}.csv"], tmp_path)
        assert done.returncode == 0, done.stderr
        assert (tmp_path / f"{name}.csv").read_bytes() == (tmp_path / "plain.csv").read_bytes(), name


@pytest.mark.parametrize("opener,unpack", [
    (lambda p: narvo.open(p, "wt", encoding="utf-8", newline=""), narvo.decompress),
    (lambda p: lzma.open(p, "wt", encoding="utf-8", newline=""), lzma.decompress),
], ids=["narvo", "lzma"])
def test_pandas_onto_an_unclosed_writer(opener, unpack, tmp_path):
    # pandas does not close a handle it was given: the writer is finished
    # when it is collected, at the end of the line.
    frame = pd.read_csv(pd.io.common.BytesIO(TABLE))
    frame.to_csv(opener(tmp_path / "t.out"), index=False)
    assert unpack((tmp_path / "t.out").read_bytes()) == frame.to_csv(index=False).encode()


def test_pandas_does_not_know_the_name(tmp_path, monkeypatch):
    # What the package's docstring and the README warn of: pandas knows its
    # own compressions only. The docstring's example does the job.
    frame = pd.read_csv(pd.io.common.BytesIO(TABLE))
    packed = tmp_path / "s.narvo"
    packed.write_bytes(narvo.compress(TABLE))
    with pytest.raises(UnicodeDecodeError):
        pd.read_csv(packed)
    frame.to_csv(tmp_path / "o.narvo", index=False)
    assert (tmp_path / "o.narvo").read_bytes() == frame.to_csv(index=False).encode(), "plain CSV"
    doc = narvo.__doc__
    example = doc[doc.index("instead:\n\n") + 10:doc.index("\n\n(a writer left open")]
    monkeypatch.chdir(tmp_path)
    scope = {"narvo": narvo, "pd": pd}
    exec(textwrap.dedent(example), scope)
    pd.testing.assert_frame_equal(scope["frame"], frame)
    assert narvo.decompress((tmp_path / "o.narvo").read_bytes()) == frame.to_csv(index=False).encode()


def test_fsspec_with_block_inside_an_except_block_writes(tmp_path):
    path = tmp_path / "t.narvo"
    try:
        raise KeyError("handled before the file was opened")
    except KeyError:
        with fsspec.open(str(path), "wb", compression="narvo") as f:
            f.write(TABLE)
    assert narvo.decompress(path.read_bytes()) == TABLE


def test_pandas_sees_the_refusal(tmp_path, run_narvo):
    path = tmp_path / "bad.narvo"
    path.write_bytes(narvo.compress(TABLE)[:-100])
    text = program_error(run_narvo, "d", str(path))
    with pytest.raises(narvo.NarvoError) as caught:
        pd.read_csv(narvo.open(path))
    assert str(caught.value) == f"{path}: {text}"


def test_registered_by_import():
    assert fsspec.compression.compr["narvo"] is narvo.narvo_file_factory
    assert fsspec.utils.infer_compression("x/part-0.narvo") == "narvo"
    assert narvo.register_fsspec() is True


@pytest.mark.parametrize("compression", ["infer", "narvo"])
@pytest.mark.parametrize("where", ["local", "memory"])
def test_fsspec_round_trip(compression, where, tmp_path, program_c):
    url = str(tmp_path / "t.narvo") if where == "local" else f"memory://{tmp_path.name}/t.narvo"
    with fsspec.open(url, "wb", compression=compression) as f:
        f.write(TABLE)
    with fsspec.open(url, "rb", compression=None) as f:
        assert f.read() == program_c(TABLE), f"{where}: not the container of narvo c"
    with fsspec.open(url, "rt", compression=compression, encoding="utf-8", newline="") as f:
        assert f.read() == TABLE.decode()
    with fsspec.open(url, "rb", compression=compression) as f:
        assert f.readline() == TABLE[:TABLE.index(b"\n") + 1] and f.read() == TABLE[TABLE.index(b"\n") + 1:]


def test_fsspec_refusal_names_the_file(tmp_path):
    path = tmp_path / "bad.narvo"
    path.write_bytes(b"NARVO001" + bytes(10))
    with fsspec.open(str(path), "rb", compression="infer") as f:
        with pytest.raises(narvo.NarvoError) as caught:
            f.read()
    assert str(caught.value) == f"{path}: not an NARVO file (bad magic/header)"


def test_fsspec_failed_write_leaves_no_file(tmp_path):
    path = tmp_path / "t.narvo"
    with pytest.raises(UnicodeEncodeError):
        with fsspec.open(str(path), "wt", compression="narvo", encoding="utf-8") as f:
            f.write("a,b\n1,2\n")
            f.write("3,\udcff\n")
    assert os.listdir(tmp_path) == []
    with pytest.raises(narvo.NarvoError):
        with fsspec.open(str(path), "wb", compression="narvo") as f:
            f.write(b"a,b\r\n1,2\n")
    assert os.listdir(tmp_path) == []


class _Stop(Exception):
    pass


def _stop(f):
    f.write(TABLE[:1000])
    raise _Stop()


def _bad_text(f):
    f.write("a,b\n1,2\n")
    f.write("3,\udcff\n")


def _mixed(f):
    f.write(b"a,b\r\n1,2\n")


OLD = make_table(30_000, seed=33)

# fsspec's "narvo" writes onto an existing local file: (mode, the with
# block's work, the exception it ends by or None, the table afterwards).
FSSPEC_ONTO_A_FILE = [
    ("wb", lambda f: f.write(TABLE), None, TABLE),
    ("wb", _stop, _Stop, OLD),
    ("wt", _bad_text, UnicodeEncodeError, OLD),
    ("wb", _mixed, narvo.NarvoError, OLD),
    ("ab", lambda f: f.write(TABLE), None, OLD + TABLE),
    ("ab", _stop, _Stop, OLD),
    ("ab", lambda f: f.write(CRLF_TABLE), narvo.NarvoError, OLD),
]


@pytest.mark.parametrize("mode,work,raised,table", FSSPEC_ONTO_A_FILE,
                         ids=["wb", "wb failed", "wt failed encoding", "wb refused", "ab", "ab failed",
                              "ab refused"])
def test_fsspec_keeps_the_old_file_until_the_new_one_is_whole(mode, work, raised, table, tmp_path):
    path = tmp_path / "t.narvo"
    path.write_bytes(narvo.compress(OLD))
    os.chmod(path, 0o640)
    before = path.read_bytes()
    kwargs = {"encoding": "ascii", "newline": ""} if "t" in mode else {}
    if raised is None:
        with fsspec.open(str(path), mode, compression="narvo", **kwargs) as f:
            work(f)
    else:
        with pytest.raises(raised):
            with fsspec.open(str(path), mode, compression="narvo", **kwargs) as f:
                with pytest.raises(ValueError):
                    f.fileno() if "b" in mode else f.buffer.fileno()  # opened by narvo: a path written at close
                work(f)
        assert path.read_bytes() == before
    with narvo.open(path) as f:
        assert f.read() == table
    assert os.stat(path).st_mode & 0o777 == 0o640
    assert os.listdir(tmp_path) == ["t.narvo"]


@pytest.mark.parametrize("opener", ["fsspec", "narvo.open"])
def test_close_inside_an_unrelated_except_block_writes(opener, tmp_path):
    path = tmp_path / "t.narvo"
    if opener == "fsspec":
        opened = fsspec.open(str(path), "wb", compression="narvo")
        f = opened.open()
    else:
        f = narvo.open(path, "wb")
    f.write(TABLE)
    try:
        raise KeyError("unrelated")
    except KeyError:
        f.close()  # as gzip and lzma do: the file is written
    assert narvo.decompress(path.read_bytes()) == TABLE


# Child: writes through fsspec onto the file, then waits to be killed.
KILLED_WRITER = """
import sys, fsspec, narvo
with fsspec.open(sys.argv[1], sys.argv[2], compression="narvo") as f:
    f.write(b"id,v\\n" + b"1,x\\n" * 200_000)
    print("written", flush=True)
    sys.stdin.readline()
"""


@pytest.mark.parametrize("mode", ["wb", "ab"])
def test_kill_9_during_a_write_through_fsspec_leaves_the_old_file(mode, tmp_path, run_narvo):
    path = tmp_path / "t.narvo"
    path.write_bytes(narvo.compress(OLD))
    before = path.read_bytes()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", KILLED_WRITER, str(path), mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env)
    assert child.stdout.readline() == b"written\n"
    child.kill()
    child.wait(timeout=60)
    assert path.read_bytes() == before
    r = run_narvo(["d", str(path), str(tmp_path / "back.csv")], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "back.csv").read_bytes() == OLD
    with narvo.open(path) as f:
        assert f.read() == OLD


def test_module_imports_without_the_optional_packages():
    # The optional packages made unimportable in a fresh interpreter.
    code = ("import sys\n"
            "for m in ('fsspec', 'pandas', 'dask', 'distributed'): sys.modules[m] = None\n"
            "import narvo, narvo.dask\n"
            "assert narvo.register_fsspec() is False\n"
            "assert narvo.decompress(narvo.compress(b'a,b\\n')) == b'a,b\\n'\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
