#!/usr/bin/env python3
"""tarnwick against the I/O floor and against its own bound, file by file.

Usage: bench/bounds.py TARNWICK BUILD_BENCH INPUT... [--rounds N] [--busy]

BUILD_BENCH is the bench build's bench/ folder, which holds io_floor and
stages. Each INPUT is an ILBM file or a folder of them (.iff, .ilbm, .dct,
.lbm). For every file, round after round in turning order:
  tarnwick   tarnwick FILE, into a new output (the old one removed, untimed)
  floor      io_floor FILE OUT BMP_BYTES reserve: the input read in 1 MiB
             pieces, a new file of the BMP's size written with its blocks
             set aside first, as tarnwick does; nothing else
and, in the same rounds, `stages` does each part of the conversion alone in
a process of its own (see stages.cpp); less the cost of a `stages` process
that does nothing, they give R reading, W writing (less R: the floor's
writing, from a buffer that holds the input's bytes), D reading and
decoding, and K decoding and converting (less R). With S, the time tarnwick run without
arguments takes, the bound is

  S + max(W, D, (R + W + K) / 2)

the least a design that overlaps the parts on two threads could take; with
P > 2 processors to use, S + max(W, D, (R + W + K) / P) is shown as well.
Prints per file the medians of tarnwick's wall and CPU time and context
switches, the floor's wall time, tarnwick ÷ floor (the median of the ratios
pair by pair in the same round), the parts, the bound and tarnwick ÷ bound;
then the medians over the files of at least 1 Mpx. Times are in ms. With
--busy, one program that only spins runs beside them all the while.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile

from timing import SUFFIXES, bmp_bytes, busy_beside, picture_size, run

PARTS = ("none", "read", "write", "decode", "convert")


def inputs_of(paths):
    for path in paths:
        if os.path.isdir(path):
            yield from sorted(os.path.join(path, f) for f in os.listdir(path) if f.lower().endswith(SUFFIXES))
        else:
            yield path


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("tarnwick")
    parser.add_argument("bench")
    parser.add_argument("inputs", nargs="+")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--busy", action="store_true", help="with one spinning program beside")
    args = parser.parse_args()
    io_floor = os.path.join(args.bench, "io_floor")
    stages = os.path.join(args.bench, "stages")
    processors = len(os.sched_getaffinity(0))

    with busy_beside(args.busy) as busy, tempfile.TemporaryDirectory(prefix="bounds-") as work:
        start_up = statistics.median(run([args.tarnwick])[0] for _ in range(21)) * 1e3
        print(f"{args.rounds} rounds on {processors} processors{', beside one busy program' if busy else ''};"
              f" S = {start_up:.2f} ms; t = tarnwick; times in ms")
        wide = processors > 2
        header = (f"{'file':30} {'Mpx':>5} {'t wall':>7} {'t cpu':>7} {'t cs':>5} {'floor':>7} {'t/floor':>7}"
                  f" {'R':>6} {'W':>6} {'D':>6} {'K':>6} {'bound':>7} {'t/bound':>7}")
        if wide:
            header += f" {'bound' + str(processors):>7} {'t/b' + str(processors):>6}"
        print(header)
        summary = {"t/floor": [], "t/bound": []}
        for path in inputs_of(args.inputs):
            w, h = picture_size(path)
            bmp_length = bmp_bytes(w, h)
            name = os.path.basename(path)
            copy = os.path.join(work, name)
            shutil.copyfile(path, copy)
            out = copy + ".bmp"
            commands = {"t": [args.tarnwick, copy], "floor": [io_floor, copy, out, str(bmp_length), "reserve"]}
            for part in PARTS:
                commands[part] = [stages, copy, out, part]
            results = {tool: [] for tool in commands}
            order = list(commands)
            for r in range(args.rounds + 1):
                for tool in order[r % len(order):] + order[:r % len(order)]:
                    if os.path.exists(out):
                        os.remove(out)
                    figures = run(commands[tool])
                    # The first round only warms the caches.
                    if r:
                        results[tool].append(figures)
            if os.path.exists(out):
                os.remove(out)
            os.remove(copy)

            def median(tool, k):
                return statistics.median(x[k] for x in results[tool])

            def part(name):
                return max(0.0, (median(name, 0) - median("none", 0)) * 1e3)

            read, write, decode = part("read"), max(0.0, part("write") - part("read")), part("decode")
            convert = max(0.0, part("convert") - read)

            t_wall = median("t", 0) * 1e3
            to_floor = statistics.median(t[0] / f[0] for t, f in zip(results["t"], results["floor"]))
            bound = start_up + max(write, decode, (read + write + convert) / 2)
            line = (f"{name[:30]:30} {w * h / 1e6:5.1f} {t_wall:7.2f} {median('t', 1) * 1e3:7.2f}"
                    f" {median('t', 2):5.0f} {median('floor', 0) * 1e3:7.2f} {to_floor:7.2f}"
                    f" {read:6.2f} {write:6.2f} {decode:6.2f} {convert:6.2f} {bound:7.2f} {t_wall / bound:7.2f}")
            if wide:
                bound_p = start_up + max(write, decode, (read + write + convert) / processors)
                line += f" {bound_p:7.2f} {t_wall / bound_p:6.2f}"
            print(line, flush=True)
            if w * h >= 1000000:
                summary["t/floor"].append(to_floor)
                summary["t/bound"].append(t_wall / bound)
        if summary["t/floor"]:
            print(f"files of at least 1 Mpx: median t/floor {statistics.median(summary['t/floor']):.2f},"
                  f" median t/bound {statistics.median(summary['t/bound']):.2f},"
                  f" worst t/bound {max(summary['t/bound']):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
