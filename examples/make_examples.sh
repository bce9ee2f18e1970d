#!/usr/bin/env bash
# Remakes the sample pictures. The scene is drawn by the Python below; netpbm's
# ppmtoilbm (Debian package netpbm) encodes all but the Extra-Half-Brite one,
# which the test tree's builder writes (build target sample_maker).
set -euo pipefail
cd "$(dirname "$0")"
maker=${1:-../build/release/tests/sample_maker}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

python3 - "$tmp/scene.ppm" <<'PY'
import math, sys
w, h = 160, 100
rows = []
for y in range(h):
    row = bytearray()
    for x in range(w):
        # A sky going from deep blue to orange, a sun, and dark hills.
        t = y / (h - 1)
        r, g, b = int(40 + 215 * t), int(30 + 120 * t), int(120 - 80 * t)
        if math.hypot(x - 110, y - 55) < 18:
            r, g, b = 255, 220, 90
        if y > 70 + 8 * math.sin(x / 13.0):
            r, g, b = 20 + x // 8, 60 + y // 4, 30
        row += bytes((r, g, b))
    rows.append(bytes(row))
with open(sys.argv[1], "wb") as f:
    f.write(b"P6\n%d %d\n255\n" % (w, h))
    f.write(b"".join(rows))
PY
ppmquant 256 "$tmp/scene.ppm" > "$tmp/256.ppm" 2>/dev/null
ppmquant 16 "$tmp/scene.ppm" > "$tmp/16.ppm" 2>/dev/null
pbmmake -g 160 100 > "$tmp/mask.pbm"

ppmtoilbm -fixplanes 8 -compress "$tmp/256.ppm" > sunset-8planes.iff 2>/dev/null
ppmtoilbm -fixplanes 4 -nocompress "$tmp/16.ppm" > sunset-4planes-plain.iff 2>/dev/null
ppmtoilbm -fixplanes 4 -maskfile "$tmp/mask.pbm" "$tmp/16.ppm" > sunset-masked.iff 2>/dev/null
ppmtoilbm -ham6 "$tmp/scene.ppm" > sunset-ham6.iff 2>/dev/null
ppmtoilbm -ham8 "$tmp/scene.ppm" > sunset-ham8.iff 2>/dev/null
ppmtoilbm -24force "$tmp/scene.ppm" > sunset-24bit.iff 2>/dev/null
"$maker" ehb stripes-ehb.iff
