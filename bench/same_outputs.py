#!/usr/bin/env python3
"""Whether two builds of tarnwick behave the same on every input.

Usage: bench/same_outputs.py OLD NEW INPUT... [--jobs N] [--timeout SECONDS]

Each INPUT is a file or a folder, walked for every regular file but .bmp and
.md ones. Every file is run by OLD and by NEW, each in a scratch folder of its
own, as `PROG in.iff` in three setups:
  new name        in.iff is a copy of the file, no in.iff.bmp before
  existing name   the same, with in.iff.bmp holding 100000 bytes of 0xEE before
  named pipe      in.iff is a FIFO that the file's bytes are written into
and their stdout, stderr, exit status and in.iff.bmp afterwards (or its
absence) are compared. A diagnostic whose only change is its source line
number (`kind@file.cpp(96): ...`) is listed as a moved line, not a failure;
a timeout is always a failure. Prints counts per setup, then every
difference. Exits 0 when nothing but moved lines differ, else 1.
"""

import argparse
import concurrent.futures
import errno
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

SETUPS = ("new name", "existing name", "named pipe")
PLACE = re.compile(rb"@([^\s@()]+)\((\d+)\): ")
ENV = dict(os.environ, LC_ALL="C")


def inputs_of(paths):
    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        for folder, subfolders, names in os.walk(path):
            subfolders.sort()
            for name in sorted(names):
                full = os.path.join(folder, name)
                if os.path.isfile(full) and not name.endswith((".bmp", ".md")):
                    yield full


def feed_fifo(path, data, finished):
    """Writes data into the FIFO once the program opens it, or gives up when the program has ended."""
    # A blocking open would wait forever for a program that never opens its input.
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno != errno.ENXIO or finished.wait(0.002):
                return
    os.set_blocking(fd, True)
    try:
        with open(fd, "wb") as fifo:
            fifo.write(data)
    except BrokenPipeError:
        pass


def run(program, data, setup, timeout):
    """stdout, stderr, status and the BMP's bytes (None if absent) of one run; status is 'timeout' on a timeout."""
    scratch = tempfile.mkdtemp(prefix="same-outputs-")
    try:
        source, output = os.path.join(scratch, "in.iff"), os.path.join(scratch, "in.iff.bmp")
        feeder, finished = None, threading.Event()
        if setup == "named pipe":
            os.mkfifo(source)
            feeder = threading.Thread(target=feed_fifo, args=(source, data, finished))
            feeder.start()
        else:
            with open(source, "wb") as f:
                f.write(data)
        if setup == "existing name":
            with open(output, "wb") as f:
                f.write(b"\xee" * 100000)
        try:
            done = subprocess.run([os.path.abspath(program), "in.iff"], cwd=scratch, env=ENV, timeout=timeout,
                                  stdin=subprocess.DEVNULL, capture_output=True)
            result = [done.stdout, done.stderr, done.returncode]
        except subprocess.TimeoutExpired as e:
            result = [e.stdout or b"", e.stderr or b"", "timeout"]
        finally:
            finished.set()
            if feeder:
                feeder.join()
        try:
            with open(output, "rb") as f:
                result.append(f.read())
        except FileNotFoundError:
            result.append(None)
        return result
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def bmp_difference(old, new):
    def size(data):
        return "absent" if data is None else f"{len(data)} bytes"
    if old is None or new is None:
        return f"bmp (old {size(old)}, new {size(new)})"
    at = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b), min(len(old), len(new)))
    return f"bmp (first difference at byte {at}; old {size(old)}, new {size(new)})"


def compare(old_program, new_program, path, setup, timeout):
    """('identical', None), ('moved', place pairs) or ('differing', what differs) for one input in one setup."""
    with open(path, "rb") as f:
        data = f.read()
    old, new = run(old_program, data, setup, timeout), run(new_program, data, setup, timeout)
    if "timeout" in (old[2], new[2]):
        timed_out = " and ".join(name for name, r in (("old", old), ("new", new)) if r[2] == "timeout")
        return "differing", f"{timed_out} timed out after {timeout:g} s"
    differing = [name for name, a, b in zip(("stdout", "stderr", "status", "bmp"), old, new) if a != b]
    if not differing:
        return "identical", None
    if differing == ["stderr"] and PLACE.sub(rb"@\1(): ", old[1]) == PLACE.sub(rb"@\1(): ", new[1]):
        places = [[f"{file.decode(errors='replace')}({line.decode()})" for file, line in PLACE.findall(err)]
                  for err in (old[1], new[1])]
        return "moved", [(a, b) for a, b in zip(*places) if a != b]
    if "bmp" in differing:
        differing[-1] = bmp_difference(old[3], new[3])
    return "differing", ", ".join(differing)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old")
    parser.add_argument("new")
    parser.add_argument("inputs", nargs="+", metavar="INPUT")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60, help="seconds a run may take")
    args = parser.parse_args()

    files = list(inputs_of(args.inputs))
    tasks = [(path, setup) for path in files for setup in SETUPS]
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        outcomes = list(pool.map(lambda task: compare(args.old, args.new, *task, args.timeout), tasks))

    print(f"{'setup':14} {'compared':>9} {'identical':>10} {'moved line':>11} {'differing':>10}")
    for setup in SETUPS:
        kinds = [outcome[0] for (_, s), outcome in zip(tasks, outcomes) if s == setup]
        print(f"{setup:14} {len(kinds):9} {kinds.count('identical'):10} {kinds.count('moved'):11}"
              f" {kinds.count('differing'):10}")
    moved = [(path, setup, pairs) for (path, setup), (kind, pairs) in zip(tasks, outcomes) if kind == "moved"]
    if moved:
        print("\nmoved diagnostic lines:")
        for path, setup, pairs in moved:
            for old_place, new_place in pairs:
                print(f"  {path} [{setup}]: {old_place} -> {new_place}")
    failures = [(path, setup, what) for (path, setup), (kind, what) in zip(tasks, outcomes) if kind == "differing"]
    if failures:
        print("\ndifferences:")
        for path, setup, what in failures:
            print(f"  {path} [{setup}]: {what}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
