#!/usr/bin/env python3
"""Two builds of tarnwick against each other, file by file, in alternating rounds.

Usage: bench/versus.py OLD NEW CORPUS [--rounds N] [--io-floor PATH] [--busy] [--existing]

Each round runs OLD, NEW and (where given) the plain I/O floor once on every
.iff file in CORPUS, in an order that turns round by round, each into a new
output in the temporary folder (the old one removed, untimed, before the run;
with --existing, the one the last run left is replaced). It prints per file the
medians of wall time, CPU time (user + system) and context switches (voluntary
+ involuntary) of each, NEW's wall time against OLD's and against the floor as
the median of the ratios taken pair by pair in the same round, and the worst
of NEW/OLD. With --busy, one program that only spins runs beside them all the
while. Times come from the system's accounting of each finished process
(wait4), so nothing but Python's standard library is needed.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from timing import bmp_bytes, busy_beside, picture_size, run


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("corpus")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--io-floor", default="", help="the build's bench/io_floor, to time as well")
    parser.add_argument("--busy", action="store_true", help="with one spinning program beside")
    parser.add_argument("--existing", action="store_true", help="replace the output the last run left")
    args = parser.parse_args()

    with busy_beside(args.busy) as busy, tempfile.TemporaryDirectory(prefix="versus-") as work:
        print(f"{args.rounds} rounds{', beside one busy program' if busy else ''}; medians: wall and CPU in ms,"
              f" cs = context switches; new/old and new/floor are wall, pair by pair")
        print(f"{'file':28} {'Mpx':>5} {'old wall':>9} {'new wall':>9} {'old cpu':>8} {'new cpu':>8}"
              f" {'old cs':>7} {'new cs':>7} {'new/old':>8} {'worst':>6} {'floor':>7} {'new/floor':>9}")
        for name in sorted(f for f in os.listdir(args.corpus) if f.endswith(".iff")):
            w, h = picture_size(os.path.join(args.corpus, name))
            pixels = w * h
            copies = {}
            for tool in ("old", "new", "floor"):
                copies[tool] = os.path.join(work, tool + "-" + name)
                shutil.copyfile(os.path.join(args.corpus, name), copies[tool])
            commands = {"old": [args.old, copies["old"]], "new": [args.new, copies["new"]]}
            if args.io_floor:
                commands["floor"] = [args.io_floor, copies["floor"], copies["floor"] + ".bmp", str(bmp_bytes(w, h))]
            results = {tool: [] for tool in commands}
            order = list(commands)
            for r in range(args.rounds + 1):
                for tool in order[r % len(order):] + order[:r % len(order)]:
                    output = copies[tool] + ".bmp"
                    if os.path.exists(output) and not args.existing:
                        os.remove(output)
                    figures = run(commands[tool])
                    # The first round only warms the caches.
                    if r:
                        results[tool].append(figures)

            def median(tool, k):
                return statistics.median(x[k] for x in results[tool])

            to_old = [n[0] / o[0] for n, o in zip(results["new"], results["old"])]
            line = (f"{name:28} {pixels / 1e6:5.1f} {median('old', 0) * 1e3:9.1f} {median('new', 0) * 1e3:9.1f}"
                    f" {median('old', 1) * 1e3:8.1f} {median('new', 1) * 1e3:8.1f} {median('old', 2):7.0f}"
                    f" {median('new', 2):7.0f} {statistics.median(to_old):8.3f} {max(to_old):6.2f}")
            if "floor" in results:
                to_floor = [n[0] / f[0] for n, f in zip(results["new"], results["floor"])]
                line += f" {median('floor', 0) * 1e3:7.1f} {statistics.median(to_floor):9.2f}"
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
