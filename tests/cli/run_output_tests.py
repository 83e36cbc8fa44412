#!/usr/bin/env python3
"""Tests of what narvo leaves on disk: SIGKILL at many moments of every
command that writes (the output name holds nothing or the complete result,
with -f the old file or the complete new one, and the folder nothing else),
a file size limit with SIGXFSZ at its default action, an input given as its
own output, the input's mode and times carried over, and a folder that takes
no file.

Usage: run_output_tests.py PATH_TO_NARVO PATH_TO_GENCSV [WORD,...]

With WORDs (or NARVO_TEST_FILTER=WORD,...) only the cases whose names contain
one of them run, e.g. `kill_test,metadata`.
"""
import os
import pty
import resource
import shutil
import signal
import stat
import subprocess
import sys
import time

from process_support import (BASE_ENV, as_nobody, check, make_table, read, run_cases, run_narvo, runnable_by_nobody,
                             skip, write)

NARVO = os.path.abspath(sys.argv[1])
# What the cases that give up root run: the build's program, or a copy the
# unprivileged user can reach.
NARVO_FOR_NOBODY = runnable_by_nobody(NARVO)
GENCSV = os.path.abspath(sys.argv[2])
OLD = b"the old file\n"
ERASE = b"\x1b[K"  # what ends each frame of the meter


def run(args, cwd, threads=None, **kw):
    return run_narvo(NARVO, args, cwd, threads, **kw)


def gencsv(path, size, seed):
    return make_table(GENCSV, path, size, seed)


def inputs(d, size, seed):
    """A table, its container and its COLT1 text in `d`; returns the table."""
    csv = gencsv(os.path.join(d, "t.csv"), size, seed)
    run(["c", "-p", "0", "t.csv", "t.narvo"], d, threads="4")
    run(["raw-enc", "t.csv", "t.colt"], d)
    return csv


def jobs():
    """(name, arguments without -f, NARVO_THREADS) of every command that writes."""
    return [("c", ["c", "-p", "0", "t.csv", "out"], None), ("c threads", ["c", "-p", "0", "t.csv", "out"], "4"),
            ("d", ["d", "t.narvo", "out"], None), ("d threads", ["d", "t.narvo", "out"], "4"),
            ("raw-enc", ["raw-enc", "t.csv", "out"], None), ("raw-dec", ["raw-dec", "t.colt", "out"], None)]


def with_force(args):
    return args[:1] + ["-f"] + args[1:]


# The system calls at which the kill test stops narvo, each at its first,
# second, ... call until a run gets through: every step of making, filling,
# syncing and naming an output, and of writing into an existing one.
KILL_CALLS = ["openat", "write", "pwrite64", "fallocate", "ftruncate", "fchmod", "fsync", "linkat", "rename",
              "renameat2", "unlink"]


def killed_at(args, d, threads, call, n):
    """Runs narvo under strace, which sends it SIGKILL as it enters its n-th
    `call`; returns the status (-9 when the kill came)."""
    env = dict(BASE_ENV)
    # The leak check at exit needs to trace the process itself.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    if threads is not None:
        env["NARVO_THREADS"] = threads
    cmd = ["strace", "-f", "-qq", "-o", "/dev/null", "-e", f"trace={call}", "-e",
           f"inject={call}:signal=KILL:when={n}", NARVO] + args
    return subprocess.run(cmd, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=300).returncode


