#!/usr/bin/python3
"""d of one file of members by two narvo builds, side by side with
xz -d -T0 + sync (the reference of bench/run's members section):

  bench/members_d_pair.py OLD_NARVO NEW_NARVO FILE.narvo FILE.xz ROUNDS

Each round runs in turn OLD d, NEW d (both NARVO_THREADS=0, `d -f`) and
`xz -d -T0 -c FILE.xz > out && sync out`, each under /usr/bin/time with its
output removed first; prints every round, the medians of the per-round
ratios, the median wall and CPU times, the peak RSS and the load."""
import os
import statistics
import subprocess
import sys
import time

old, new, cont, xzf, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
out = os.path.join(os.path.dirname(os.path.abspath(cont)), "members-d-pair.csv")
env = dict(os.environ, NARVO_THREADS="0")


def run(cmd, e=None):
    if os.path.exists(out):
        os.remove(out)
    t0 = time.perf_counter()
    p = subprocess.run(["/usr/bin/time", "-f", "%M %U %S"] + cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                       check=True, env=e)
    wall = time.perf_counter() - t0
    rss, user, system = p.stderr.decode().split()[-3:]
    return wall, int(rss) / 1024, float(user) + float(system)


res = {"old": [], "new": [], "xz": []}
loads = []
for r in range(rounds):
    res["old"].append(run([old, "d", "-f", cont, out], env))
    loads.append(os.getloadavg()[0])
    res["new"].append(run([new, "d", "-f", cont, out], env))
    loads.append(os.getloadavg()[0])
    res["xz"].append(run(["sh", "-c", f"xz -d -T0 -c '{xzf}' > '{out}' && sync '{out}'"]))
    loads.append(os.getloadavg()[0])
    print(f"round {r + 1}: " + ", ".join(f"{k} {v[-1][0]:.2f} s {v[-1][1]:.0f} MiB {v[-1][2]:.1f} CPU s"
                                         for k, v in res.items()), flush=True)
med = statistics.median
for a, b in (("old", "xz"), ("new", "xz"), ("new", "old")):
    rr = [x[0] / y[0] for x, y in zip(res[a], res[b])]
    print(f"{a} / {b}: median {med(rr):.3f}, range {min(rr):.3f}-{max(rr):.3f}")
for k, v in res.items():
    print(f"{k}: median wall {med(x[0] for x in v):.2f} s, CPU {med(x[2] for x in v):.1f} s, "
          f"peak {max(x[1] for x in v):,.0f} MiB")
print(f"load 1-min: median {med(loads):.1f}, {min(loads):.1f}-{max(loads):.1f}; cores {len(os.sched_getaffinity(0))}")
if os.path.exists(out):
    os.remove(out)
