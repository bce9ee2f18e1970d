#!/usr/bin/env python3
"""Times whole conversions: tarnwick, two independent decoders and two floors.

Usage: bench/run_bench.py [--rounds N] [--build DIR] [--corpus DIR] [--only TEXT]

Makes the corpus with the build's make_corpus when it is missing, then for
every file runs, in alternating order, round after round:
  tarnwick   tarnwick FILE
  netpbm     ilbmtoppm FILE | ppmtobmp -bpp=24 > OUT
  ffmpeg     ffmpeg -i FILE -pix_fmt bgr24 OUT
  floor      read the input, calloc + memset the BMP's size, write it
  io floor   read the input in 1 MiB pieces, write a new file of the BMP's
             size from one 1 MiB buffer, close: plain I/O and nothing else
and prints the median wall time of each and tarnwick's ratios to the others:
the median of the ratios measured pair by pair in the same round.

Every run writes a new file, as converting an archive does: each output is
removed, untimed, before its run. Outputs left in place would make the next
run truncate them, and the file system then waits for their write-back,
which times the disk rather than the converter. One file is timed once more
with its output already present, which tarnwick then writes into.

Peak memory comes from GNU time in runs of their own, untimed, so that the
script's own pages are not counted (for the netpbm pipeline, its larger
process). The way tarnwick wrote each output comes from strace, also untimed:
"linked" (streamed into an unnamed file, then named), "copied" (streamed,
then copied into the name that was there) or "whole" (one pixel buffer,
written by name).
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"


def timed(command, shell=False):
    """Wall seconds of one finished command."""
    start = time.perf_counter()
    status = subprocess.call(command, shell=shell, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    elapsed = time.perf_counter() - start
    if status != 0:
        raise RuntimeError(f"{command} exited with {status}")
    return elapsed


def peak_kib(command, shell=False):
    """Largest resident set of the command's processes, from GNU time."""
    if not os.path.exists(GNU_TIME):
        return float("nan")
    with tempfile.NamedTemporaryFile("r") as report:
        wrapped = [GNU_TIME, "-f", "%M", "-o", report.name]
        wrapped += ["sh", "-c", command] if shell else command
        status = subprocess.call(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        # A command that failed or is not installed has no peak worth showing.
        return int(report.read().split()[-1]) if status == 0 else float("nan")


def path_taken(command):
    """How tarnwick wrote its output, read off the calls it made."""
    if not shutil.which("strace"):
        return "?"
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.call(["strace", "-f", "-qq", "-e", "trace=openat,linkat", "-o", trace.name] + command,
                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        calls = trace.read()
    unnamed = [line for line in calls.splitlines() if "O_TMPFILE" in line]
    if not unnamed or "= -1" in unnamed[-1]:
        return "whole"
    linked = [line for line in calls.splitlines() if "linkat(" in line]
    return "linked" if linked and linked[-1].rstrip().endswith("= 0") else "copied"


def bmhd_of(path):
    """Width, height and planes from the file's BMHD."""
    with open(path, "rb") as f:
        data = f.read(4096)
    at = data.index(b"BMHD") + 8
    w, h = struct.unpack(">HH", data[at:at + 4])
    return w, h, data[at + 8]


def removed(path):
    if os.path.exists(path):
        os.remove(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build", "bench"))
    parser.add_argument("--corpus", default=os.path.join(HERE, "corpus"))
    parser.add_argument("--only", default="", help="run only files whose name contains this")
    parser.add_argument("--present", default="8planes-byterun1-4096.iff",
                        help="the file also timed with its output already present")
    args = parser.parse_args()

    tarnwick = os.path.join(args.build, "tarnwick")
    floor = os.path.join(args.build, "bench", "floor")
    io_floor = os.path.join(args.build, "bench", "io_floor")
    # make_corpus writes this file last.
    if not os.path.exists(os.path.join(args.corpus, "4planes-2048x4096.iff")):
        os.makedirs(args.corpus, exist_ok=True)
        subprocess.run([os.path.join(args.build, "bench", "make_corpus"), args.corpus], check=True,
                       stdout=subprocess.DEVNULL)
    work = os.path.join(args.corpus, "out")
    os.makedirs(work, exist_ok=True)

    files = sorted(f for f in os.listdir(args.corpus) if f.endswith(".iff") and args.only in f)
    print(f"{args.rounds} rounds; times are medians in ms, memory peak MiB; ratios are tarnwick's")
    print(f"{'file':28} {'Mpx':>5} {'tarnwick':>9} {'netpbm':>9} {'ffmpeg':>9} {'floor':>8} {'io floor':>8}"
          f" {'/fastest':>8} {'/floor':>7} {'/io':>6} {'mem tw':>7} {'np':>6} {'ff':>6} {'io':>5}  path")
    summary = []
    tarnwick_medians = {}
    for name in files:
        source = os.path.join(args.corpus, name)
        w, h, planes = bmhd_of(source)
        bmp_bytes = 54 + max(4, (w * 3 + 3) // 4 * 4) * h
        copy = os.path.join(work, name)
        shutil.copyfile(source, copy)
        present = name == args.present
        commands = {
            "tarnwick": ([tarnwick, copy], False, copy + ".bmp"),
            "netpbm": (f"ilbmtoppm '{copy}' 2>/dev/null | ppmtobmp -bpp=24 > '{copy}.np.bmp'", True,
                       copy + ".np.bmp"),
            "ffmpeg": (["ffmpeg", "-v", "error", "-y", "-i", copy, "-pix_fmt", "bgr24", copy + ".ff.bmp"], False,
                       copy + ".ff.bmp"),
            "floor": ([floor, copy, copy + ".floor.bmp", str(bmp_bytes)], False, copy + ".floor.bmp"),
            "io floor": ([io_floor, copy, copy + ".io.bmp", str(bmp_bytes)], False, copy + ".io.bmp"),
        }
        if present:
            # The output of an earlier run stands under the name each time.
            kept = copy + ".kept"
            subprocess.call([tarnwick, copy], stdout=subprocess.DEVNULL)
            os.replace(copy + ".bmp", kept)
            commands["tarnwick, output present"] = ([tarnwick, copy], False, copy + ".bmp")

        def run(tool):
            command, shell, output = commands[tool]
            removed(output)
            if tool == "tarnwick, output present":
                shutil.copyfile(kept, output)
            try:
                return timed(command, shell)
            except (RuntimeError, OSError):
                # A failed run, or a tool this machine does not have.
                return float("nan")

        order = list(commands)
        times = {t: [] for t in commands}
        fastest, to_floor, to_io = [], [], []
        for r in range(args.rounds):
            round_times = {}
            for t in order[r % len(order):] + order[:r % len(order)]:
                round_times[t] = run(t)
                times[t].append(round_times[t])
            independent = [round_times[t] for t in ("netpbm", "ffmpeg") if round_times[t] == round_times[t]]
            if independent:
                fastest.append(round_times["tarnwick"] / min(independent))
            to_floor.append(round_times["tarnwick"] / round_times["floor"])
            to_io.append(round_times["tarnwick"] / round_times["io floor"])

        peaks = {}
        for t in ("tarnwick", "netpbm", "ffmpeg", "io floor"):
            command, shell, output = commands[t]
            removed(output)
            peaks[t] = peak_kib(command, shell) / 1024
        removed(commands["tarnwick"][2])
        path = path_taken(commands["tarnwick"][0])

        def ms(t):
            good = [x for x in times[t] if x == x]
            return f"{statistics.median(good) * 1000:9.1f}" if good else f"{'failed':>9}"

        ratio_fastest = statistics.median(fastest) if fastest else float("nan")
        ratio_floor = statistics.median(to_floor)
        ratio_io = statistics.median(to_io)
        summary.append((name, w * h, ratio_fastest, ratio_floor, ratio_io))
        tarnwick_medians[name] = statistics.median(x for x in times["tarnwick"] if x == x)
        print(f"{name:28} {w * h / 1e6:5.1f} {ms('tarnwick')} {ms('netpbm')} {ms('ffmpeg')} {ms('floor'):>8}"
              f" {ms('io floor'):>8} {ratio_fastest:8.2f} {ratio_floor:7.2f} {ratio_io:6.2f}"
              f" {peaks['tarnwick']:7.1f} {peaks['netpbm']:6.0f} {peaks['ffmpeg']:6.0f} {peaks['io floor']:5.1f}  {path}")
        if present:
            removed(commands["tarnwick"][2])
            shutil.copyfile(kept, commands["tarnwick"][2])
            present_path = path_taken(commands["tarnwick"][0])
            with_output = [a / b for a, b in zip(times["tarnwick, output present"], times["io floor"])]
            print(f"{'  the same, output present':34} {ms('tarnwick, output present')}"
                  f" {'':48} {statistics.median(with_output):6.2f} {'':33} {present_path}")
            removed(kept)
        for command, shell, output in commands.values():
            removed(output)
        removed(copy)

    # Pictures made for the video boxes against the ordinary picture of the
    # same size and planes.
    ordinary = "4planes-2048x4096.iff"
    for box in ("dctv-4planes-2048x4096.iff", "hame-4planes-2048x4096.iff"):
        if box in tarnwick_medians and ordinary in tarnwick_medians:
            print(f"{box} against {ordinary}: {tarnwick_medians[box] / tarnwick_medians[ordinary]:.2f} times")
    large = [s for s in summary if s[1] >= 1_000_000]
    if large:
        print(f"median over files: /fastest {statistics.median(s[2] for s in summary):.2f}, "
              f"/floor {statistics.median(s[3] for s in summary):.2f}, "
              f"/io floor {statistics.median(s[4] for s in summary):.2f}; worst of files >= 1 Mpx: "
              f"/fastest {max(s[2] for s in large):.2f}, /floor {max(s[3] for s in large):.2f}, "
              f"/io floor {max(s[4] for s in large):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
