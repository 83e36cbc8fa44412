#!/usr/bin/env python3
"""Tests of what narvo leaves on disk: SIGKILL at many moments of every
command that writes (the output name holds nothing or the complete result,
with -f the old file or the complete new one, and the folder nothing else),
a file size limit with SIGXFSZ at its default action, an input given as its
own output, the input's mode and times carried over, and a folder that takes
no file.

Usage: run_output_tests.py PATH_TO_NARVO PATH_TO_GENCSV
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import time

from process_support import BASE_ENV, check, make_table, read, run_cases, run_narvo, write

NARVO = os.path.abspath(sys.argv[1])
GENCSV = os.path.abspath(sys.argv[2])
OLD = b"the old file\n"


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


def kill_test(d):
    """SIGKILL at moments spread over each command's run: the output is
    absent (or the old file, with -f) or complete, and nothing else is left
    in the folder."""
    inputs(d, 16 << 20, 21)
    given = set(os.listdir(d))
    out = os.path.join(d, "out")
    moments = 5
    outcomes = {"before": 0, "complete": 0}
    for name, args, threads in jobs():
        t0 = time.monotonic()
        r = run(args, d, threads=threads)
        span = time.monotonic() - t0
        check(r.returncode == 0, f"{name} for the kill test: {r.stderr!r}")
        full = read(out)
        os.remove(out)
        for force in (False, True):
            for k in range(moments):
                if force:
                    write(out, OLD)
                env = dict(BASE_ENV)
                if threads is not None:
                    env["NARVO_THREADS"] = threads
                p = subprocess.Popen([NARVO] + (with_force(args) if force else args), cwd=d, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(span * (k + 0.5) / moments)
                p.kill()
                p.wait()
                left = set(os.listdir(d)) - given
                what = f"{name}{' -f' if force else ''} killed at {k + 0.5}/{moments}"
                check(left <= {"out"}, f"{what} left {sorted(left)}")
                got = read(out) if os.path.exists(out) else None
                if got == full:
                    outcomes["complete"] += 1
                else:
                    check(got == (OLD if force else None), f"{what}: output of {len(got or b'')} bytes, "
                          f"want {'the old file' if force else 'none'} or {len(full)}")
                    check(p.returncode == -signal.SIGKILL, f"{what}: status {p.returncode}")
                    outcomes["before"] += 1
                for extra in left:
                    os.remove(os.path.join(d, extra))
    print(f"     kill test: {outcomes}")
    check(outcomes["before"] > 0, f"some kills came before the end: {outcomes}")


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
    hard link, which then shows the result too."""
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
                check(read(os.path.join(sub, "y")) == read(os.path.join(sub, "x")), f"{what}: the other link")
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

    def unprivileged():
        if os.geteuid() == 0:
            os.setgroups([])
            os.setgid(65534)
            os.setuid(65534)
    refused = b"narvo: cannot open ro/out for writing: %s\n" % os.strerror(13).encode()
    missing = b"narvo: cannot open missing: %s\n" % os.strerror(2).encode()
    for args, err in ((["c", "t.csv", "ro/out"], refused), (["d", "t.narvo", "ro/out"], refused),
                      (["raw-enc", "t.csv", "ro/out"], refused), (["raw-dec", "t.colt", "ro/out"], refused),
                      (["c", "missing", "ro/out"], missing), (["d", "missing", "ro/out"], missing)):
        r = run(args, d, preexec_fn=unprivileged)
        check((r.returncode, r.stderr, os.listdir(ro)) == (1, err, []),
              f"{' '.join(args)} into a read-only folder: {r.returncode} {r.stderr!r} {os.listdir(ro)}")
    os.rmdir(ro)


def main():
    return run_cases((kill_test, size_limit, own_output, metadata, read_only_folder), "output", "narvo-out-",
                     own_folder=True)

if __name__ == "__main__":
    sys.exit(main())
