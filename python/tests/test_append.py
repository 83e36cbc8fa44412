"""Appending ("ab") as every reader sees it: the old table, or the old table
followed by every appended row, whatever ends the appender; a FIFO that
loses nothing; appenders that take turns, a missing file too."""

import io
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import narvo
from conftest import BASE_ENV, make_table

OLD = make_table(50_000, seed=5)
NEW = make_table(400_000, seed=6)
MEMBER = 16_000


def _env():
    env = dict(BASE_ENV)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return env


def _old_file(path):
    with narvo.open(path, "wb", member_size=MEMBER, preset=0) as f:
        f.write(OLD)
    return path.read_bytes()


def what_readers_see(path, run_narvo, tmp_path):
    """The table each reader gives for `path` (None when it refuses): d,
    narvo.open, narvo.dask.read_csv (its rows as CSV), and info's line."""
    seen = {}
    out = tmp_path / "d.csv"
    if out.exists():
        out.unlink()
    r = run_narvo(["d", str(path), str(out)], tmp_path)
    seen["d"] = out.read_bytes() if r.returncode == 0 else None
    try:
        with narvo.open(path) as f:
            seen["narvo.open"] = f.read()
    except narvo.NarvoError:
        seen["narvo.open"] = None
    pytest.importorskip("dask.dataframe", reason="dask.dataframe is not installed")
    import narvo.dask as dask
    try:
        frame = dask.read_csv(str(path), dtype=str, keep_default_na=False).compute(scheduler="sync")
        seen["dask"] = frame.to_csv(index=False).encode()
    except narvo.NarvoError:
        seen["dask"] = None
    info = run_narvo(["info", str(path)], tmp_path)
    seen["info"] = info.stdout if info.returncode == 0 else None
    return seen


def _as_pandas(table):
    """The table as narvo.dask.read_csv's frame gives it back, as CSV."""
    import pandas as pd
    return pd.read_csv(io.BytesIO(table), dtype=str, keep_default_na=False).to_csv(index=False).encode()


# Child: appends NEW in pieces, saying after each write how far it got.
APPENDER = """
import sys, narvo
with narvo.open(sys.argv[1], "ab", member_size=%d, preset=0) as f:
    data = open(sys.argv[2], "rb").read()
    for at in range(0, len(data), 20_000):
        f.write(data[at:at + 20_000])
        print(at, flush=True)
        sys.stdin.readline()
print("closed", flush=True)
""" % MEMBER


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
@pytest.mark.parametrize("after", [1, 5, 12, "closed"])
def test_an_interrupted_append_is_whole_or_absent(sig, after, tmp_path, run_narvo):
    path = tmp_path / "t.narvo"
    before = _old_file(path)
    (tmp_path / "new.csv").write_bytes(NEW)
    child = subprocess.Popen([sys.executable, "-c", APPENDER, str(path), str(tmp_path / "new.csv")],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=_env())
    lines = 0
    while True:
        line = child.stdout.readline()
        assert line, "the appender ended early"
        if line.strip() == "closed":
            break
        lines += 1
        if lines == after:
            break
        child.stdin.write("\n")
        child.stdin.flush()
    if after != "closed":
        assert narvo.members(path)[-1].offset < len(before), "nothing new is visible before close()"
    child.send_signal(sig)
    child.wait(timeout=60)
    old_table, whole = _as_pandas(OLD), _as_pandas(OLD + NEW)
    seen = what_readers_see(path, run_narvo, tmp_path)
    if after == "closed":
        assert seen["d"] == OLD + NEW and seen["narvo.open"] == OLD + NEW and seen["dask"] == whole
    else:
        assert path.read_bytes() == before, "the old file is as it was"
        assert seen["d"] == OLD and seen["narvo.open"] == OLD and seen["dask"] == old_table
    assert seen["info"] is not None
    assert sorted(os.listdir(tmp_path)) == ["d.csv", "new.csv", "t.narvo"], "nothing left behind"
    with narvo.open(path, "ab") as f:  # and a further append goes on from there
        f.write(b"9,more\n")
    with narvo.open(path) as f:
        assert f.read() == (OLD + NEW if after == "closed" else OLD) + b"9,more\n"


