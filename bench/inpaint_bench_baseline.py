#!/usr/bin/python3
# Baseline for bench/inpaint_bench.cpp: the same outpaint and inpaint-patch steps with
# PIL. Usage: inpaint_bench_baseline.py outpaint SRC OUT_DIR RUNS
#             inpaint_bench_baseline.py patch RESULT OUT_DIR RUNS
# Prints the median seconds of RUNS runs. With --serve, reads "MODE<tab>PATH<tab>OUT_DIR"
# lines and answers each with the seconds of one run, so the benchmark can alternate.
import os
import statistics
import sys
import time

from PIL import Image, ImageDraw


def outpaint(src_path, out_dir):
    src = Image.open(src_path).convert("RGBA")
    sw, sh = src.size
    left = right = 0.5
    tw, th = 3840, 2160
    scale = tw / (sw * (1 + left + right))
    drawn = (max(1, round(sw * scale)), max(1, round(sh * scale)))
    offset = (round(sw * left * scale), 0)
    rgb = src.convert("RGB")
    px = rgb.load()
    total = [0, 0, 0]
    count = 0
    for x in range(0, sw, 8):
        for y in range(24):
            for p in (px[x, y], px[x, sh - 1 - y]):
                total = [a + b for a, b in zip(total, p)]
                count += 1
    for y in range(0, sh, 8):
        for x in range(24):
            for p in (px[x, y], px[sw - 1 - x, y]):
                total = [a + b for a, b in zip(total, p)]
                count += 1
    rim = tuple(t // count for t in total)
    canvas = Image.new("RGB", (tw, th), rim)
    canvas.paste(rgb.resize(drawn, Image.LANCZOS), offset)
    mask = Image.new("RGBA", (tw, th), (0, 0, 0, 0))
    ImageDraw.Draw(mask).rectangle(
        [offset[0], offset[1], offset[0] + drawn[0] - 1, offset[1] + drawn[1] - 1], fill=(0, 0, 0, 255))
    canvas.save(os.path.join(out_dir, "pil-canvas.png"))
    mask.save(os.path.join(out_dir, "pil-mask.png"))


def patch(result_path, out_dir):
    crop = (0, 0, 1500, 1100)
    sel = (400, 300, 1000, 700)
    feather = 12
    img = Image.open(result_path).convert("RGB")
    img = img.resize((crop[2] - crop[0], crop[3] - crop[1]), Image.LANCZOS)
    piece = img.crop((sel[0] - crop[0], sel[1] - crop[1], sel[2] - crop[0], sel[3] - crop[1]))
    w, h = piece.size
    alpha = Image.new("L", (w, h), 255)
    draw = ImageDraw.Draw(alpha)
    for k in range(feather):
        draw.rectangle([k, k, w - 1 - k, h - 1 - k], fill=round(255 * k / feather))
    draw.rectangle([feather, feather, w - feather - 1, h - feather - 1], fill=255)
    piece.putalpha(alpha)
    piece.save(os.path.join(out_dir, "pil-patch.png"))


def serve():
    # One "MODE<tab>PATH<tab>OUT_DIR" line per run; answers with the seconds it took.
    for line in sys.stdin:
        mode, path, out_dir = line.rstrip("\n").split("\t")
        step = outpaint if mode == "outpaint" else patch
        start = time.perf_counter()
        step(path, out_dir)
        print("%.6f" % (time.perf_counter() - start), flush=True)


def main():
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    mode, path, out_dir, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    step = outpaint if mode == "outpaint" else patch
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        step(path, out_dir)
        times.append(time.perf_counter() - start)
    print("%.6f" % statistics.median(times))


main()
