#!/usr/bin/python3
"""A table of any size through the Python module, in pieces, by hand (not
run by the tests):

  /usr/bin/python3 bench/python_6g.py --build DIR --csv BIG.csv --more MORE.csv
      [--work DIR] [--member-mib 256] [--piece-mib 16] [--workers 4]
      [--steps write,read,append,joined,dask]

DIR is a release build with the module (DIR/python). The steps, each in a
child process of its own, so that its peak RSS (os.wait4) is its own:

  write   BIG.csv read in pieces of --piece-mib MiB into
          narvo.open(OUT, "wb", member_size=--member-mib MiB, threads=0);
  read    narvo.open(OUT, "rb", threads=0) read in pieces of --piece-mib
          MiB, its SHA-256 and line count against BIG.csv's;
  append  the rows of MORE.csv (its header row left out: more rows of the
          same table) written to narvo.open(OUT, "ab", ...) in pieces;
  joined  OUT read back in pieces against BIG.csv followed by those rows;
  dask    narvo.dask.read_csv(OUT) on a LocalCluster(processes=True,
          n_workers=--workers, one thread each): its partitions (one per
          member) and len() against the rows of the joined table, and the
          largest worker's peak RSS.

The hashes and line counts of the plain tables are taken first, in the
parent, from the files read in the same pieces. Prints one Markdown table.
"""
import argparse
import hashlib
import os
import resource
import subprocess
import sys
import time

MiB = 1 << 20
PY = "/usr/bin/python3"


def digest(files, piece):
    """SHA-256, LF count and length of what the readable files give, joined,
    in reads of `piece` bytes."""
    h, lines, size = hashlib.sha256(), 0, 0
    for src in files:
        while True:
            b = src.read(piece)
            if not b:
                break
            h.update(b)
            lines += b.count(b"\n")
            size += len(b)
    return h.hexdigest(), lines, size


def csv_digest(paths, piece, skip_header=()):
    """digest() of the files at `paths`; a path in skip_header is read from
    after its first line."""
    def files():
        for path in paths:
            with open(path, "rb") as f:
                if path in skip_header:
                    f.readline()
                yield f
    return digest(files(), piece)


def copy_pieces(src, dst, piece):
    n = 0
    while True:
        b = src.read(piece)
        if not b:
            return n
        dst.write(b)
        n += len(b)