def test_a_fifo_gets_every_byte(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    big = make_table(3_000_000, seed=7)
    with narvo.open(fifo, "ab", member_size=MEMBER) as f:
        f.write(big)
    reader.join(timeout=60)
    assert not reader.is_alive()
    assert len(got[0]) > 4 * 65536, "far more than a pipe's buffer"
    with narvo.open(_write(tmp_path / "x", got[0])) as f:
        assert f.read() == big, "the reader got the whole table"


def _write(path, data):
    path.write_bytes(data)
    return path


def test_a_fifo_waits_for_its_reader(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    opened = threading.Event()

    def append():
        with narvo.open(fifo, "ab") as f:
            opened.set()
            f.write(OLD)

    writer = threading.Thread(target=append, daemon=True)
    writer.start()
    time.sleep(0.3)
    assert not opened.is_set(), "opened without a reader: its bytes would have nowhere to go"
    with open(fifo, "rb") as r:
        data = r.read()
    writer.join(timeout=60)
    assert narvo.decompress(data) == OLD


def test_two_appenders_on_a_missing_file_both_succeed(tmp_path):
    path = tmp_path / "t.narvo"
    first = narvo.open(path, "ab", preset=0)
    second = narvo.open(path, "ab", preset=0)
    first.write(OLD)
    second.write(NEW)
    first.close()
    second.close()  # the name appeared meanwhile: these rows follow the first's
    with narvo.open(path) as f:
        assert f.read() == OLD + NEW
    assert os.listdir(tmp_path) == ["t.narvo"]


def test_appenders_take_turns(tmp_path):
    path = tmp_path / "t.narvo"
    _old_file(path)
    results = []

    def append(table):
        try:
            with narvo.open(path, "ab", member_size=MEMBER, preset=0) as f:
                for at in range(0, len(table), 10_000):
                    f.write(table[at:at + 10_000])
            results.append(None)
        except Exception as e:  # noqa: BLE001 - reported below
            results.append(e)

    rows = [make_table(30_000 * i, seed=40 + i) for i in (1, 2, 3, 4)]
    threads = [threading.Thread(target=append, args=(t,)) for t in rows]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert results == [None] * 4
    with narvo.open(path) as f:
        table = f.read()
    assert table.startswith(OLD) and len(table) == len(OLD) + sum(map(len, rows))
    rest = table[len(OLD):]
    for _ in rows:  # each append whole, one after the other
        match = [t for t in rows if rest.startswith(t)]
        assert match, "an append was interleaved with another"
        rest = rest[len(match[0]):]


# Names that the file layer writes into in place: (how the name is made, the
# path given to "ab", the file whose bytes change).
IN_PLACE = [
    ("a symbolic link", lambda d: os.symlink(d / "t.narvo", d / "link") or (d / "link")),
    ("a file in a folder that takes no new file", lambda d: os.chmod(d, 0o555) or (d / "t.narvo")),
]


@pytest.mark.parametrize("name,given", IN_PLACE, ids=[c[0] for c in IN_PLACE])
def test_names_written_in_place_get_the_whole_new_file(name, given, tmp_path):
    folder = tmp_path / "w"
    folder.mkdir()
    before = _old_file(folder / "t.narvo")
    path = given(folder)
    try:
        with pytest.raises(RuntimeError):
            with narvo.open(path, "ab", member_size=MEMBER) as f:
                f.write(NEW)
                raise RuntimeError("stop")
        assert (folder / "t.narvo").read_bytes() == before, name
        with narvo.open(path, "ab", member_size=MEMBER) as f:
            f.write(NEW)
    finally:
        os.chmod(folder, 0o755)
    with narvo.open(folder / "t.narvo") as f:
        assert f.read() == OLD + NEW, name
    if os.path.islink(path):
        assert os.readlink(path) == str(folder / "t.narvo"), "the link is kept"


# Child: appends to the file, which the test holds locked as an appender does.
WAITER = """
import sys, narvo
print("waiting", flush=True)
with narvo.open(sys.argv[1], "ab") as f:
    f.write(b"9,more\\n")
"""


def test_ctrl_c_ends_the_wait_for_another_appender(tmp_path):
    import fcntl
    path = tmp_path / "t.narvo"
    before = _old_file(path)
    with open(path, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        child = subprocess.Popen([sys.executable, "-c", WAITER, str(path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, env=_env())
        assert child.stdout.readline() == b"waiting\n"
        time.sleep(0.5)
        assert child.poll() is None, "the appender waits for the lock"
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=30)
    assert child.returncode != 0 and b"KeyboardInterrupt" in err, err
    assert path.read_bytes() == before
