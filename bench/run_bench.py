#!/usr/bin/env python3
"""Times whole conversions: tarnwick, two independent decoders and the floor.

Usage: bench/run_bench.py [--rounds N] [--build DIR] [--corpus DIR]

Makes the corpus with the build's make_corpus when it is missing, then for
every file runs, in alternating order, round after round:
  tarnwick   tarnwick FILE
  netpbm     ilbmtoppm FILE | ppmtobmp -bpp=24 > OUT
  ffmpeg     ffmpeg -i FILE -pix_fmt bgr24 OUT
  floor      read the input, calloc + memset the BMP's size, write it
and prints the median wall time and peak resident memory of each (from the
system's accounting of the finished process; for the netpbm pipeline, its
larger process), and tarnwick's ratios to the others: the median of the
ratios measured pair by pair in the same round.

Every run writes a new file, as converting an archive does: each output is
removed, untimed, as soon as its run ends. Outputs left in place would make
the next run truncate them, and the file system then waits for their
write-back, which times the disk rather than the converter.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def run(command, shell=False):
    """Wall seconds and peak KiB of one finished command."""
    start = time.perf_counter()
    proc = subprocess.Popen(command, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise RuntimeError(f"{command} exited with {proc.returncode}")
    return elapsed, usage.ru_maxrss


def bmhd_of(path):
    """Width, height and planes from the file's BMHD."""
    with open(path, "rb") as f:
        data = f.read(4096)
    at = data.index(b"BMHD") + 8
    w, h = struct.unpack(">HH", data[at:at + 4])
    return w, h, data[at + 8]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    parser.add_argument("--only", default="", help="run only files whose name contains this")
    args = parser.parse_args()

    tarnwick = os.path.join(args.build, "tarnwick")
    floor = os.path.join(args.build, "bench", "floor")
    if not os.path.exists(os.path.join(args.corpus, "5planes-320x200.iff")):
        os.makedirs(args.corpus, exist_ok=True)
        subprocess.run([os.path.join(args.build, "bench", "make_corpus"), args.corpus], check=True,
                       stdout=subprocess.DEVNULL)
    work = os.path.join(args.corpus, "out")
    os.makedirs(work, exist_ok=True)

    files = sorted(f for f in os.listdir(args.corpus) if f.endswith(".iff") and args.only in f)
    print(f"{args.rounds} rounds; times are medians in ms, memory peak MiB; ratios are tarnwick's")
    header = (f"{'file':28} {'Mpx':>5} {'tarnwick':>9} {'netpbm':>9} {'ffmpeg':>9} {'floor':>9}"
              f" {'/fastest':>8} {'/floor':>7} {'mem tw':>7} {'np':>6} {'ff':>6} {'floor':>6} {'budget':>7}")
    print(header)
    summary = []
    for name in files:
        source = os.path.join(args.corpus, name)
        w, h, planes = bmhd_of(source)
        row = max(4, (w * 3 + 3) // 4 * 4)
        bmp_bytes = 54 + row * h
        planar = (w + 15) // 16 * 2 * h * planes
        budget = (os.path.getsize(source) + planar + bmp_bytes) / 2**20 + 16
        copy = os.path.join(work, name)
        shutil.copyfile(source, copy)
        def fresh(seconds_and_kib, output):
            os.remove(output)
            return seconds_and_kib

        tools = {
            "tarnwick": lambda: fresh(run([tarnwick, copy]), copy + ".bmp"),
            "netpbm": lambda: fresh(
                run(f"ilbmtoppm '{copy}' 2>/dev/null | ppmtobmp -bpp=24 > '{copy}.np.bmp'", shell=True),
                copy + ".np.bmp"),
            "ffmpeg": lambda: fresh(
                run(["ffmpeg", "-v", "error", "-y", "-i", copy, "-pix_fmt", "bgr24", copy + ".ff.bmp"]),
                copy + ".ff.bmp"),
            "floor": lambda: fresh(run([floor, copy, copy + ".floor.bmp", str(bmp_bytes)]), copy + ".floor.bmp"),
        }
        order = list(tools)
        times = {t: [] for t in tools}
        peaks = {t: [] for t in tools}
        fastest, to_floor = [], []
        for r in range(args.rounds):
            round_times = {}
            for t in order[r % 4:] + order[:r % 4]:
                try:
                    seconds, kib = tools[t]()
                except RuntimeError:
                    seconds, kib = float("nan"), 0
                round_times[t] = seconds
                times[t].append(seconds)
                peaks[t].append(kib)
            independent = [round_times[t] for t in ("netpbm", "ffmpeg") if round_times[t] == round_times[t]]
            if independent:
                fastest.append(round_times["tarnwick"] / min(independent))
            to_floor.append(round_times["tarnwick"] / round_times["floor"])

        def ms(t):
            good = [x for x in times[t] if x == x]
            return f"{statistics.median(good) * 1000:9.1f}" if good else f"{'failed':>9}"

        def mib(t):
            return f"{max(peaks[t]) / 1024:6.0f}"

        ratio_fastest = statistics.median(fastest) if fastest else float("nan")
        ratio_floor = statistics.median(to_floor)
        summary.append((name, w * h, ratio_fastest, ratio_floor, max(peaks["tarnwick"]) / 1024, budget))
        print(f"{name:28} {w * h / 1e6:5.1f} {ms('tarnwick')} {ms('netpbm')} {ms('ffmpeg')} {ms('floor')}"
              f" {ratio_fastest:8.2f} {ratio_floor:7.2f} {max(peaks['tarnwick']) / 1024:7.0f} {mib('netpbm')}"
              f" {mib('ffmpeg')} {mib('floor')} {budget:7.0f}")
        for suffix in ("", ".bmp", ".np.bmp", ".ff.bmp", ".floor.bmp"):
            if os.path.exists(copy + suffix):
                os.remove(copy + suffix)

    large = [s for s in summary if s[1] >= 1_000_000]
    if large:
        print(f"median over files: /fastest {statistics.median(s[2] for s in summary):.2f}, "
              f"/floor {statistics.median(s[3] for s in summary):.2f}; "
              f"worst of files >= 1 Mpx: /fastest {max(s[2] for s in large):.2f}, /floor {max(s[3] for s in large):.2f}; "
              f"memory within budget: {all(s[4] <= s[5] for s in summary)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
