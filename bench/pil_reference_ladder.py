"""Baseline for generation_bench: the reference-image shrinking ladder run with PIL.

Usage: pil_reference_ladder.py FILE MAX_BYTES FLATTEN(0|1) REPEAT
Prints the median seconds of one whole run (read, decode, ladder) and the final size.
With --serve instead, reads "FILE MAX_BYTES FLATTEN" lines from standard input and
answers each with "SECONDS SIZE" for one run, so a benchmark can alternate with it.
"""
import io
import statistics
import sys
import time

from PIL import Image, ImageOps

LADDER = [(4096, 88), (1600, 84), (1280, 80), (1024, 76), (768, 72), (512, 68)]


def fit_inside(img, edge):
    w, h = img.size
    long_side = max(w, h)
    if long_side <= edge:
        return img
    scale = edge / long_side
    nw = edge if w >= h else max(1, round(w * scale))
    nh = edge if h > w else max(1, round(h * scale))
    return img.resize((nw, nh), Image.LANCZOS)


def shrink(path, max_bytes, flatten):
    with open(path, "rb") as f:
        raw = f.read()
    img = ImageOps.exif_transpose(Image.open(io.BytesIO(raw)))
    has_alpha = img.mode in ("LA", "RGBA") or (img.mode == "P" and "transparency" in img.info)
    best = None
    if flatten and has_alpha:
        rgba = img.convert("RGBA")
        flat = Image.new("RGB", rgba.size, (255, 255, 255))
        flat.paste(rgba, mask=rgba.split()[3])
        img, has_alpha = flat, False
    else:
        if len(raw) <= max_bytes:
            return raw
        best = raw
    if has_alpha:
        for edge, _ in LADDER:
            buf = io.BytesIO()
            fit_inside(img, edge).save(buf, "PNG", optimize=True, compress_level=9)
            data = buf.getvalue()
            if best is None or len(data) < len(best):
                best = data
            if len(best) <= max_bytes:
                return best
    for edge, quality in LADDER:
        buf = io.BytesIO()
        fit_inside(img, edge).convert("RGB").save(
            buf, "JPEG", quality=quality, optimize=True, progressive=True)
        data = buf.getvalue()
        if best is None or len(data) < len(best):
            best = data
        if len(best) <= max_bytes:
            break
    return best if best is not None else raw


def serve():
    for line in sys.stdin:
        path, max_bytes, flatten = line.rsplit(" ", 2)
        start = time.perf_counter()
        size = len(shrink(path, max(1, int(max_bytes)), flatten.strip() == "1"))
        print(f"{time.perf_counter() - start:.6f} {size}", flush=True)


def main():
    if sys.argv[1:] == ["--serve"]:
        serve()
        return
    path, max_bytes, flatten, repeat = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", int(sys.argv[4])
    times = []
    size = 0
    for _ in range(repeat):
        start = time.perf_counter()
        size = len(shrink(path, max(1, max_bytes), flatten))
        times.append(time.perf_counter() - start)
    print(f"{statistics.median(times):.6f} {size}")


if __name__ == "__main__":
    main()
