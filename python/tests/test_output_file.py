"""Files written from Python carry the guarantees of the program's outputs:
narvo.open(path, "wb"/"xb") and the fsspec path go through the program's
file layer (_narvo.OutputFile). Each case is a function that sets up a
folder, writes, and checks what is on disk; cases that need another user
run as root, with the other user's side in a child that gives up root."""

import atexit
import errno
import os
import pathlib
import signal
import stat
import subprocess
import shutil
import sys
import tempfile
import threading

import pytest

import narvo
from narvo import _narvo

TABLE = b"id,name\n1,ann\n2,bob\n"
CONTAINER = narvo.compress(TABLE)
NOBODY = 65534
ROOT = os.geteuid() == 0


def write_table(path, mode="wb"):
    with narvo.open(path, mode) as f:
        f.write(TABLE)


def _drop():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def _nobody_imports(env):
    """Whether the user nobody imports narvo with `env`; the error if not."""
    r = subprocess.run([sys.executable, "-c", "import narvo"], preexec_fn=_drop, capture_output=True, text=True,
                       env=env, cwd="/", timeout=120)
    return r.returncode == 0, r.stderr.strip()


_NOBODY_ENV = []


def _nobody_env():
    """The environment in which the user nobody imports this build's module:
    the tests' own, or, where nobody cannot reach the module there (a
    checkout in a folder only its owner may enter, such as a clone in a
    `mktemp -d` folder), one whose PYTHONPATH is a copy of the package in a
    world-readable folder of its own, with the libnarvo it loads, if any
    (LD_LIBRARY_PATH); the copy is removed when the tests end."""
    if _NOBODY_ENV:
        return _NOBODY_ENV[0]
    env = dict(os.environ)
    ok, _ = _nobody_imports(env)
    if not ok:
        folder = tempfile.mkdtemp(prefix="narvo-module-")
        atexit.register(shutil.rmtree, folder, True)
        shutil.copytree(os.path.dirname(narvo.__file__), os.path.join(folder, "narvo"),
                        ignore=shutil.ignore_patterns("__pycache__"))
        with open("/proc/self/maps") as maps:
            libraries = {line.split(None, 5)[5].strip() for line in maps if len(line.split(None, 5)) == 6}
        for lib in sorted(libraries):
            if os.path.basename(lib).startswith("libnarvo.so"):
                shutil.copy2(lib, folder)
                env["LD_LIBRARY_PATH"] = folder
        for root, dirs, files in os.walk(folder):
            os.chmod(root, 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o755 if ".so" in name else 0o644)
        env["PYTHONPATH"] = folder
        ok, err = _nobody_imports(env)
        assert ok, "the user nobody cannot import a copy of this build's module either: " + err
    _NOBODY_ENV.append(env)
    return env


def as_nobody(code):
    """Runs the Python `code` as the user nobody on this build's module (see
    _nobody_env); returns its CompletedProcess."""
    return subprocess.run([sys.executable, "-c", code], preexec_fn=_drop, capture_output=True, text=True,
                          env=_nobody_env(), cwd="/", timeout=120)


def own(path, uid=NOBODY, gid=NOBODY):
    os.chown(path, uid, gid, follow_symlinks=False)


# -- the cases ---------------------------------------------------------------

def link_followed_by_the_kernel(d):
    """A link is opened by the kernel and its end written into: the same
    inode and owner, the link kept, nothing resolved by the module."""
    os.mkdir(d / "sub")
    target = d / "sub" / "t.narvo"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    os.symlink("sub/t.narvo", d / "link")
    before = os.stat(target)
    write_table(d / "link")
    after = os.stat(target)
    assert os.path.islink(d / "link")
    assert (after.st_ino, after.st_mode) == (before.st_ino, before.st_mode)
    assert narvo.decompress(target.read_bytes()) == TABLE
    assert sorted(os.listdir(d / "sub")) == ["t.narvo"]


def dangling_link_creates_nothing(d):
    """A dangling link is not followed to create its target."""
    os.symlink("missing.narvo", d / "link")
    with pytest.raises(FileNotFoundError) as e:
        narvo.open(d / "link", "wb")
    assert str(d / "link") in str(e.value) and "for writing" in str(e.value)
    assert sorted(os.listdir(d)) == ["link"]


def existing_name_refused_at_open_with_xb(d):
    """"xb" refuses any existing name when opened, before any work, as
    open(name, "x") does (the program's message speaks of its -f); the file
    is untouched."""
    (d / "x.narvo").write_bytes(b"keep")
    with pytest.raises(FileExistsError) as e:
        narvo.open(d / "x.narvo", "xb")
    assert e.value.errno == errno.EEXIST
    assert e.value.strerror == os.strerror(errno.EEXIST) and e.value.filename == str(d / "x.narvo")
    assert "-f" not in str(e.value)
    assert (d / "x.narvo").read_bytes() == b"keep"


