#!/usr/bin/env python3
"""A folder of pictures converted as a script converts an archive, against
the I/O floor doing the same I/O, in alternating rounds.

Usage: bench/batch.py TARNWICK IO_FLOOR FOLDER... [--rounds N] [--jobs J] [--busy]

For each FOLDER, every round runs, in turning order:
  tarnwick   xargs -P J -n 1 TARNWICK  over the folder's pictures
  floor      xargs -P J -n 4 IO_FLOOR  IN OUT BMP_BYTES reserve for each
each into new outputs in a copy of the folder (the outputs removed, untimed,
before each run), and prints the medians of wall time, tarnwick's CPU time
and tarnwick ÷ floor, the median of the ratios round by round. With --busy,
one program that only spins runs beside them all the while.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from timing import SUFFIXES, bmp_bytes, busy_beside, picture_size, run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tarnwick")
    parser.add_argument("io_floor")
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--busy", action="store_true")
    args = parser.parse_args()
    with busy_beside(args.busy) as busy, tempfile.TemporaryDirectory(prefix="batch-") as work:
        print(f"{args.rounds} rounds, {args.jobs} at a time{', beside one busy program' if busy else ''};"
              f" medians in ms; cpu is tarnwick's")
        print(f"{'folder':24} {'files':>6} {'tarnwick':>9} {'cpu':>8} {'floor':>8} {'t/floor':>8}")
        for folder in args.folders:
            names = sorted(f for f in os.listdir(folder) if f.lower().endswith(SUFFIXES))
            copy = os.path.join(work, os.path.basename(os.path.normpath(folder)))
            os.makedirs(copy)
            for n in names:
                shutil.copyfile(os.path.join(folder, n), os.path.join(copy, n))
            inputs = [os.path.join(copy, n) for n in names]
            runs = {
                "tarnwick": (["xargs", "-P", str(args.jobs), "-n", "1", args.tarnwick], "\n".join(inputs) + "\n"),
                "floor": (["xargs", "-P", str(args.jobs), "-n", "4", args.io_floor],
                          "".join(f"{i} {i}.bmp {bmp_bytes(*picture_size(i))} reserve\n" for i in inputs)),
            }
            results = {k: [] for k in runs}
            order = list(runs)
            for r in range(args.rounds + 1):
                for tool in order[r % 2:] + order[:r % 2]:
                    for i in inputs:
                        if os.path.exists(i + ".bmp"):
                            os.remove(i + ".bmp")
                    figures = run(*runs[tool])
                    if r:
                        results[tool].append(figures)
            ratio = statistics.median(t[0] / f[0] for t, f in zip(results["tarnwick"], results["floor"]))
            print(f"{os.path.basename(os.path.normpath(folder)):24} {len(inputs):6}"
                  f" {statistics.median(x[0] for x in results['tarnwick']) * 1e3:9.1f}"
                  f" {statistics.median(x[1] for x in results['tarnwick']) * 1e3:8.1f}"
                  f" {statistics.median(x[0] for x in results['floor']) * 1e3:8.1f} {ratio:8.3f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
