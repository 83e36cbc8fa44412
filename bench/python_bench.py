#!/usr/bin/python3
"""The Python module against the tools people would use instead, by hand:

  /usr/bin/python3 bench/python_bench.py --build DIR [--work DIR] [--sizes 64,256]
      [--reps 3] [--dask-files 8] [--dask-mib 32] [--dask-workers 4] [--members-mib 1024]
      [--members-count 16] [--only read,codec,dask,members]

DIR is a release build with the module (DIR/python), narvo and gencsv
(-DNARVO_BENCH=ON or the tests). Sections:

  read   pd.read_csv(narvo.open(f, threads=0)) (one member and 4) and threads=1 against
         pd.read_csv of the same table's .xz file (pandas' own reader) and
         of the plain CSV, on the gencsv tables of --sizes MiB;
  codec  narvo.compress / narvo.decompress against narvo c / narvo d on the
         same bytes (preset 6, every core: threads=0 and NARVO_THREADS=0);
  members  Dask on one table of --members-mib MiB: narvo.dask.read_csv of
         its file of --members-count members (each task's threads by
         default: the cores shared among the workers; one; every core)
         against dd.read_csv of the plain CSV (Dask's blocksize) and of its
         one .xz file;
  dask   dask.dataframe.read_csv of --dask-files files of --dask-mib MiB on
         a LocalCluster of --dask-workers worker processes (one thread
         each): compression="narvo" against the .xz files.

Every run is a child process; the commands compared alternate (A B A B ...)
and the tables give the medians of --reps runs and the peak RSS of the
child (for dask: of the largest worker), from os.wait4. Python runs are
timed inside the child, around the call alone (not the interpreter's start
or the imports); the program's runs by their wall time.
"""
import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

MiB = 1 << 20
PY = "/usr/bin/python3"