def missing_folder_refused_at_open(d):
    with pytest.raises(FileNotFoundError) as e:
        narvo.open(d / "no" / "x.narvo", "wb")
    assert e.value.strerror == f"cannot open {d / 'no' / 'x.narvo'} for writing: {os.strerror(errno.ENOENT)}"


def bytes_path_with_a_folder(d):
    """A bytes path with a folder is used as given."""
    os.mkdir(d / "sub")
    os.chdir(d)
    write_table(b"sub/x.narvo")
    assert narvo.decompress((d / "sub" / "x.narvo").read_bytes()) == TABLE
    assert sorted(os.listdir(d / "sub")) == ["x.narvo"]


def fifo_written_as_opened(d):
    """A FIFO stays a FIFO and its reader gets the container."""
    fifo = d / "pipe"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()))
    reader.start()
    write_table(fifo)
    reader.join(30)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert got == [CONTAINER]


def stdout_redirected_written_where_it_stands(d):
    """/dev/stdout redirected to a file is written at its place, between what
    the shell writes before and after; the file is the same file."""
    out = d / "out.txt"
    code = ("import narvo\nwith narvo.open('/dev/stdout', 'wb') as f:\n    f.write(%r)\n" % TABLE)
    script = f"{{ echo header; {sys.executable} -c \"$CODE\"; echo footer; }} > out.txt"
    r = subprocess.run(["sh", "-c", script], cwd=d, env=dict(os.environ, CODE=code), capture_output=True)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == b"header\n" + CONTAINER + b"footer\n"


def stdout_pipe_written_as_it_comes(d):
    """With standard output a pipe, the container comes through it."""
    code = ("import narvo\nwith narvo.open('/dev/stdout', 'wb') as f:\n    f.write(%r)\n" % TABLE)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True)
    assert (r.returncode, r.stdout) == (0, CONTAINER), r.stderr


def device_stays_a_device(d):
    """A device is written as opened, never replaced: a null device of the
    test's own (so that a fault replaces nothing of the system's)."""
    null = d / "null"
    os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    before = os.stat(null)
    write_table(null)
    after = os.stat(null)
    assert stat.S_ISCHR(after.st_mode) and after.st_ino == before.st_ino


def replaced_file_keeps_mode(d):
    """"wb" replaces an existing file whole, with its permission bits."""
    p = d / "x.narvo"
    p.write_bytes(b"old")
    os.chmod(p, 0o640)
    write_table(p)
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o640
    assert narvo.decompress(p.read_bytes()) == TABLE


def failed_block_leaves_the_old_file(d):
    p = d / "x.narvo"
    p.write_bytes(b"old")
    with pytest.raises(KeyError):
        with narvo.open(p, "wb") as f:
            f.write(TABLE)
            raise KeyError("stop")
    assert p.read_bytes() == b"old" and sorted(os.listdir(d)) == ["x.narvo"]


def sigkill_leaves_nothing(d):
    """SIGKILL while the output is written leaves nothing (an unnamed file)."""
    code = ("import os, signal, narvo\n"
            "f = narvo._narvo.OutputFile('x.narvo', True)\n"
            "f.write(b'partial')\n"
            "os.kill(os.getpid(), signal.SIGKILL)\n")
    r = subprocess.run([sys.executable, "-c", code], cwd=d, capture_output=True)
    assert r.returncode == -signal.SIGKILL
    assert os.listdir(d) == []


def write_takes_any_layout(d):
    """OutputFile.write takes a bytes-like object of any layout."""
    f = _narvo.OutputFile(str(d / "raw"), True)
    data = bytes(range(40))
    assert f.write(memoryview(data)[::2]) == 20
    assert f.write(bytearray(b"end")) == 3
    f.finish()
    assert (d / "raw").read_bytes() == data[::2] + b"end"
    with pytest.raises(ValueError):
        f.write(b"more")


def abandon_keeps_the_old_file(d):
    (d / "raw").write_bytes(b"old")
    f = _narvo.OutputFile(os.fsencode(d / "raw"), False)
    f.write(b"new")
    f.abandon()
    assert (d / "raw").read_bytes() == b"old" and os.listdir(d) == ["raw"]


def fsspec_keeps_mode(d):
    """A local file written through fsspec keeps its mode (0600 stays 0600)."""
    fsspec = pytest.importorskip("fsspec")
    p = d / "x.narvo"
    p.write_bytes(b"old")
    os.chmod(p, 0o600)
    with fsspec.open(str(p), "wb", compression="narvo") as f:
        f.write(TABLE)
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600
    assert narvo.decompress(p.read_bytes()) == TABLE


def root_keeps_another_users_owner(d):
    """Root replacing another user's 0640 file leaves it that user's."""
    p = d / "x.narvo"
    p.write_bytes(b"old")
    os.chmod(p, 0o640)
    own(p)
    write_table(p)
    st = os.stat(p)
    assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o640)


