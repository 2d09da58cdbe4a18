#!/usr/bin/python3
"""Stamps a lossless clip of a mostly still desktop the way live_psnr.py reads stamps, with the
index of the first frame of each run of identical frames rather than each frame's own.

A frame that shows the same picture as the one before keeps the same stamp, so it stays the same
picture: a recorder that writes a repeat for an unchanged screen does so on the replay too, and
live_psnr.py compares each recorded frame with the first frame of its run, which is the same
picture. The strips are those of stamp_filter in scripts/bench: at the top and the bottom, a
white block, a black one and the index's 12 bits, the lowest first, white for 1, 32x32 each.
Writes the stamped clip losslessly (libx264rgb -qp 0) and prints its frames and runs.

usage: stamp_runs.py CLIP OUT
"""

import subprocess
import sys

import numpy as np

from live_psnr import BITS, BLOCK, dimensions, frames


def draw(frame, index):
    for top in (0, frame.shape[0] - BLOCK):
        strip = frame[top:top + BLOCK]
        strip[:, :(BITS + 2) * BLOCK] = 0
        strip[:, :BLOCK] = 255
        for bit in range(BITS):
            if index >> bit & 1:
                left = (bit + 2) * BLOCK
                strip[:, left:left + BLOCK] = 255


def main(clip_path, out_path):
    width, height = dimensions(clip_path)
    encoder = subprocess.Popen(
        ["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-video_size",
         f"{width}x{height}", "-framerate", "30", "-i", "-", "-c:v", "libx264rgb", "-qp", "0",
         "-preset", "ultrafast", out_path],
        stdin=subprocess.PIPE)
    previous = None
    start = count = runs = 0
    for frame in frames(clip_path, width, height, every_stored=True):
        if previous is None or not np.array_equal(frame, previous):
            start = count
            runs += 1
        previous = frame
        stamped = frame.copy()
        draw(stamped, start)
        encoder.stdin.write(stamped.tobytes())
        count += 1
    encoder.stdin.close()
    if encoder.wait() != 0:
        raise RuntimeError(f"ffmpeg could not write {out_path}")
    if count >= 1 << BITS:
        raise RuntimeError(f"{count} frames do not fit the stamps' {BITS} bits")
    print(count, runs)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1], sys.argv[2])
