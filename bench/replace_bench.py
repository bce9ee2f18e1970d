#!/usr/bin/env python3
"""Times replacing an existing output against the plain floor of doing so.

For each picture of the corpus, in alternating rounds:
  tarnwick, replacing   the converter run with its output already present
  replace floor         io_floor with "replace": read the input, write the
                        BMP's bytes under a name of its own, fdatasync, rename
                        over the output
  tarnwick, new name    the converter writing an output that does not exist
  OLD, new name         the same with another build (--old), to compare
Prints medians in milliseconds and the median ratio of the first two, round
by round. Usage: replace_bench.py --tarnwick T --io-floor F [--old O] CORPUS
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def timed(command, cwd):
    started = time.perf_counter()
    subprocess.run(command, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return (time.perf_counter() - started) * 1000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--tarnwick", required=True)
    parser.add_argument("--io-floor", required=True)
    parser.add_argument("--old", default="")
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--work", default="replace-bench-work")
    parser.add_argument("corpus")
    args = parser.parse_args()
    os.makedirs(args.work, exist_ok=True)
    work = os.path.abspath(args.work)
    ratios = []
    print(f"{'file':28} {'replacing':>10} {'floor':>8} {'ratio':>6} {'new name':>9} {'old, new':>9}")
    for name in sorted(f for f in os.listdir(args.corpus) if f.endswith(".iff")):
        source = os.path.join(args.corpus, name)
        shutil.copyfile(source, os.path.join(work, "in.iff"))
        out = os.path.join(work, "in.iff.bmp")
        subprocess.run([args.tarnwick, "in.iff"], cwd=work, stdout=subprocess.DEVNULL, check=True)
        size = os.path.getsize(out)
        kept = out + ".kept"
        shutil.copyfile(out, kept)
        times = {"replacing": [], "floor": [], "new": [], "old": []}
        for _ in range(args.rounds):
            shutil.copyfile(kept, out)
            times["replacing"].append(timed([args.tarnwick, "in.iff"], work))
            shutil.copyfile(kept, out)
            times["floor"].append(timed([args.io_floor, "in.iff", out, str(size), "replace"], work))
            # The two builds on a new name, each first in every other round.
            builds = [("new", args.tarnwick)] + ([("old", args.old)] if args.old else [])
            for key, program in builds if len(times["new"]) % 2 == 0 else reversed(builds):
                os.remove(out)
                times[key].append(timed([program, "in.iff"], work))
        ratio = statistics.median(a / b for a, b in zip(times["replacing"], times["floor"]))
        ratios.append(ratio)

        def ms(key):
            return f"{statistics.median(times[key]):.1f}" if times[key] else "-"

        print(f"{name:28} {ms('replacing'):>10} {ms('floor'):>8} {ratio:6.2f} {ms('new'):>9} {ms('old'):>9}")
        os.remove(kept)
    print(f"median ratio replacing / floor over the corpus: {statistics.median(ratios):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