def kill_test(d):
    """SIGKILL at every call of every step that touches the output (not at
    moments in time, so the outcome does not depend on the machine's load):
    the output is absent (or the old file, with -f) or complete, and nothing
    else is left in the folder."""
    if shutil.which("strace") is None:
        skip("kill test", "strace is not installed (scripts/deps installs it)")
        return
    inputs(d, 2 << 20, 21)
    given = set(os.listdir(d))
    out = os.path.join(d, "out")
    outcomes = {"before": 0, "complete": 0}
    for name, args, threads in jobs():
        if os.path.exists(out):
            os.remove(out)
        r = run(args, d, threads=threads)
        check(r.returncode == 0, f"{name} for the kill test: {r.stderr!r}")
        full = read(out)
        os.remove(out)
        for force in (False, True):
            for call in KILL_CALLS:
                for n in range(1, 400):
                    if force:
                        write(out, OLD)
                    elif os.path.exists(out):
                        os.remove(out)
                    status = killed_at(with_force(args) if force else args, d, threads, call, n)
                    left = set(os.listdir(d)) - given
                    what = f"{name}{' -f' if force else ''} killed at {call} #{n}"
                    # The one window SIGKILL has: between linking the
                    # complete file under its temporary name and renaming it
                    # over the old one. What it leaves is the complete file.
                    spare = {e for e in left if e.startswith(".narvo-")}
                    if force and call in ("rename", "renameat2") and len(spare) == 1:
                        check(read(os.path.join(d, spare.pop())) == full, f"{what}: the temporary is not complete")
                        left -= {e for e in left if e.startswith(".narvo-")}
                    check(left <= {"out"}, f"{what} left {sorted(left)}")
                    got = read(out) if os.path.exists(out) else None
                    for extra in set(os.listdir(d)) - given - {"out"}:
                        os.remove(os.path.join(d, extra))
                    if status == 0:
                        check(got == full, f"{what}: not killed, output of {len(got or b'')} bytes")
                        break
                    check(status == -signal.SIGKILL, f"{what}: status {status}")
                    if got == full:
                        outcomes["complete"] += 1
                    else:
                        check(got == (OLD if force else None), f"{what}: output of {len(got or b'')} bytes, "
                              f"want {'the old file' if force else 'none'} or {len(full)}")
                        outcomes["before"] += 1
                else:
                    check(False, f"{name}: {call} kept being called")
    print(f"     kill test: {outcomes}")
    check(outcomes["before"] > 0 and outcomes["complete"] > 0, f"kills before and after the naming: {outcomes}")


