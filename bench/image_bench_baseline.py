"""Times the reference imaging library on the benchmark photo, inside one interpreter.

Usage: image_bench_baseline.py RAW WIDTH HEIGHT. Reads one operation name per line from
standard input, runs that operation once and answers with one line: the seconds it took,
measured around the library call alone ("-1" for an unknown name). The benchmark asks
between its own repetitions, so both sides run under the same load.
"""
import sys
import time

from PIL import Image, ImageFilter

raw, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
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
for line in sys.stdin:
    op = ops.get(line.strip())
    if op is None:
        print(-1, flush=True)
        continue
    t0 = time.perf_counter()
    op()
    print(time.perf_counter() - t0, flush=True)
