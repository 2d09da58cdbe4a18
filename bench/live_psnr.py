#!/usr/bin/python3
"""PSNR of a live recording of a replayed clip against the clip itself.

Each frame of the clip carries its index in two strips of black and white blocks, one at the top
left and one at the bottom left (see stamp_filter in scripts/bench). For each frame of the
recording both strips are read; when they agree, the frame is compared with the clip's frame of
that index over RGB, the rows of the strips left out. A frame whose strips disagree was grabbed
while the player was drawing (torn); one whose blocks are neither clearly dark nor clearly light,
or whose fixed blocks are wrong, is unreadable.

Prints one line of "name value" pairs: frames, matched, unreadable, torn, behind (a stamp older
than one already passed in the clip, beyond what is kept), repeats (a stamp the same as the frame
before), skipped (clip frames between the first and the last stamp seen in no recorded frame),
first and last stamp, psnr (RGB, from the mean squared error over every matched frame: inf when
none differs) and worst (the lowest PSNR of one frame).

usage: live_psnr.py CLIP RECORDING
"""

import math
import subprocess
import sys

import numpy as np

BLOCK = 32  # the side of a block, and the height of a strip
BITS = 12  # the index's bits, after a white and a black block
KEPT = 16  # clip frames kept behind the newest one read, for stamps that step back


def frames(path, width, height, every_stored=False):
    """The frames of a file decoded to RGB, as height x width x 3 arrays: each frame stored once
    when every_stored, else at 30 fps, as a player shows them (a repeated frame again)."""
    size = width * height * 3
    timing = ["-vsync", "passthrough"] if every_stored else ["-vf", "fps=30"]
    with subprocess.Popen(
        ["ffmpeg", "-v", "error", "-i", path, *timing, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
        stdout=subprocess.PIPE,
        bufsize=size,
    ) as decoder:
        try:
            while True:
                data = decoder.stdout.read(size)
                if len(data) < size:
                    break
                yield np.frombuffer(data, np.uint8).reshape(height, width, 3)
        except GeneratorExit:
            decoder.kill()  # the rest is not wanted
            raise
        if decoder.wait() != 0:
            raise RuntimeError(f"ffmpeg could not decode {path}")


def dimensions(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "stream=width,height", "-of", "csv=p=0", path],
        check=True, capture_output=True, text=True).stdout
    width, height = out.strip().split(",")[:2]
    return int(width), int(height)


def read_strip(frame, top):
    """The index in one strip, or None when a block is unclear or a fixed block is wrong."""
    rows = frame[top + BLOCK // 4:top + 3 * BLOCK // 4]
    value = 0
    for block in range(BITS + 2):
        left = block * BLOCK + BLOCK // 4
        level = float(rows[:, left:left + BLOCK // 2].mean())
        if 64 < level < 192:
            return None
        light = level >= 128
        if block == 0 and not light or block == 1 and light:
            return None
        if block >= 2 and light:
            value |= 1 << (block - 2)
    return value


def stamp(frame):
    """("ok", index), ("torn", None) or ("unreadable", None)."""
    top = read_strip(frame, 0)
    bottom = read_strip(frame, frame.shape[0] - BLOCK)
    if top is None or bottom is None:
        return "unreadable", None
    if top != bottom:
        return "torn", None
    return "ok", top


def squared_error(a, b):
    """Sum of squared differences over RGB, the strips' rows left out."""
    d = np.subtract(a[BLOCK:-BLOCK], b[BLOCK:-BLOCK], dtype=np.int16).astype(np.float64).ravel()
    return float(np.dot(d, d))


def psnr(sse, samples):
    return math.inf if sse == 0 else 10 * math.log10(255.0**2 * samples / sse)


def main(clip_path, recording_path):
    width, height = dimensions(recording_path)
    if dimensions(clip_path) != (width, height):
        raise RuntimeError(f"{recording_path} is not {clip_path}'s size")
    clip = frames(clip_path, width, height, every_stored=True)
    kept = {}  # index -> frame, the newest KEPT + 1 read from the clip
    newest = -1
    counts = dict(frames=0, matched=0, unreadable=0, torn=0, behind=0, repeats=0)
    seen = set()
    previous = None
    total_sse = 0.0
    worst = math.inf
    samples = (height - 2 * BLOCK) * width * 3
    for frame in frames(recording_path, width, height):
        counts["frames"] += 1
        state, index = stamp(frame)
        if state != "ok":
            counts[state] += 1
            continue
        while newest < index:
            source = next(clip, None)
            if source is None:
                break
            newest += 1
            kept[newest] = source
            kept.pop(newest - KEPT - 1, None)
        if index not in kept:
            counts["behind" if index < newest else "unreadable"] += 1
            continue
        counts["matched"] += 1
        counts["repeats"] += index == previous
        previous = index
        seen.add(index)
        sse = squared_error(frame, kept[index])
        total_sse += sse
        worst = min(worst, psnr(sse, samples))
    clip.close()
    first, last = (min(seen), max(seen)) if seen else (0, -1)
    counts["skipped"] = last - first + 1 - len(seen)
    mean = psnr(total_sse, samples * counts["matched"]) if counts["matched"] else math.nan
    print(" ".join(f"{k} {v}" for k, v in counts.items()),
          f"first {first} last {last} psnr {mean:.3f} worst {worst:.3f}")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    main(sys.argv[1], sys.argv[2])
