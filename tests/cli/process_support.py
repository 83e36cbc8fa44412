"""What the process-level test scripts share: an environment without the
NARVO_* variables, the lists of failed and skipped checks, and running narvo
and the table generator with files read and written whole."""
import atexit
import os
import shutil
import subprocess
import tempfile

BASE_ENV = {k: v for k, v in os.environ.items() if not k.startswith("NARVO_")}
failures = []
skips = []
# The status that CTest counts as skipped (SKIP_RETURN_CODE).
SKIPPED = 77


def check(ok, what):
    """Records (and prints) a failed check; the script's status counts them."""
    if not ok:
        failures.append(what)
        print("FAIL " + what)


# CI (CI=true) runs as root with every tool that scripts/deps installs, so
# there every check runs but those that the build itself rules out.
IN_CI = os.environ.get("CI", "").lower() not in ("", "0", "false")


def skip(what, why, by_build=False, by_kernel=False):
    """Records (and prints) a check that cannot run here, and the reason;
    unless a check failed, the script then exits SKIPPED and names it. In CI
    a check that the machine keeps from running (a tool scripts/deps
    installs, a user CI runs as) is a failure; `by_build` says that the build
    rules it out (a sanitizer's runtime), `by_kernel` that the kernel denies
    what no package gives (mounting, a mount namespace): those stay skips in
    CI too."""
    if IN_CI and not by_build and not by_kernel:
        check(False, f"{what} cannot run in CI: {why}")
        return
    skips.append(f"{what}: {why}")
    print(f"SKIP {what}: {why}")


def sanitized(program):
    """Whether `program` carries a sanitizer runtime, which reserves more
    address space at its start than any limit that the tests set."""
    with open(program, "rb") as f:
        image = f.read()
    return any(name in image for name in (b"__asan_init", b"__tsan_init", b"__msan_init"))


NOBODY = 65534


def as_nobody():
    """preexec_fn: give up root (where the tests run as root), so that
    permissions apply to the child."""
    if os.geteuid() == 0:
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)


def runnable_by_nobody(program):
    """`program`, or, where the unprivileged user cannot run it there (a
    checkout in a folder only its owner may enter, such as a clone under
    /root or in a `mktemp -d` folder), a copy of it in a world-readable
    folder of its own, removed when the script ends."""
    if os.geteuid() != 0:
        return program
    try:
        r = subprocess.run([program, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, preexec_fn=as_nobody)
        if r.returncode == 0:
            return program
    except OSError:
        pass
    d = tempfile.mkdtemp(prefix="narvo-program-")
    atexit.register(shutil.rmtree, d, True)
    os.chmod(d, 0o755)
    copy = os.path.join(d, os.path.basename(program))
    shutil.copy2(program, copy)
    os.chmod(copy, 0o755)
    return copy


def run_narvo(narvo, args, cwd, threads=None, stdin=subprocess.DEVNULL, **kw):
    """Runs narvo with `args` in `cwd`, NARVO_THREADS set to `threads` when
    given; stdout and stderr are captured."""
    env = dict(BASE_ENV)
    if threads is not None:
        env["NARVO_THREADS"] = threads
    return subprocess.run([narvo] + args, cwd=cwd, env=env, stdin=stdin, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=300, **kw)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def make_table(gencsv, path, size, seed):
    """Writes the generated table of `size` bytes for `seed` to `path` and
    returns its bytes."""
    with open(path, "wb") as f:
        subprocess.run([gencsv, str(size), str(seed)], stdout=f, check=True)
    return read(path)


def chosen_cases(cases, only):
    """The cases a run is limited to: those whose name contains one of the
    words of `only` (the script's arguments after its fixed ones), else of
    NARVO_TEST_FILTER (words separated by commas), else every case. None
    when words were given and no case matches one."""
    words = [w for arg in only for w in arg.split(",") if w]
    if not words:
        words = [w for w in os.environ.get("NARVO_TEST_FILTER", "").split(",") if w]
    if not words:
        return list(cases)
    chosen = [case for case in cases if any(w in case.__name__ for w in words)]
    if not chosen:
        print(f"no case matches {', '.join(words)}; the cases: {' '.join(case.__name__ for case in cases)}")
        return None
    left = len(cases) - len(chosen)
    print(f"running {len(chosen)} of {len(cases)} cases (matching {', '.join(words)}), {left} left out")
    return chosen


def run_cases(cases, label, prefix, own_folder=False, only=()):
    """Runs each case function (those that `only` or NARVO_TEST_FILTER
    choose, see chosen_cases) on a fresh temporary folder (one for all, or
    with `own_folder` one each), prints ok, skip (a check of it could not
    run) or FAIL per case, and under `label` the count of failures and the
    skipped checks; returns the script's exit status: 1 if a check failed,
    else SKIPPED if one was skipped, else 0; 2 when a filter matches no
    case."""
    cases = chosen_cases(cases, only)
    if cases is None:
        return 2
    d = tempfile.mkdtemp(prefix=prefix)
    try:
        for case in cases:
            where = d
            if own_folder:
                where = os.path.join(d, case.__name__)
                os.mkdir(where)
            failed, skipped = len(failures), len(skips)
            case(where)
            verdict = "FAIL" if len(failures) > failed else "skip" if len(skips) > skipped else "ok  "
            print(f"{verdict} {case.__name__}")
    finally:
        shutil.rmtree(d, ignore_errors=True)
    print(f"{label}: {len(failures)} failures, {len(skips)} skipped")
    for what in skips:
        print(f"  skipped: {what}")
    return 1 if failures else SKIPPED if skips else 0