def run_child(cmd, env=None):
    """Runs `cmd`; returns (its standard output, wall seconds, peak RSS in
    MiB). Fails loudly when the child does."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, env=env)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(cmd)}")
    return out.decode(), wall, usage.ru_maxrss / 1024


def py_child(build, code):
    """A Python child with the module on its path; `code` prints the
    seconds of the measured call on its last line."""
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    env.pop("NARVO_THREADS", None)

    def run():
        out, _, rss = run_child([PY, "-c", code], env=env)
        return float(out.split()[-1]), rss

    return run


def program(build, args):
    env = dict(os.environ, NARVO_THREADS="0")

    def run():
        _, wall, rss = run_child([os.path.join(build, "narvo")] + args, env=env)
        return wall, rss

    return run


def alternate(runs, reps):
    """Runs each of `runs` (label -> function giving (seconds, RSS MiB)) in
    turn, `reps` rounds; label -> (median seconds, peak RSS)."""
    times = {k: [] for k in runs}
    peak = {k: 0.0 for k in runs}
    for _ in range(reps):
        for label, fn in runs.items():
            t, rss = fn()
            times[label].append(t)
            peak[label] = max(peak[label], rss)
    return {k: (statistics.median(v), peak[k]) for k, v in times.items()}


def table(title, header, rows):
    lines = [f"### {title}", "", "| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(lines) + "\n"


def prepare(build, work, name, mib, seed):
    """The gencsv table `name`.csv of `mib` MiB, its container (narvo c,
    every core) and its .xz file (xz -6 -T0), made once."""
    csv = os.path.join(work, name + ".csv")
    if not os.path.exists(csv):
        with open(csv + ".tmp", "wb") as f:
            subprocess.run([os.path.join(build, "gencsv"), str(mib * MiB), str(seed)], stdout=f, check=True)
        os.replace(csv + ".tmp", csv)
    packed = os.path.join(work, name + ".narvo")
    if not os.path.exists(packed):
        subprocess.run([os.path.join(build, "narvo"), "c", csv, packed], check=True,
                       env=dict(os.environ, NARVO_THREADS="0"))
    xz = csv + ".xz"
    if not os.path.exists(xz):
        with open(xz + ".tmp", "wb") as f:
            subprocess.run(["xz", "-6", "-T0", "-c", csv], stdout=f, check=True)
        os.replace(xz + ".tmp", xz)
    return csv, packed, xz


TIMED = "import time, sys\n{setup}\nt = time.perf_counter()\n{call}\nprint(time.perf_counter() - t)\n"


def prepare_members(build, csv, count):
    """The container file of `csv` in `count` members (NARVO_MEMBER_SIZE of
    a count-th of the table), made once."""
    packed = csv[:-4] + f"-{count}m.narvo"
    if not os.path.exists(packed):
        size = -(-os.path.getsize(csv) // count)
        subprocess.run([os.path.join(build, "narvo"), "c", csv, packed], check=True,
                       env=dict(os.environ, NARVO_THREADS="0", NARVO_MEMBER_SIZE=str(size)))
    return packed


def read_section(build, work, sizes, reps):
    rows = []
    for mib in sizes:
        csv, packed, xz = prepare(build, work, f"gen-{mib}MiB", mib, mib)
        packed4 = prepare_members(build, csv, 4)
        setup = "import pandas as pd, narvo"
        runs = {
            "narvo threads=0": py_child(build, TIMED.format(setup=setup,
                                                           call=f"pd.read_csv(narvo.open({packed!r}, threads=0))")),
            "narvo 4 members threads=0": py_child(build, TIMED.format(
                setup=setup, call=f"pd.read_csv(narvo.open({packed4!r}, threads=0))")),
            "narvo threads=1": py_child(build, TIMED.format(setup=setup,
                                                           call=f"pd.read_csv(narvo.open({packed!r}, threads=1))")),
            "pandas .xz": py_child(build, TIMED.format(setup=setup, call=f"pd.read_csv({xz!r})")),
            "pandas plain CSV": py_child(build, TIMED.format(setup=setup, call=f"pd.read_csv({csv!r})")),
        }
        res = alternate(runs, reps)
        base, plain = res["pandas .xz"][0], res["pandas plain CSV"][0]
        for label, (t, rss) in res.items():
            path = packed4 if "members" in label else packed if label.startswith("narvo") else \
                xz if ".xz" in label else csv
            rows.append([f"{mib} MiB", label, f"{os.path.getsize(path):,}", f"{t:.2f}", f"{t / base:.2f}",
                         f"{t / plain:.2f}", f"{rss:.0f}"])
    return table(f"pd.read_csv (seconds, median of {reps} alternated runs; peak RSS of the process)",
                 ["table", "read", "file bytes", "seconds", "x pandas .xz", "x plain", "peak MiB"], rows)


def codec_section(build, work, sizes, reps):
    rows = []
    for mib in sizes:
        csv, packed, _ = prepare(build, work, f"gen-{mib}MiB", mib, mib)
        out = os.path.join(work, "out.tmp")
        setup_c = f"import narvo\ndata = open({csv!r}, 'rb').read()"
        setup_d = f"import narvo\ndata = open({packed!r}, 'rb').read()"

        def clean(fn):
            def run():
                if os.path.exists(out):
                    os.unlink(out)
                return fn()
            return run

        runs = {
            "narvo.compress(threads=0)": py_child(build, TIMED.format(setup=setup_c, call="narvo.compress(data, threads=0)")),
            "narvo c (NARVO_THREADS=0)": clean(program(build, ["c", csv, out])),
            "narvo.decompress(threads=0)": py_child(build, TIMED.format(setup=setup_d,
                                                                       call="narvo.decompress(data, threads=0)")),
            "narvo d (NARVO_THREADS=0)": clean(program(build, ["d", packed, out])),
        }
        res = alternate(runs, reps)
        for label, (t, rss) in res.items():
            peer = {"narvo.compress(threads=0)": "narvo c (NARVO_THREADS=0)",
                    "narvo.decompress(threads=0)": "narvo d (NARVO_THREADS=0)"}.get(label)
            ratio = f"{t / res[peer][0]:.2f}" if peer else ""
            rows.append([f"{mib} MiB", label, f"{t:.2f}", ratio, f"{rss:.0f}"])
        if os.path.exists(out):
            os.unlink(out)
    return table(f"The module's calls against the program (seconds, median of {reps}; the call alone against the "
                 "whole command with its file reads and writes)",
                 ["table", "run", "seconds", "x program", "peak MiB"], rows)


DASK = """
import time, logging
import narvo
import dask.dataframe as dd
from distributed import LocalCluster, Client
cluster = LocalCluster(processes=True, n_workers={workers}, threads_per_worker=1, host="127.0.0.1",
                       dashboard_address=None, preload=["narvo"], silence_logs=logging.ERROR)