def size_limit(d):
    """A file size limit below the output's size, with SIGXFSZ at its default
    action: "cannot write", exit status 1, nothing left (with -f, the old
    file as it was)."""
    csv = inputs(d, 3 << 20, 22)
    given = set(os.listdir(d))
    out = os.path.join(d, "out")
    sizes = {"c": os.path.getsize(os.path.join(d, "t.narvo")), "d": len(csv), "raw-enc": len(csv),
             "raw-dec": len(csv)}
    for name, args, threads in jobs():
        for limit in (4096, sizes[args[0]] // 2):
            for force in (False, True):
                if force:
                    write(out, OLD)

                def cap(limit=limit):
                    signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
                    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
                r = run(with_force(args) if force else args, d, threads=threads, preexec_fn=cap)
                left = set(os.listdir(d)) - given
                got = read(out) if os.path.exists(out) else None
                check((r.returncode, r.stderr, left, got) ==
                      (1, b"narvo: cannot write out\n", {"out"} if force else set(), OLD if force else None),
                      f"{name}{' -f' if force else ''} with a {limit}-byte limit: {r.returncode} {r.stderr!r} "
                      f"{sorted(left)}")
                for extra in left:
                    os.remove(os.path.join(d, extra))


def own_output(d):
    """An input given as its own output with -f, read through a mapping:
    the complete result replaces it; likewise when the file has a second
    hard link, which keeps the old bytes."""
    csv = inputs(d, 3 << 20, 23)
    colt = read(os.path.join(d, "t.colt"))
    container = read(os.path.join(d, "t.narvo"))
    cases = [("c", csv, None), ("d", container, csv), ("raw-enc", csv, colt), ("raw-dec", colt, csv)]
    for linked in (False, True):
        for cmd, data, want in cases:
            sub = os.path.join(d, f"own-{cmd}-{linked}")
            os.mkdir(sub)
            write(os.path.join(sub, "x"), data)
            if linked:
                os.link(os.path.join(sub, "x"), os.path.join(sub, "y"))
            r = run([cmd, "-f"] + (["-p", "0"] if cmd == "c" else []) + ["x", "x"], sub)
            what = f"{cmd} -f x x{' with a second link' if linked else ''}"
            check(r.returncode == 0 and r.stderr == b"", f"{what}: {r.returncode} {r.stderr!r}")
            got = read(os.path.join(sub, "x"))
            if cmd == "c":
                back = run(["d", "x", "back"], sub)
                got = read(os.path.join(sub, "back")) if back.returncode == 0 else None
                os.remove(os.path.join(sub, "back"))
                want = csv
            check(got == want, f"{what}: result of {len(got or b'')} bytes, want {len(want)}")
            if linked:
                check(read(os.path.join(sub, "y")) == data, f"{what}: the other link changed")
            check(sorted(os.listdir(sub)) == (["x", "y"] if linked else ["x"]), f"{what} left {os.listdir(sub)}")
            shutil.rmtree(sub)


def metadata(d):
    """A private table with an old time keeps both through c and d, with -f
    too; from a pipe there is nothing to inherit and a new file gets 0666
    less the umask."""
    csv = gencsv(os.path.join(d, "p.csv"), 64 << 10, 24)
    os.chmod(os.path.join(d, "p.csv"), 0o600)
    stamp = 1000000000_123456789
    os.utime(os.path.join(d, "p.csv"), ns=(stamp, stamp))
    write(os.path.join(d, "p-old.csv"), b"old")
    os.chmod(os.path.join(d, "p-old.csv"), 0o644)
    steps = [(["c", "p.csv", "p.narvo"], "p.narvo"), (["d", "p.narvo", "p-back.csv"], "p-back.csv"),
             (["d", "-f", "p.narvo", "p-old.csv"], "p-old.csv")]
    for args, name in steps:
        r = run(args, d)
        st = os.stat(os.path.join(d, name))
        check(r.returncode == 0 and (st.st_mode & 0o7777, st.st_mtime_ns) == (0o600, stamp),
              f"{' '.join(args)}: mode {oct(st.st_mode & 0o7777)}, mtime {st.st_mtime_ns}")
    check(read(os.path.join(d, "p-back.csv")) == csv, "d of the private table")
    for mask, mode in ((0o022, 0o644), (0o027, 0o640)):
        name = f"piped-{mask:o}"
        r = subprocess.run([NARVO, "c", "/dev/stdin", name], cwd=d, env=BASE_ENV, input=csv, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=lambda mask=mask: os.umask(mask))
        got = os.stat(os.path.join(d, name)).st_mode & 0o7777
        check(r.returncode == 0 and got == mode, f"c from a pipe with umask {mask:o}: mode {oct(got)}")


def read_only_folder(d):
    """A folder that takes no file: every command refuses at once with
    "cannot open ... for writing" and leaves it empty; an input error still
    comes first. Run as an unprivileged user where the tests run as root."""
    inputs(d, 64 << 10, 25)
    ro = os.path.join(d, "ro")
    os.mkdir(ro, 0o555)
    for up in (d, os.path.dirname(d)):
        os.chmod(up, 0o755)
    refused = b"narvo: cannot open ro/out for writing: %s\n" % os.strerror(13).encode()
    missing = b"narvo: cannot open missing: %s\n" % os.strerror(2).encode()
    for args, err in ((["c", "t.csv", "ro/out"], refused), (["d", "t.narvo", "ro/out"], refused),
                      (["raw-enc", "t.csv", "ro/out"], refused), (["raw-dec", "t.colt", "ro/out"], refused),
                      (["c", "missing", "ro/out"], missing), (["d", "missing", "ro/out"], missing)):
        r = run_narvo(NARVO_FOR_NOBODY, args, d, preexec_fn=as_nobody)
        check((r.returncode, r.stderr, os.listdir(ro)) == (1, err, []),
              f"{' '.join(args)} into a read-only folder: {r.returncode} {r.stderr!r} {os.listdir(ro)}")
    os.rmdir(ro)


def planted_link(d):
    """A symbolic link planted in a sticky shared folder by another user,
    pointing at a file of ours: -f opens it through the kernel, so the
    system's rule for such links (fs.protected_symlinks) decides. Where the
    rule holds, the write is refused and the file is untouched; where it is
    off, the file is written through the link, keeping its inode and owner
    (never renamed over, never given the container's owner)."""
    if os.geteuid() != 0:
        skip("planted link", "only root can plant another user's link")
        return
    inputs(d, 64 << 10, 26)
    shared = os.path.join(d, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    target = os.path.join(d, "precious.conf")
    write(target, b"keep me\n")
    os.chmod(target, 0o644)
    before = os.stat(target)
    shutil.copy(os.path.join(d, "t.narvo"), os.path.join(shared, "data.narvo"))
    os.chown(os.path.join(shared, "data.narvo"), 65534, 65534)
    link = os.path.join(shared, "data.csv")
    os.symlink(target, link)
    os.lchown(link, 65534, 65534)
    with open("/proc/sys/fs/protected_symlinks") as f:
        protected = f.read().strip() == "1"
    r = run(["d", "-f", "shared/data.narvo", "shared/data.csv"], d)
    after = os.stat(target)
    if protected:
        want = b"narvo: cannot open shared/data.csv for writing: %s\n" % os.strerror(13).encode()
        check((r.returncode, r.stderr, read(target)) == (1, want, b"keep me\n"),
              f"planted link, protected: {r.returncode} {r.stderr!r} {read(target)[:20]!r}")
    else:
        check(r.returncode == 0 and read(target) == read(os.path.join(d, "t.csv")),
              f"planted link, unprotected: {r.returncode} {r.stderr!r}")
    check((after.st_ino, after.st_uid, after.st_gid) == (before.st_ino, 0, 0),
          f"planted link: inode {before.st_ino}->{after.st_ino}, owner {after.st_uid}:{after.st_gid}")
    check(sorted(os.listdir(shared)) == ["data.csv", "data.narvo"], f"planted link left {os.listdir(shared)}")


def written_in_place(d):
    """-f onto a file whose name cannot be replaced (its folder takes no new
    file; a mount point): the old file stays whole until the complete output
    is copied into it, after the input was read to its end; where no spool
    file can be made anywhere the command is refused before the work; a full
    disk or a size limit leaves the old file as it was; the mode is narrowed
    to the input's."""
    csv = inputs(d, 2 << 20, 27)
    colt = read(os.path.join(d, "t.colt"))
    ro = os.path.join(d, "ro")
    os.mkdir(ro)
    spool = os.path.join(d, "spool")
    os.mkdir(spool)
    os.chmod(spool, 0o777)
    closed = os.path.join(d, "closed")
    os.mkdir(closed, 0o555)
    for up in (d, os.path.dirname(d)):
        os.chmod(up, 0o755)
    big = os.path.join(ro, "big.csv")

    def fresh(data, mode=0o666):
        os.chmod(ro, 0o755)
        write(big, data)
        os.chmod(big, mode)
        os.chown(big, 65534, 65534) if os.geteuid() == 0 else None
        os.chmod(ro, 0o555)
        return os.stat(big).st_ino

    refused = (b"narvo: cannot open ro/big.csv for writing: neither its folder nor %s takes a temporary file\n"
               % closed.encode())

    def cap(limit):
        def f():
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
            as_nobody()
        return f

    # (what, arguments, TMPDIR, preexec, status, stderr, the file afterwards or None for the input)
    cases = [
        ("own input, spool in TMPDIR", ["raw-enc", "-f", "ro/big.csv", "ro/big.csv"], spool, as_nobody, 0, b"", colt),
        ("own input, no spool anywhere", ["raw-enc", "-f", "ro/big.csv", "ro/big.csv"], closed, as_nobody, 1, refused,
         None),
        ("d, no spool anywhere", ["d", "-f", "t.narvo", "ro/big.csv"], closed, as_nobody, 1, refused, None),
        ("size limit", ["raw-enc", "-f", "t.csv", "ro/big.csv"], spool, cap(len(csv) // 2), 1,
         b"narvo: cannot write ro/big.csv\n", None),
    ]
    for what, args, tmp, pre, status, err, want in cases:
        inode = fresh(csv)
        env_tmp = {"TMPDIR": tmp}
        r = run_with(args, d, env_tmp, pre)
        got = read(big)
        check((r.returncode, r.stderr) == (status, err), f"{what}: {r.returncode} {r.stderr!r}")
        check(got == (csv if want is None else want), f"{what}: the file holds {len(got)} bytes")
        check(os.stat(big).st_ino == inode and os.listdir(ro) == ["big.csv"] and os.listdir(spool) == [],
              f"{what}: {os.listdir(ro)} {os.listdir(spool)}")
    # The private input narrows the mode of the file written into.
    fresh(b"old", 0o644)
    os.chmod(os.path.join(d, "t.csv"), 0o600)
    r = run_with(["raw-enc", "-f", "t.csv", "ro/big.csv"], d, {"TMPDIR": spool}, None)
    mode = os.stat(big).st_mode & 0o777
    check(r.returncode == 0 and mode == 0o600 and read(big) == colt, f"mode narrowed: {r.returncode} {oct(mode)}")
    os.chmod(os.path.join(d, "t.csv"), 0o644)
    os.chmod(ro, 0o755)
    # A bind-mounted file (where a private mount namespace can be had): the
    # rename that cannot succeed is known before the work; the file is
    # written into.
    write(os.path.join(d, "mounted"), b"old")
    script = ("mount --bind t.colt mounted 2>/dev/null || exit 77; "
              f"{NARVO} raw-dec -f mounted mounted-out && {NARVO} raw-enc -f t.csv mounted; echo $? >status; "
              "cat mounted >seen")
    r = subprocess.run(["unshare", "-m", "sh", "-c", script], cwd=d, env=BASE_ENV, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if r.returncode == 77 or not os.path.exists(os.path.join(d, "status")):
        skip("-f onto a mount point", "no private mount namespace here", by_kernel=True)
    else:
        check(read(os.path.join(d, "status")) == b"0\n" and read(os.path.join(d, "seen")) == colt and
              r.stderr == b"", f"-f onto a mount point: {read(os.path.join(d, 'status'))!r} {r.stderr!r}")


def run_with(args, d, env_extra, preexec):
    env = dict(BASE_ENV)
    env.update(env_extra)
    return subprocess.run([NARVO_FOR_NOBODY] + args, cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, preexec_fn=preexec, timeout=300)


def own_descriptors(d):
    """/dev/stdout and /proc/self/fd/N are written as they come, at the
    descriptor's place: appended to a log opened for appending, between a
    header and a footer of the same shell redirection, the -v line after the
    table; the file is the same file, never renamed over."""
    csv = inputs(d, 256 << 10, 28)
    colt = read(os.path.join(d, "t.colt"))
    log = os.path.join(d, "log.txt")
    cases = [
        ("raw-dec >> log", f"{NARVO} raw-dec -f t.colt /dev/stdout >> log.txt", b"earlier\n" + csv),
        ("d inside a redirection", f"{{ echo header; {NARVO} d -f t.narvo /dev/stdout; echo footer; }} > log.txt",
         b"header\n" + csv + b"footer\n"),
        ("d -v", f"{NARVO} d -f -v t.narvo /dev/stdout >> log.txt",
         b"earlier\n" + csv + b"t.narvo -> /dev/stdout: %d -> %d bytes\n" %
         (os.path.getsize(os.path.join(d, "t.narvo")), len(csv))),
        ("raw-enc to fd 3", f"{NARVO} raw-enc -f t.csv /proc/self/fd/3 3>> log.txt", b"earlier\n" + colt),
    ]
    for what, script, want in cases:
        write(log, b"earlier\n")
        inode = os.stat(log).st_ino
        r = subprocess.run(["sh", "-c", script], cwd=d, env=BASE_ENV, stderr=subprocess.PIPE)
        got = read(log)
        check(r.returncode == 0 and r.stderr == b"" and got == want and os.stat(log).st_ino == inode,
              f"{what}: {r.returncode} {r.stderr!r}, {len(got)} bytes (want {len(want)})")


def meter_off_on_terminal_output(d):
    """With standard error and standard output on one terminal, the meter
    draws nothing when the output is that terminal: the terminal shows the
    table alone."""
    inputs(d, 1 << 20, 29)
    csv = read(os.path.join(d, "t.csv"))
    master, slave = pty.openpty()
    p = subprocess.Popen([NARVO, "d", "-f", "t.narvo", "/dev/stdout"], cwd=d, env=BASE_ENV, stdin=subprocess.DEVNULL,
                         stdout=slave, stderr=slave)
    os.close(slave)
    # Nobody reads the terminal for a while: narvo waits in its writes, long
    # past the moment when the meter would draw its first frame.
    time.sleep(1.5)
    seen = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        seen += chunk
    os.close(master)
    p.wait()
    # The terminal turns each line feed into CR LF on its way out.
    check(p.returncode == 0 and seen == csv.replace(b"\n", b"\r\n"),
          f"d to the terminal: {p.returncode}, {len(seen)} bytes, of them {seen.count(ERASE)} meter frames")


def wait_blocked(pid, words, seconds=10):
    """Waits until the process `pid` sleeps in a kernel function whose name
    holds one of `words` (where /proc tells it), at most `seconds`."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with open(f"/proc/{pid}/wchan") as f:
                where = f.read()
            if any(w in where for w in words):
                return True
        except OSError:
            return False
        time.sleep(0.02)
    return False


def fifo_without_reader(d):
    """-f onto a FIFO that nobody reads: narvo waits for a reader with the
    signals let through, so SIGTERM, SIGINT and SIGHUP end it. With its
    standard descriptors closed by the caller, narvo runs with /dev/null on
    all three, not with files of its own."""
    inputs(d, 64 << 10, 30)
    fifo = os.path.join(d, "pipe")
    os.mkfifo(fifo)

    def close_standard():
        for fd in (0, 1, 2):
            os.close(fd)
    for sig, closed in ((signal.SIGTERM, True), (signal.SIGINT, False), (signal.SIGHUP, False)):
        p = subprocess.Popen([NARVO, "d", "-f", "t.narvo", "pipe"], cwd=d, env=BASE_ENV, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=close_standard if closed else None)
        blocked = wait_blocked(p.pid, ("fifo", "pipe", "partner"))
        if closed:
            held = [os.readlink(f"/proc/{p.pid}/fd/{fd}") if os.path.lexists(f"/proc/{p.pid}/fd/{fd}") else None
                    for fd in (0, 1, 2)]
            check(held == ["/dev/null"] * 3,
                  f"standard descriptors closed by the caller: narvo holds {held}")
        p.send_signal(sig)
        try:
            status = p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            status = p.wait()
        check(blocked and status == -sig, f"{signal.Signals(sig).name} while waiting for the FIFO's reader: "
              f"blocked {blocked}, status {status}")
        check(stat.S_ISFIFO(os.lstat(fifo).st_mode), "the FIFO is still a FIFO")


def d_checks_input_first(d):
    """d looks at its output only once the input has been decoded and
    checked: onto an existing output, a damaged stream, a cut one, a table
    given as a container, a missing input and a file of members whose
    second member is damaged are each reported as they are without an
    output, with nothing written and the old file as it was; a sound input
    then gets the "already exists" refusal. The same with threads."""
    inputs(d, 64 << 10, 31)
    container = read(os.path.join(d, "t.narvo"))
    damaged = bytearray(container)
    damaged[len(container) // 2] ^= 0x55
    write(os.path.join(d, "damaged.narvo"), bytes(damaged))
    write(os.path.join(d, "cut.narvo"), container[:-10])
    write(os.path.join(d, "members.narvo"), container + container)
    write(os.path.join(d, "bad_members.narvo"), container + bytes(damaged))
    write(os.path.join(d, "out"), OLD)
    corrupt = b"narvo: %s: xz stream corrupt or truncated\n"
    cases = [(["d", "damaged.narvo", "out"], corrupt % b"damaged.narvo"),
             (["d", "cut.narvo", "out"], corrupt % b"cut.narvo"),
             (["d", "bad_members.narvo", "out"], corrupt % b"bad_members.narvo"),
             (["d", "t.csv", "out"], b"narvo: t.csv: not an NARVO file (bad magic/header)\n"),
             (["d", "missing", "out"], b"narvo: cannot open missing: %s\n" % os.strerror(2).encode()),
             (["d", "t.narvo", "out"], b"narvo: out already exists (use -f to overwrite)\n"),
             (["d", "members.narvo", "out"], b"narvo: out already exists (use -f to overwrite)\n")]
    for threads in (None, "4"):
        for args, err in cases:
            r = run(args, d, threads=threads)
            check((r.returncode, r.stderr, read(os.path.join(d, "out"))) == (1, err, OLD),
                  f"{' '.join(args)} onto an existing output (threads {threads}): {r.returncode} {r.stderr!r}")
            check(sorted(os.listdir(d)) == sorted(["t.csv", "t.narvo", "t.colt", "damaged.narvo", "cut.narvo",
                                                   "members.narvo", "bad_members.narvo", "out"]),
                  f"{' '.join(args)} left {sorted(os.listdir(d))}")


def drop_folder_synced(d):
    """A folder that the user may write but not read (a drop folder, 0733)
    cannot be synced itself: its file system is synced through the new
    file (syncfs) instead of nothing."""
    if os.geteuid() != 0:
        skip("drop folder", "only root can run narvo as another user")
        return
    if shutil.which("strace") is None:
        skip("drop folder", "strace is not installed (scripts/deps installs it)")
        return
    inputs(d, 64 << 10, 32)
    drop = os.path.join(d, "drop")
    os.mkdir(drop)
    os.chmod(drop, 0o733)
    for up in (d, os.path.dirname(d)):
        os.chmod(up, 0o755)
    env = dict(BASE_ENV)
    # The leak check at exit cannot run under a tracer.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    r = subprocess.run(["strace", "-f", "-qq", "-e", "trace=fsync,syncfs", NARVO_FOR_NOBODY, "c", "-p", "0", "t.csv",
                        "drop/out"], cwd=d, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, preexec_fn=as_nobody, timeout=300)
    check(r.returncode == 0 and b"syncfs(" in r.stderr and os.path.exists(os.path.join(drop, "out")),
          f"c into a drop folder: {r.returncode} {r.stderr[-300:]!r}")


def running_executable(d):
    """-f onto a program that is running: the file is renamed over (never
    opened for writing, which fails with "Text file busy"); the running
    program goes on from its old file."""
    inputs(d, 64 << 10, 33)
    colt = read(os.path.join(d, "t.colt"))
    prog = os.path.join(d, "prog")
    shutil.copy(shutil.which("sleep"), prog)
    os.chmod(prog, 0o755)
    p = subprocess.Popen([prog, "30"])
    try:
        end = time.monotonic() + 10
        while time.monotonic() < end and os.readlink(f"/proc/{p.pid}/exe") != prog:
            time.sleep(0.01)
        r = run(["raw-enc", "-f", "t.csv", "prog"], d)
        check((r.returncode, r.stderr, read(prog), p.poll()) == (0, b"", colt, None),
              f"-f onto a running program: {r.returncode} {r.stderr!r}")
    finally:
        p.kill()
        p.wait()


def main():
    return run_cases((kill_test, size_limit, own_output, metadata, read_only_folder, planted_link, written_in_place,
                      own_descriptors, meter_off_on_terminal_output, fifo_without_reader, d_checks_input_first,
                      drop_folder_synced, running_executable), "output", "narvo-out-",
                     own_folder=True, only=sys.argv[3:])

if __name__ == "__main__":
    sys.exit(main())
