"""Times the reference imaging library on the benchmark photo, inside one interpreter.

Usage: image_bench_baseline.py RAW WIDTH HEIGHT REPEATS. Prints one line of JSON with
the best time in seconds of each operation, measured around the library call alone.
"""
import json
import sys
import time

from PIL import Image, ImageFilter

raw, w, h, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
with open(raw, "rb") as f:
    img = Image.frombytes("RGB", (w, h), f.read())
img.load()
long_side = 1024
lanczos_size = (long_side, round(h * long_side / w)) if w >= h else (round(w * long_side / h), long_side)

# Float planes (mode F) of the photo's grey, as the text toolkit resamples its grounds.
plane = img.convert("L").convert("F")
small = plane.resize((250, 250), Image.BOX)

ops = {
    "lanczos_1024": lambda: img.resize(lanczos_size, Image.LANCZOS),
    "bilinear_1024x1024": lambda: img.resize((1024, 1024), Image.BILINEAR),
    "median_3x3": lambda: img.filter(ImageFilter.MedianFilter(3)),
    "grey": lambda: img.convert("L"),
    "plane_bilinear_250_to_2000": lambda: small.resize((2000, 2000), Image.BILINEAR),
    "plane_lanczos_1024": lambda: plane.resize(lanczos_size, Image.LANCZOS),
}
best = {}
for name, op in ops.items():
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        op()
        times.append(time.perf_counter() - t0)
    best[name] = min(times)
print(json.dumps(best))