client = Client(cluster)
t = time.perf_counter()
rows = len(dd.read_csv({pattern!r}, compression={compression!r}, blocksize=None))
seconds = time.perf_counter() - t
client.close()
cluster.close()
print(rows, seconds)
"""


def dask_section(build, work, files, mib, workers, reps):
    folder = os.path.join(work, f"dask-{files}x{mib}MiB")
    os.makedirs(folder, exist_ok=True)
    for i in range(files):
        csv, packed, xz = prepare(build, folder, f"t{i}", mib, 100 + i)
    runs = {
        "narvo": py_child(build, DASK.format(workers=workers, pattern=os.path.join(folder, "*.narvo"),
                                             compression="narvo")),
        "xz": py_child(build, DASK.format(workers=workers, pattern=os.path.join(folder, "*.csv.xz"),
                                          compression="xz")),
    }
    res = alternate(runs, reps)
    total = {k: sum(os.path.getsize(os.path.join(folder, f)) for f in os.listdir(folder)
                    if f.endswith(".narvo" if k == "narvo" else ".csv.xz")) for k in runs}
    rows = [[label, f"{total[label]:,}", f"{t:.2f}", f"{t / res['xz'][0]:.2f}", f"{rss:.0f}"]
            for label, (t, rss) in res.items()]
    return table(f"Dask: len(read_csv) of {files} files of {mib} MiB on {workers} worker processes (seconds, "
                 f"median of {reps}; peak RSS of the largest process, the workers included)",
                 ["files", "bytes", "seconds", "x xz", "peak MiB"], rows)


MEMBERS_DASK = """
import time, logging
import narvo, narvo.dask
import dask.dataframe as dd
from distributed import LocalCluster, Client
cluster = LocalCluster(processes=True, n_workers={workers}, threads_per_worker=1, host="127.0.0.1",
                       dashboard_address=None, silence_logs=logging.ERROR)
client = Client(cluster)
t = time.perf_counter()
rows = len({frame})
seconds = time.perf_counter() - t
client.close()
cluster.close()
print(rows, seconds)
"""


def members_section(build, work, mib, count, workers, reps):
    """Dask on one table: narvo.dask.read_csv of its file of `count` members
    against dd.read_csv of the plain CSV (Dask's blocksize) and of one .xz
    file (one partition)."""
    csv, _, xz = prepare(build, work, f"gen-{mib}MiB", mib, mib)
    packed = prepare_members(build, csv, count)
    frames = {
        f"narvo.dask.read_csv ({count} members)": f"narvo.dask.read_csv({packed!r})",
        f"narvo.dask.read_csv ({count} members, threads=1)": f"narvo.dask.read_csv({packed!r}, threads=1)",
        f"narvo.dask.read_csv ({count} members, threads=0)": f"narvo.dask.read_csv({packed!r}, threads=0)",
        "dd.read_csv plain CSV (blocksize default)": f"dd.read_csv({csv!r})",
        "dd.read_csv .xz (one partition)": f"dd.read_csv({xz!r}, compression='xz', blocksize=None)",
    }
    runs = {k: py_child(build, MEMBERS_DASK.format(workers=workers, frame=v)) for k, v in frames.items()}
    res = alternate(runs, reps)
    plain, xzt = res["dd.read_csv plain CSV (blocksize default)"][0], res["dd.read_csv .xz (one partition)"][0]
    rows = [[label, f"{t:.2f}", f"{t / plain:.2f}", f"{t / xzt:.2f}", f"{rss:.0f}"] for label, (t, rss) in res.items()]
    return table(f"Dask: len() of one {mib} MiB table on {workers} worker processes (seconds, median of {reps}; "
                 "peak RSS of the largest process)", ["read", "seconds", "x plain", "x .xz", "peak MiB"], rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"), "narvo-python-bench"))
    ap.add_argument("--sizes", default="64,256")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dask-files", type=int, default=8)
    ap.add_argument("--dask-mib", type=int, default=32)
    ap.add_argument("--dask-workers", type=int, default=4)
    ap.add_argument("--members-mib", type=int, default=1024)
    ap.add_argument("--members-count", type=int, default=16)
    ap.add_argument("--only", default="read,codec,dask,members")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    os.makedirs(a.work, exist_ok=True)
    if shutil.which("xz") is None:
        sys.exit("xz is needed (xz-utils)")
    sizes = [int(s) for s in a.sizes.split(",")]
    print(f"{os.cpu_count()} cores ({platform.processor() or platform.machine()}), load average "
          f"{os.getloadavg()[0]:.1f} at the start; Python {platform.python_version()}\n")
    sections = a.only.split(",")
    if "read" in sections:
        print(read_section(build, a.work, sizes, a.reps))
    if "codec" in sections:
        print(codec_section(build, a.work, sizes, a.reps))
    if "dask" in sections:
        print(dask_section(build, a.work, a.dask_files, a.dask_mib, a.dask_workers, a.reps))
    if "members" in sections:
        print(members_section(build, a.work, a.members_mib, a.members_count, a.dask_workers, a.reps))
    print(f"load average {os.getloadavg()[0]:.1f} at the end")


if __name__ == "__main__":
    main()
