#!/usr/bin/env python3
"""Wall time of the checks scripts/test runs before building: scripts/check-layers and
scripts/readme-map --check, each a fresh process on this tree, against a bare baseline in the
same run (a python3 process that walks the same directories and reads every C++ file, which
any check of the sources pays) and against the layer check of another revision (the floors
only, at HEAD by default). Rounds alternate the four; the medians are reported.

    bench/layout_checks_bench.py
    bench/layout_checks_bench.py --rounds 21 --before-rev HEAD~3
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

BARE_READ = r"""
import os, sys
root = sys.argv[1]
n = 0
for top in ("packages", "services", "bench"):
    for dirpath, dirnames, names in os.walk(os.path.join(root, top)):
        dirnames[:] = [d for d in dirnames if d != "node_modules" and not d.startswith(".")]
        for name in names:
            if name.endswith((".h", ".cc")):
                with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                    n += len(f.read())
print(n)
"""


def timed(argv):
    start = time.perf_counter()
    done = subprocess.run(argv, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"layout_checks_bench: {' '.join(argv)} failed: {done.stderr.decode()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--before-rev", default="HEAD",
                        help="the revision whose scripts/check-layers is the 'before' figure")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        # The older script finds the tree from its own place: it runs from scripts/ of a
        # scratch root whose sources are links to this tree's.
        scripts = os.path.join(scratch, "scripts")
        os.makedirs(scripts)
        for top in ("packages", "services", "bench"):
            os.symlink(os.path.join(ROOT, top), os.path.join(scratch, top))
        before = os.path.join(scripts, "check-layers")
        with open(before, "wb") as f:
            f.write(subprocess.run(["git", "show", f"{args.before_rev}:scripts/check-layers"],
                                   cwd=ROOT, check=True, capture_output=True).stdout)
        runs = {
            "bare read (baseline)": [sys.executable, "-c", BARE_READ, ROOT],
            f"check-layers at {args.before_rev}": [sys.executable, before],
            "check-layers": [sys.executable, os.path.join(ROOT, "scripts/check-layers")],
            "readme-map --check": [sys.executable, os.path.join(ROOT, "scripts/readme-map"),
                                   "--check"],
        }
        times = {name: [] for name in runs}
        for name, argv in runs.items():  # one warm-up each: the page cache holds the tree
            timed(argv)
        for _ in range(args.rounds):
            for name, argv in runs.items():
                times[name].append(timed(argv))

    baseline = statistics.median(times["bare read (baseline)"])
    print(f"{'run':34} {'median ms':>10} {'min ms':>8} {'x baseline':>11}")
    for name, samples in times.items():
        median = statistics.median(samples)
        print(f"{name:34} {median * 1000:10.0f} {min(samples) * 1000:8.0f} "
              f"{median / baseline:11.2f}")


if __name__ == "__main__":
    main()
