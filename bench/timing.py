"""What the timing scripts share: the figures of one finished command, a
picture's size and its BMP's, and a busy program to run beside."""

import contextlib
import os
import struct
import subprocess
import sys
import time

SUFFIXES = (".iff", ".ilbm", ".lbm", ".dct")


def run(command, stdin_text=None):
    """Wall seconds, CPU seconds (user + system) and context switches
    (voluntary + involuntary) of one finished command, from the system's
    accounting of it (wait4); stdin_text, where given, is its input."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdin=subprocess.PIPE if stdin_text is not None else None,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if stdin_text is not None:
        child.stdin.write(stdin_text.encode())
        child.stdin.close()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    child.returncode = status
    if status != 0:
        raise RuntimeError(f"{command} ended with status {status}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_nvcsw + usage.ru_nivcsw


def picture_size(path):
    """Width and height, from the file's BMHD."""
    with open(path, "rb") as f:
        data = f.read(1 << 16)
    at = data.index(b"BMHD") + 8
    return struct.unpack(">HH", data[at:at + 4])


def bmp_bytes(w, h):
    """The length of the BMP of a picture of w x h."""
    return 54 + max(4, (w * 3 + 3) // 4 * 4) * h


@contextlib.contextmanager
def busy_beside(wanted):
    """While the block runs, one program that only spins, where wanted;
    yields whether there is one."""
    busy = subprocess.Popen([sys.executable, "-c", "while True: pass"]) if wanted else None
    try:
        yield busy is not None
    finally:
        if busy:
            busy.kill()
            busy.wait()
