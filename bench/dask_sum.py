#!/usr/bin/python3
"""A Dask computation over every column of a table of members against the
same computation on the plain CSV (not run by the tests):

  /usr/bin/python3 bench/dask_sum.py --build DIR --csv TABLE.csv --narvo TABLE.narvo
      [--workers 4] [--memory-gib 2] [--reps 3]

DIR is a release build with the module (DIR/python). On one
LocalCluster(processes=True, n_workers=--workers, one thread each,
memory_limit=--memory-gib GiB), the rounds alternate
df.sum(numeric_only=True) over narvo.dask.read_csv(TABLE.narvo) (one
partition per member) and over dd.read_csv(TABLE.csv) (Dask's blocks);
each prints its seconds, and at the end the medians, their ratio and the
largest worker's peak RSS (the workers are restarted before each run, so
each peak is that run's). The two sums must agree.
"""
import argparse
import os
import resource
import statistics
import sys
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--csv", required=True)
    ap.add_argument("--narvo", required=True)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--memory-gib", type=float, default=2)
    ap.add_argument("--reps", type=int, default=3)
    args = ap.parse_args()
    sys.path.insert(0, os.path.join(args.build, "python"))
    os.environ["PYTHONPATH"] = os.path.join(args.build, "python")
    import dask
    import dask.dataframe as dd
    import narvo.dask
    from distributed import Client, LocalCluster

    dask.config.set({"distributed.worker.daemon": False})
    runs = {"narvo": [], "plain": []}
    peaks = {"narvo": [], "plain": []}
    sums = {}
    with LocalCluster(processes=True, n_workers=args.workers, threads_per_worker=1, dashboard_address=None,
                      memory_limit=f"{args.memory_gib}GiB") as cluster, Client(cluster) as client:
        frames = {"narvo": lambda: narvo.dask.read_csv(args.narvo), "plain": lambda: dd.read_csv(args.csv)}
        for r in range(args.reps):
            for name in ("narvo", "plain") if r % 2 == 0 else ("plain", "narvo"):
                client.restart()
                df = frames[name]()
                t0 = time.perf_counter()
                s = df.sum(numeric_only=True).compute()
                took = time.perf_counter() - t0
                peak = max(client.run(lambda: resource.getrusage(resource.RUSAGE_SELF).ru_maxrss).values())
                runs[name].append(took)
                peaks[name].append(peak / 1024)
                sums[name] = s
                print(f"round {r + 1} {name}: {took:.2f} s, {df.npartitions} partitions, worker peak "
                      f"{peak / 1024:,.0f} MiB", flush=True)
    # Integer columns must agree exactly; float sums over other partitions
    # differ in their last bits.
    a, b = sums["narvo"], sums["plain"]
    same = list(a.index) == list(b.index) and all(
        a[k] == b[k] if a.dtype.kind in "iub" or isinstance(a[k], int) else abs(a[k] - b[k]) <= 1e-9 * max(1, abs(b[k]))
        for k in a.index)
    if not same:
        print(f"narvo:\n{a}\nplain:\n{b}")
    med = statistics.median
    print(f"narvo {med(runs['narvo']):.2f} s, plain {med(runs['plain']):.2f} s, ratio "
          f"{med(runs['narvo']) / med(runs['plain']):.3f}; worker peaks {max(peaks['narvo']):,.0f} / "
          f"{max(peaks['plain']):,.0f} MiB; sums {'agree' if same else 'DIFFER'}")


if __name__ == "__main__":
    main()
