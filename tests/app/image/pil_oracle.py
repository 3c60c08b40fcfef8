"""Runs the reference imaging library on raw rasters for the image tests.

Usage: pil_oracle.py JOBS.json. Each job names an operation, raw input files (mode, size)
and a raw output file; the output is the operation's result as raw bytes.
"""
import json
import sys

from PIL import Image, ImageFilter, ImageOps

FILTERS = {
    "nearest": Image.NEAREST,
    "box": Image.BOX,
    "bilinear": Image.BILINEAR,
    "bicubic": Image.BICUBIC,
    "lanczos": Image.LANCZOS,
}


def load(job, key="in"):
    with open(job[key], "rb") as f:
        data = f.read()
    mode = job.get(key + "_mode", job.get("mode"))
    return Image.frombytes(mode, (job[key + "_w"], job[key + "_h"]), data)


def run(job):
    op = job["op"]
    if op == "resize":
        return load(job).resize((job["w"], job["h"]), FILTERS[job["filter"]])
    if op in ("max", "min", "median"):
        cls = {"max": ImageFilter.MaxFilter, "min": ImageFilter.MinFilter,
               "median": ImageFilter.MedianFilter}[op]
        return load(job).filter(cls(job["size"]))
    if op == "grey":
        return load(job).convert("L")
    if op == "premultiply":
        return load(job).convert("RGBa")
    if op == "unpremultiply":
        return load(job).convert("RGBA")
    if op == "alpha_composite":
        dst = load(job, "in")
        dst.alpha_composite(load(job, "in2"), (job["x"], job["y"]))
        return dst
    if op == "paste":
        dst = load(job, "in")
        dst.paste(load(job, "in2"), (job["x"], job["y"]), load(job, "in3"))
        return dst
    if op == "open":
        return Image.open(job["in"])
    if op == "animate":
        first = load(job)
        second = first.transpose(Image.ROTATE_180)
        if job["format"] == "GIF":
            first, second = first.convert("P"), second.convert("P")
        first.save(job["out"] + ".file", format=job["format"], save_all=True,
                   append_images=[second], **job.get("params", {}))
        return Image.open(job["out"] + ".file")
    if op == "save":
        img = load(job)
        if "convert" in job:
            img = img.convert(job["convert"], **job.get("convert_params", {}))
        if job.get("sixteen"):
            img = Image.frombytes("I;16", img.size, bytes(v for p in img.tobytes() for v in (p, p)))
        params = dict(job.get("params", {}))
        if "orientation" in job:
            if job["format"] == "TIFF":
                params["tiffinfo"] = {274: job["orientation"]}
            else:
                exif = Image.Exif()
                exif[274] = job["orientation"]
                params["exif"] = exif.tobytes()
        img.save(job["out"] + ".file", format=job["format"], **params)
        decoded = Image.open(job["out"] + ".file")
        if job.get("transpose"):
            # The library's TIFF reader applies the orientation tag while loading.
            if job["format"] == "TIFF":
                decoded.load()
            else:
                decoded = ImageOps.exif_transpose(decoded)
        return decoded.convert(job["ref_mode"]) if "ref_mode" in job else decoded
    raise ValueError(op)


def main():
    with open(sys.argv[1]) as f:
        jobs = json.load(f)
    for job in jobs:
        out = run(job)
        if "out_mode" in job and out.mode != job["out_mode"]:
            out = out.convert(job["out_mode"])
        with open(job["out"], "wb") as f:
            f.write(out.tobytes())
        with open(job["out"] + ".size", "w") as f:
            f.write("%d %d %s" % (out.size[0], out.size[1], out.mode))


main()