def step(args):
    """One step, in the child: prints its result as `key=value` lines."""
    import narvo

    piece = args.piece_mib * MiB
    member = args.member_mib * MiB
    t0 = time.perf_counter()
    if args.child == "write":
        with open(args.csv, "rb") as src, narvo.open(args.out, "wb", member_size=member, threads=0) as dst:
            n = copy_pieces(src, dst, piece)
        print(f"bytes={n}")
    elif args.child in ("read", "joined"):
        with narvo.open(args.out, "rb", threads=0) as src:
            sha, lines, size = digest([src], piece)
        print(f"sha256={sha}\nlines={lines}\nbytes={size}")
    elif args.child == "append":
        with open(args.more, "rb") as src, narvo.open(args.out, "ab", member_size=member, threads=0) as dst:
            src.readline()
            n = copy_pieces(src, dst, piece)
        print(f"bytes={n}")
    elif args.child == "dask":
        import dask
        import narvo.dask
        from distributed import Client, LocalCluster

        dask.config.set({"distributed.worker.daemon": False})
        with LocalCluster(processes=True, n_workers=args.workers, threads_per_worker=1,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            ddf = narvo.dask.read_csv(args.out)
            t1 = time.perf_counter()
            rows = len(ddf)
            took = time.perf_counter() - t1
            peaks = client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        print(f"partitions={ddf.npartitions}\nrows={rows}\ncompute_s={took:.2f}\n"
              f"worker_peak_kib={max(peaks.values())}")
    print(f"seconds={time.perf_counter() - t0:.2f}")


def run_child(args, name):
    env = dict(os.environ, PYTHONPATH=os.path.join(args.build, "python"))
    cmd = [PY, os.path.abspath(__file__), "--child", name, "--build", args.build, "--csv", args.csv, "--more",
           args.more, "--work", args.work, "--member-mib", str(args.member_mib), "--piece-mib",
           str(args.piece_mib), "--workers", str(args.workers)]
    t0 = time.perf_counter()
    p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.perf_counter() - t0
    if status != 0:
        sys.exit(f"step {name} failed (status {status}):\n{out}")
    got = dict(line.split("=", 1) for line in out.split())
    got["peak_mib"] = usage.ru_maxrss / 1024
    got["wall"] = wall
    print(f"{name}: {got}", flush=True)
    return got


def members_of(path):
    sys.path.insert(0, os.path.join(ARGS.build, "python"))
    import narvo

    return narvo.members(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True)
    ap.add_argument("--csv", required=True)
    ap.add_argument("--more", required=True)
    ap.add_argument("--work", default=None)
    ap.add_argument("--member-mib", type=int, default=256)
    ap.add_argument("--piece-mib", type=int, default=16)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--steps", default="write,read,append,joined,dask")
    ap.add_argument("--child", help=argparse.SUPPRESS)
    global ARGS
    args = ARGS = ap.parse_args()
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work or os.path.dirname(args.csv))
    args.out = os.path.join(args.work, "python6g.narvo")
    if args.child:
        return step(args)

    piece = args.piece_mib * MiB
    big = csv_digest([args.csv], piece)
    joined = csv_digest([args.csv, args.more], piece, skip_header=(args.more,))
    print(f"CSV {big}, joined {joined}", flush=True)
    rows, checks = [], []
    for name in args.steps.split(","):
        got = run_child(args, name)
        if name == "write":
            ms = members_of(args.out)
            note = f"{len(ms)} members, {os.path.getsize(args.out):,} bytes"
            checks.append(int(got["bytes"]) == big[2])
        elif name == "read":
            ok = (got["sha256"], int(got["lines"]), int(got["bytes"])) == big
            checks.append(ok)
            note = f"SHA-256 and {int(got['lines']):,} lines {'equal' if ok else 'DIFFER from'} the CSV's"
        elif name == "append":
            ms = members_of(args.out)
            note = f"{int(got['bytes']):,} bytes appended; {len(ms)} members, {os.path.getsize(args.out):,} bytes"
        elif name == "joined":
            ok = (got["sha256"], int(got["lines"]), int(got["bytes"])) == joined
            checks.append(ok)
            note = f"{int(got['bytes']):,} bytes, SHA-256 {'equal to' if ok else 'DIFFERENT from'} the joined CSV's"
        else:
            table = sum(m.original_size for m in members_of(args.out))
            want = (joined if table == joined[2] else big)[1] - 1
            ok = int(got["rows"]) == want
            checks.append(ok)
            note = (f"{got['partitions']} partitions, len() {int(got['rows']):,} rows "
                    f"({'equal to' if ok else 'NOT'} the CSV's {want:,}), compute {got['compute_s']} s, "
                    f"largest worker's peak {int(got['worker_peak_kib']) / 1024:,.0f} MiB")
        rows.append(f"| {name} | {float(got['seconds']):.1f} | {got['peak_mib']:,.0f} | {note} |")
    print(f"\n{os.cpu_count()} cores; {os.path.basename(args.csv)} ({big[2]:,} bytes), "
          f"{os.path.basename(args.more)} ({os.path.getsize(args.more):,} bytes); member_size={args.member_mib} MiB, "
          f"pieces of {args.piece_mib} MiB, threads=0\n")
    print("| step | seconds | peak RSS MiB | result |\n|---|---|---|---|")
    print("\n".join(rows))
    if not all(checks):
        sys.exit("a check failed")


if __name__ == "__main__":
    main()