def setid_bits_never_copied(d):
    """A user's 6755 file replaced by root does not become a root-owned
    6755 file: the set-user-ID and set-group-ID bits are dropped, the owner
    kept."""
    p = d / "x.narvo"
    p.write_bytes(b"old")
    own(p)
    os.chmod(p, 0o6755)
    write_table(p)
    st = os.stat(p)
    assert st.st_mode & 0o6000 == 0 and st.st_uid == NOBODY


def planted_link_in_sticky_folder(d):
    """Root writing through a link another user planted in a sticky folder:
    the kernel decides (fs.protected_symlinks); either refused or written
    into, a root-owned file elsewhere is never replaced by a new inode."""
    shared = d / "shared"
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    victim = d / "victim"
    victim.write_bytes(b"secret")
    os.chmod(victim, 0o600)
    before = os.stat(victim)
    os.symlink(victim, shared / "x.narvo")
    own(shared / "x.narvo")
    try:
        write_table(shared / "x.narvo")
    except PermissionError:
        assert victim.read_bytes() == b"secret"
    after = os.stat(victim)
    assert (after.st_ino, after.st_uid, stat.S_IMODE(after.st_mode)) == (before.st_ino, 0, 0o600)
    assert sorted(os.listdir(shared)) == ["x.narvo"]


def writable_file_in_closed_folder(d):
    """A file the user may write in a folder they may not write is written
    into (as the program's -f does); a new name there is refused at open."""
    closed = d / "closed"
    os.mkdir(closed)
    (closed / "x.narvo").write_bytes(b"old")
    os.chmod(closed / "x.narvo", 0o666)
    os.chmod(closed, 0o755)
    os.chmod(d, 0o755)
    code = ("import narvo, sys\n"
            f"with narvo.open({str(closed / 'x.narvo')!r}, 'wb') as f: f.write({TABLE!r})\n"
            "try:\n"
            f"    narvo.open({str(closed / 'new')!r}, 'wb')\n"
            "except PermissionError as e: print(e.strerror)\n")
    r = as_nobody(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"cannot open {closed / 'new'} for writing: {os.strerror(errno.EACCES)}\n"
    assert narvo.decompress((closed / "x.narvo").read_bytes()) == TABLE
    assert sorted(os.listdir(closed)) == ["x.narvo"]


def sticky_folder_other_users_file(d):
    """Another user's writable file in a sticky folder, to be narrowed from
    nothing: written into (it may not be renamed over), its owner kept."""
    sticky = d / "sticky"
    os.mkdir(sticky)
    os.chmod(sticky, 0o1777)
    os.chmod(d, 0o755)
    p = sticky / "x.narvo"
    p.write_bytes(b"old")
    os.chmod(p, 0o666)
    inode = os.stat(p).st_ino
    r = as_nobody(f"import narvo\nwith narvo.open({str(p)!r}, 'wb') as f: f.write({TABLE!r})\n")
    assert r.returncode == 0, r.stderr
    st = os.stat(p)
    assert (st.st_ino, st.st_uid) == (inode, 0)
    assert narvo.decompress(p.read_bytes()) == TABLE


CASES = [
    (link_followed_by_the_kernel, False),
    (dangling_link_creates_nothing, False),
    (existing_name_refused_at_open_with_xb, False),
    (missing_folder_refused_at_open, False),
    (bytes_path_with_a_folder, False),
    (fifo_written_as_opened, False),
    (stdout_redirected_written_where_it_stands, False),
    (stdout_pipe_written_as_it_comes, False),
    (device_stays_a_device, True),
    (replaced_file_keeps_mode, False),
    (failed_block_leaves_the_old_file, False),
    (sigkill_leaves_nothing, False),
    (write_takes_any_layout, False),
    (abandon_keeps_the_old_file, False),
    (fsspec_keeps_mode, False),
    (root_keeps_another_users_owner, True),
    (setid_bits_never_copied, True),
    (planted_link_in_sticky_folder, True),
    (writable_file_in_closed_folder, True),
    (sticky_folder_other_users_file, True),
]


@pytest.mark.parametrize("case, needs_root", CASES, ids=[c.__name__ for c, _ in CASES])
def test_output_file(case, needs_root, tmp_path, monkeypatch):
    if needs_root and not ROOT:
        pytest.skip("needs root (another user's files, or a device node)")
    # A folder of its own that the other user can reach (pytest's own are
    # private to root).
    top = pathlib.Path(tempfile.mkdtemp(prefix="narvo-out-")) if needs_root else tmp_path
    try:
        os.chmod(top, 0o755)
        monkeypatch.chdir(top)
        d = top / "w"
        os.mkdir(d)
        case(d)
    finally:
        if needs_root:
            monkeypatch.chdir(tmp_path)
            shutil.rmtree(top)
