"""What the tests of the narvo module share: the narvo program of the same
build (NARVO_BIN, set by ctest), a generator of tables, and small samples."""

import io
import os
import random
import subprocess

import pytest

BASE_ENV = {k: v for k, v in os.environ.items() if not k.startswith("NARVO_")}

# Small tables of every shape the transpose takes.
SAMPLES = {
    "empty": b"",
    "one-row-no-nl": b"a,b,c",
    "header-only": b"col1,col2,col3\n",
    "crlf": b"name,age\r\nann,34\r\nbob,29\r\n",
    "ragged": b"a,b,c\n1,2\n3,4,5,6,7\n8\n",
    "quotes": b'id,note\n1,"hello, world"\n2,"say ""hi"""\n3,plain "quoted" text\n',
    "no-trailing-nl": b"x,y\n1,2\n3,4",
    "single-col": b"v\n1\n22\n333\n",
    "empty-fields": b"a,,c\n,,\n1,2,\n",
    "quoted-empty": b'a,b\n"",x\n',
}

# Tables the transpose refuses, with the program's reason.
MIXED = b"a,b\r\n1,2\n3,4\r\n"
MIXED_TEXT = "mixed line endings (some rows CRLF, some LF); the single crlf flag cannot represent them"
QUOTED_NL = b'a,b\n1,"two\nlines"\n'
QUOTED_NL_TEXT = ("field contains a raw newline (embedded newlines in quoted fields are not supported "
                  "by the COLT1 transpose)")


def make_table(nbytes, seed=1, crlf=False):
    """A deterministic table of about `nbytes` bytes (at least one row):
    ids, times, decimals, categories and quoted text with commas."""
    rng = random.Random(seed)
    end = "\r\n" if crlf else "\n"
    cities = ["Oslo", "Bergen", "Trondheim", "Tromsø", "Bodø", "Hamar"]
    words = ["late", "box", "door", "signed", "refund", "home", "called"]
    rows = ["id,when,city,amount,qty,note"]
    size = len(rows[0]) + len(end)
    i = 0
    while size < nbytes or i == 0:
        note = " ".join(rng.choice(words) for _ in range(rng.randrange(0, 6)))
        if rng.randrange(4) == 0:
            note = f'"{note}, {rng.choice(words)} ""x"""'
        row = (f"{1000 + i},2024-0{1 + i % 9}-1{i % 10}T0{i % 10}:{i % 60:02d},{rng.choice(cities)},"
               f"{rng.randrange(100000) / 100:.2f},{rng.randrange(1, 9)},{note}")
        rows.append(row)
        size += len(row.encode()) + len(end)
        i += 1
    return (end.join(rows) + end).encode()


@pytest.fixture(scope="session")
def narvo_bin():
    """The narvo program of this build."""
    path = os.environ.get("NARVO_BIN")
    if not path or not os.access(path, os.X_OK):
        pytest.fail("NARVO_BIN must name the narvo program of this build (ctest sets it)")
    return path


@pytest.fixture(scope="session")
def run_narvo(narvo_bin):
    """run_narvo(args, cwd, threads=None) -> CompletedProcess, with output
    captured and NARVO_THREADS set to `threads` when given."""

    def run(args, cwd, threads=None):
        env = dict(BASE_ENV)
        if threads is not None:
            env["NARVO_THREADS"] = str(threads)
        return subprocess.run([narvo_bin] + list(args), cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)

    return run


@pytest.fixture(scope="session")
def program_c(run_narvo, tmp_path_factory):
    """program_c(csv_bytes, preset=6, extreme=False, threads=1) -> the
    container `narvo c` writes for them."""
    folder = tmp_path_factory.mktemp("program_c")
    counter = iter(range(1 << 30))

    def c(data, preset=6, extreme=False, threads=1):
        n = next(counter)
        src, dst = folder / f"in{n}.csv", folder / f"out{n}.narvo"
        src.write_bytes(data)
        args = ["c", "-p", str(preset)] + (["-e"] if extreme else []) + [src.name, dst.name]
        done = run_narvo(args, folder, threads=threads)
        assert done.returncode == 0, f"narvo c failed: {done.stderr!r}"
        return dst.read_bytes()

    return c


def program_error(run_narvo, command, path):
    """The message of `narvo <command> <path> out` failing, after
    "narvo: <path>: "."""
    folder, name = os.path.split(path)
    done = run_narvo([command, name, name + ".out"], folder)
    assert done.returncode == 1, f"narvo {command} {name} did not fail: {done.stderr!r}"
    line = done.stderr.decode()
    prefix = f"narvo: {name}: "
    assert line.startswith(prefix) and line.endswith("\n"), f"unexpected diagnostic {line!r}"
    return line[len(prefix):-1]


# A skipped case is reported as a skipped run (ctest's SKIP_RETURN_CODE),
# and in CI (CI=true), which installs every dependency and runs as root, as
# a failure: a skip there would hide what the case is there to catch.
SKIPPED = 77


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    skipped = reporter.stats.get("skipped", []) if reporter is not None else []
    if not skipped or exitstatus != 0:
        return
    in_ci = os.environ.get("CI", "").lower() not in ("", "0", "false")
    session.exitstatus = 1 if in_ci else SKIPPED


class Unseekable(io.RawIOBase):
    """A file object over `data` that cannot seek (a pipe's)."""

    def __init__(self, data):
        self._data = io.BytesIO(data)

    def readable(self):
        return True

    def readinto(self, b):
        return self._data.readinto(b)
