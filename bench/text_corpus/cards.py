"""Seeded e-commerce cards with ground truth, for the text-edit quality benchmark and tests.

A card is described by plain data (ground, shapes, capsules, lines of text segments) and
rendered with PIL in Debian's fonts. The same description renders the truth of every
requested edit: the card drawn again with one line's new text, everything else identical.

    /usr/bin/python3 cards.py --out DIR [--count N] [--seed S]
    /usr/bin/python3 cards.py --out DIR --desc card.json   (one described card, for tests)

Writes per card NAME.png, NAME.json (the truth) and NAME_eK.png (truth of edit K), plus
corpus.json listing every card. Truth JSON:
  {name, size: [w, h], tags: [...], group, lines: [{id, text, box, tags, anchor,
   segments: [{text, font, index, size, colour, box}], capsule}],
   edits: [{id, line, kind, tags, old, new, new_segments, truth, new_box, window}]}
Boxes are [x0, y0, x1, y1) ink boxes (pixels whose ink coverage is above 1/4).
"""
import argparse
import copy
import json
import os
import random
import re
import sys

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont

NOTO = "/usr/share/fonts/opentype/noto/"
FONTS = {
    # name: (path, face index, weight, covers CJK)
    "noto-sans-sc-regular": (NOTO + "NotoSansCJK-Regular.ttc", 2, "regular", True),
    "noto-sans-sc-bold": (NOTO + "NotoSansCJK-Bold.ttc", 2, "bold", True),
    "noto-serif-sc-regular": (NOTO + "NotoSerifCJK-Regular.ttc", 2, "regular", True),
    "noto-serif-sc-bold": (NOTO + "NotoSerifCJK-Bold.ttc", 2, "bold", True),
    "wqy-zenhei": ("/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc", 0, "regular", True),
    "dejavu-sans": ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0, "regular", False),
    "dejavu-sans-bold": ("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 0, "bold", False),
    "liberation-sans": ("/usr/share/fonts/truetype/liberation2/LiberationSans-Regular.ttf", 0,
                        "regular", False),
    "liberation-sans-bold": ("/usr/share/fonts/truetype/liberation2/LiberationSans-Bold.ttf", 0,
                             "bold", False),
}

CJK_TEXTS = ["限时特惠", "新品上市", "全场5折", "低至49.45元/天", "12期免息", "满300减50", "包邮到家",
             "爆款直降", "官方旗舰店", "到手价", "立即抢购", "3折起", "买一送一", "限时抢购", "品质保障",
             "第2件半价", "领券立减20元", "7天无理由退换", "正品保证", "每满199减30", "今日特价",
             "会员专享", "前100名送好礼", "直降300元", "特惠 99元"]
LATIN_TEXTS = ["Free shipping on all orders", "NEW ARRIVAL", "SALE", "Best Seller", "Limited Offer",
               "50% OFF", "Buy 2 Get 1", "Shop now", "Only 3 left", "Summer Collection 2027"]
DIGIT_TEXTS = ["¥99", "199.00", "2027", "49.45", "¥1299", "88", "¥39.9", "-30%"]
MIXED_TEXTS = ["限时特惠 ¥99", "到手价 ¥1299", "立省800元", "iPhone 15 立减500", "限量100件",
               "¥59 包邮", "VIP 专享 8.8折", "特惠 99元", "满2件打9折"]
BADGE_TEXTS = ["新品", "HOT", "5折", "包邮", "NEW", "热卖", "-20%", "直降"]
TWO_SIZE = [("12期免息", "低至49.45元/天"), ("¥", "1299"), ("到手价", "¥399"), ("限时", "3折起"),
            ("SALE", "up to 50% off"), ("立减", "200元")]
SAME_LENGTH_WORDS = {"限时": "今日", "特惠": "钜惠", "新品": "爆款", "上市": "热卖", "全场": "店铺",
                     "包邮": "直发", "抢购": "秒杀", "品质": "服务", "正品": "官方", "会员": "新人",
                     "SALE": "DEAL", "Best": "Top!", "Shop": "Join", "NEW": "HOT"}

CARD_SIZES = [(800, 800), (750, 1000), (1000, 1000), (1200, 800), (1500, 1500), (640, 900)]


def lum(c):
    return 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2]


def has_cjk(text):
    return any(ord(ch) > 0x2E80 for ch in text)


def script_tag(text):
    cjk = has_cjk(text)
    latin = bool(re.search(r"[A-Za-z]", text))
    digits = bool(re.search(r"[0-9]", text))
    if cjk and (latin or digits):
        return "mixed"
    if cjk:
        return "cjk"
    if latin:
        return "latin" if not digits else "mixed"
    return "digits"


_font_cache = {}


def font(name, size):
    key = (name, size)
    if key not in _font_cache:
        path, index, _, _ = FONTS[name]
        _font_cache[key] = ImageFont.truetype(path, size, index=index)
    return _font_cache[key]


# ---- Grounds -----------------------------------------------------------------------------

def render_ground(g, w, h):
    rng = np.random.default_rng(g["seed"])
    kind = g["kind"]
    c0 = np.array(g["colour"], dtype=np.float32)
    if kind == "flat":
        arr = np.broadcast_to(c0, (h, w, 3)).copy()
    elif kind in ("graded", "grainy_graded"):
        c1 = np.array(g["colour2"], dtype=np.float32)
        ang = g["angle"]
        yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
        t = (xx * np.cos(ang) + yy * np.sin(ang))
        t = (t - t.min()) / max(1e-6, t.max() - t.min())
        arr = c0 * (1 - t[..., None]) + c1 * t[..., None]
    elif kind == "grainy":
        arr = np.broadcast_to(c0, (h, w, 3)).copy()
    elif kind == "photo":
        # Low-frequency colour field around the base colour, like a soft studio backdrop.
        small = rng.normal(0, g["amplitude"], size=(5, 5, 3)).astype(np.float32)
        field = np.array(Image.fromarray(np.clip(small + 128, 0, 255).astype(np.uint8)).resize(
            (w, h), Image.BICUBIC), dtype=np.float32) - 128
        arr = c0 + field
    else:
        raise ValueError(kind)
    if kind in ("grainy", "photo") or g.get("grain"):
        sigma = g.get("grain", 4.0 if kind == "photo" else 10.0)
        arr = arr + rng.normal(0, sigma, size=arr.shape).astype(np.float32)
    return Image.fromarray(np.clip(arr + 0.5, 0, 255).astype(np.uint8), "RGB")


def draw_smooth(img, shape):
    """A filled rounded rectangle or ellipse, drawn 4x larger and reduced (antialiased)."""
    x0, y0, x1, y1 = shape["box"]
    pad = 2
    ss = 4
    bw, bh = x1 - x0 + 2 * pad, y1 - y0 + 2 * pad
    m = Image.new("L", (bw * ss, bh * ss), 0)
    d = ImageDraw.Draw(m)
    box = (pad * ss, pad * ss, (pad + x1 - x0) * ss - 1, (pad + y1 - y0) * ss - 1)
    if shape["kind"] == "ellipse":
        d.ellipse(box, fill=255)
    else:
        d.rounded_rectangle(box, radius=int(shape.get("radius", 0) * ss), fill=255)
    m = m.resize((bw, bh), Image.LANCZOS)
    layer = Image.new("RGB", (bw, bh), tuple(shape["colour"]))
    img.paste(layer, (x0 - pad, y0 - pad), m)


# ---- Text --------------------------------------------------------------------------------

def layout_segments(line, segments=None):
    """Origins (x, baseline y) of each segment, following the line's anchor."""
    segs = segments if segments is not None else line["segments"]
    gap = line.get("gap", 0)
    widths = [font(s["font"], s["size"]).getlength(s["text"]) for s in segs]
    total = sum(widths) + gap * (len(segs) - 1)
    if line["anchor"] == "centre":
        x = line["cx"] - total / 2
    else:
        x = line["x"]
    out = []
    for s, wd in zip(segs, widths):
        out.append((x, s))
        x += wd + gap
    return out


def render_line_masks(line, w, h, segments=None):
    """One coverage mask per segment (mode L, card size)."""
    masks = []
    for x, s in layout_segments(line, segments):
        m = Image.new("L", (w, h), 0)
        d = ImageDraw.Draw(m)
        f = font(s["font"], s["size"])
        if line.get("align") == "middle":
            d.text((x, line["mid"]), s["text"], font=f, fill=255, anchor="lm")
        else:
            d.text((x, line["baseline"]), s["text"], font=f, fill=255, anchor="ls")
        masks.append(m)
    return masks


def ink_box(mask):
    a = np.asarray(mask) > 63
    ys, xs = np.nonzero(a)
    if len(xs) == 0:
        return None
    return [int(xs.min()), int(ys.min()), int(xs.max()) + 1, int(ys.max()) + 1]


def union(a, b):
    if a is None:
        return b
    if b is None:
        return a
    return [min(a[0], b[0]), min(a[1], b[1]), max(a[2], b[2]), max(a[3], b[3])]


def render(desc, replace=None):
    """The card as an RGB image and the ink boxes of its lines and segments.

    replace: (line id, new segments) draws that line with other text."""
    w, h = desc["size"]
    img = render_ground(desc["ground"], w, h)
    for shape in desc.get("shapes", []):
        draw_smooth(img, shape)
    boxes = {}
    for line in desc["lines"]:
        if line.get("capsule"):
            draw_smooth(img, line["capsule"])
        segs = line["segments"]
        if replace and replace[0] == line["id"]:
            segs = replace[1]
        masks = render_line_masks(line, w, h, segs)
        seg_boxes = []
        for m, s in zip(masks, segs):
            layer = Image.new("RGB", (w, h), tuple(s["colour"]))
            img.paste(layer, (0, 0), m)
            seg_boxes.append(ink_box(m))
        box = None
        for b in seg_boxes:
            box = union(box, b)
        boxes[line["id"]] = (box, seg_boxes)
    return img, boxes


# ---- Random descriptions -------------------------------------------------------------------

def pick_font(rng, text, weight=None):
    names = [n for n, (_, _, wt, cjk) in FONTS.items()
             if (cjk or not (has_cjk(text) or "¥" in text)) and (weight is None or wt == weight)]
    if not has_cjk(text) and rng.random() < 0.5:
        latin = [n for n in names if not FONTS[n][3]]
        names = latin or names
    return rng.choice(names)


def random_colours(rng, polarity):
    """(ground colour, text colour) with contrast."""
    if polarity == "dark_on_light":
        ground = [rng.randint(200, 255), rng.randint(195, 255), rng.randint(185, 255)]
        text = rng.choice([[20, 20, 20], [40, 40, 48], [200, 20, 30], [170, 30, 20], [30, 60, 150],
                           [90, 40, 10], [0, 0, 0]])
    else:
        ground = rng.choice([[20, 20, 24], [40, 30, 80], [150, 20, 30], [200, 60, 10], [10, 60, 40],
                             [30, 50, 110], [60, 60, 60]])
        ground = [max(0, min(255, c + rng.randint(-15, 15))) for c in ground]
        text = rng.choice([[255, 255, 255], [250, 240, 200], [255, 220, 90], [240, 240, 240]])
    return ground, text


def random_ground(rng, kind, colour):
    g = {"kind": kind, "colour": colour, "seed": rng.randint(0, 2 ** 31)}
    if kind == "graded":
        g["colour2"] = [max(0, min(255, c + rng.randint(-45, 45))) for c in colour]
        g["angle"] = rng.uniform(0, 3.1416)
    if kind == "grainy":
        g["grain"] = rng.uniform(6, 14)
    if kind == "photo":
        g["amplitude"] = rng.uniform(15, 30)
    return g


def capsule_for(rng, box, colour, badge=False):
    x0, y0, x1, y1 = box
    th = y1 - y0
    px = rng.uniform(0.3, 0.9) * th + rng.random() * 3
    py = rng.uniform(0.2, 0.5) * th + rng.random() * 3
    cb = [int(x0 - px), int(y0 - py), int(x1 + px), int(y1 + py)]
    if badge:
        side = max(cb[2] - cb[0], cb[3] - cb[1])
        cx, cy = (cb[0] + cb[2]) // 2, (cb[1] + cb[3]) // 2
        cb = [cx - side // 2, cy - side // 2, cx + side - side // 2, cy + side - side // 2]
    hh = cb[3] - cb[1]
    radius = rng.uniform(0.15, 0.5) * hh
    return {"kind": "ellipse" if badge and rng.random() < 0.5 else "round", "box": cb,
            "radius": radius, "colour": colour}


def choose_text(rng, script):
    pool = {"cjk": CJK_TEXTS, "latin": LATIN_TEXTS, "digits": DIGIT_TEXTS, "mixed": MIXED_TEXTS}
    return rng.choice(pool[script])


def random_desc(rng, name):
    w, h = rng.choice(CARD_SIZES)
    polarity = rng.choice(["dark_on_light", "dark_on_light", "light_on_dark"])
    ground_kind = rng.choice(["flat", "graded", "grainy", "photo"])
    ground_colour, text_colour = random_colours(rng, polarity)
    desc = {"name": name, "size": [w, h], "ground": random_ground(rng, ground_kind, ground_colour),
            "shapes": [], "lines": [], "tags": [ground_kind, polarity]}
    lone_capsule = rng.random() < 0.08
    # A product-like shape on one side of photo-like and some other cards.
    text_x0, text_x1 = 0, w
    if ground_kind == "photo" or rng.random() < 0.25:
        side = rng.choice(["left", "right"])
        sw = int(w * rng.uniform(0.3, 0.42))
        sx0 = rng.randint(int(w * 0.04), int(w * 0.1)) if side == "left" else w - sw - rng.randint(
            int(w * 0.04), int(w * 0.1))
        sy0 = rng.randint(int(h * 0.15), int(h * 0.4))
        sh = int(h * rng.uniform(0.3, 0.5))
        pc = [rng.randint(60, 230) for _ in range(3)]
        desc["shapes"].append({"kind": rng.choice(["round", "ellipse"]),
                               "box": [sx0, sy0, sx0 + sw, sy0 + sh], "radius": sw * 0.2,
                               "colour": pc})
        if side == "left":
            text_x0 = sx0 + sw + int(w * 0.04)
        else:
            text_x1 = sx0 - int(w * 0.04)
    y = rng.randint(int(h * 0.05), int(h * 0.12)) + rng.random()
    n_lines = 1 if lone_capsule else rng.randint(3, 7)
    centred = rng.random() < 0.35
    line_id = 0
    for k in range(n_lines):
        kind = rng.random()
        if lone_capsule:
            kind = 0.0
        size = int(rng.choice([rng.randint(14, 24), rng.randint(20, 40), rng.randint(36, 90)]))
        weight = rng.choice(["regular", "bold"])
        line = {"id": line_id, "tags": [], "gap": 0}
        if kind < 0.25:  # text in a capsule or badge
            badge = rng.random() < 0.25 and not lone_capsule
            text = rng.choice(BADGE_TEXTS) if badge else choose_text(
                rng, rng.choice(["cjk", "mixed", "digits", "latin"]))
            size = min(size, 48)
            cap_colour = rng.choice([[235, 90, 20], [220, 30, 40], [250, 200, 30], [30, 30, 30],
                                     [20, 120, 220], [255, 255, 255]])
            cap_lum = lum(cap_colour)
            tc = [255, 255, 255] if cap_lum < 150 else [20, 20, 20]
            if cap_lum > 150 and rng.random() < 0.5:
                tc = [200, 20, 30]
            line["tags"] += ["capsule", "light_on_dark" if lum(tc) > cap_lum else "dark_on_light"]
            if badge:
                line["tags"].append("badge")
        elif kind < 0.4:  # two sizes on one line
            a, b = rng.choice(TWO_SIZE)
            text = a + b
            tc = text_colour
            line["tags"] += ["two_size", polarity]
        else:
            script = rng.choice(["cjk", "cjk", "latin", "digits", "mixed", "mixed"])
            text = choose_text(rng, script)
            tc = text_colour
            line["tags"].append(polarity)
        f = pick_font(rng, text, weight)
        if kind >= 0.25 and kind < 0.4:
            big = int(rng.randint(32, 90))
            small = max(14, int(big * rng.uniform(0.45, 0.7)))
            fb = pick_font(rng, a + b, weight)
            segs = [{"text": a, "font": fb, "size": big, "colour": tc},
                    {"text": b, "font": fb, "size": small, "colour": tc}]
            line["gap"] = int(rng.uniform(0, 0.3) * small)
            if rng.random() < 0.5:
                line["align"] = "middle"
                line["tags"].append("two_size_centred")
            else:
                line["tags"].append("two_size_baseline")
            size = big
        else:
            segs = [{"text": text, "font": f, "size": size, "colour": tc}]
        line["segments"] = segs
        line["tags"].append(FONTS[segs[0]["font"]][2])
        line["tags"].append(script_tag(text))
        line["tags"].append("small" if size < 24 else "large" if size >= 48 else "medium")
        width = sum(font(s["font"], s["size"]).getlength(s["text"]) for s in segs) + line["gap"]
        avail = text_x1 - text_x0 - 40
        if width > avail:
            continue
        ascent = max(font(s["font"], s["size"]).getmetrics()[0] for s in segs)
        descent = max(font(s["font"], s["size"]).getmetrics()[1] for s in segs)
        pad_y = size * 0.6 if "capsule" in line["tags"] else 0
        if y + pad_y * 2 + ascent + descent > h - 20:
            break
        line["baseline"] = y + pad_y + ascent
        line["mid"] = y + pad_y + (ascent + descent) / 2
        if lone_capsule:
            line["baseline"] = rng.uniform(h * 0.3, h * 0.7)
            line["mid"] = line["baseline"] - ascent / 2
        if centred or "capsule" in line["tags"]:
            line["anchor"] = "centre"
            lo = text_x0 + 20 + width / 2
            hi = text_x1 - 20 - width / 2
            line["cx"] = (text_x0 + text_x1) / 2 + rng.uniform(-1, 1) * min(
                40, max(0, (hi - lo) / 2)) if centred else rng.uniform(lo, hi)
        else:
            line["anchor"] = "left"
            line["x"] = rng.uniform(text_x0 + 20, max(text_x0 + 21, text_x1 - 20 - width))
        masks = render_line_masks(line, w, h)
        box = None
        for m in masks:
            box = union(box, ink_box(m))
        if box is None:
            continue
        if "capsule" in line["tags"]:
            line["capsule"] = capsule_for(rng, box, cap_colour, "badge" in line["tags"])
            cb = line["capsule"]["box"]
            if cb[0] < 2 or cb[2] > w - 2 or cb[3] > h - 2:
                continue
            bottom = cb[3]
        else:
            bottom = box[3]
        desc["lines"].append(line)
        line_id += 1
        y = bottom + rng.uniform(0.4, 1.2) * size + rng.random() * 5
    if lone_capsule:
        desc["tags"].append("lone_capsule")
        for line in desc["lines"]:
            line["tags"].append("lone_capsule")
    return desc


def colour_variant(rng, desc, k):
    """The same layout with other ink and ground colours (one layout group)."""
    v = copy.deepcopy(desc)
    v["name"] = desc["name"] + "_v%d" % k
    polarity = "light_on_dark" if "light_on_dark" in desc["tags"] else "dark_on_light"
    ground, text = random_colours(rng, polarity)
    v["ground"]["colour"] = [max(0, min(255, (a + b) // 2 + rng.randint(-10, 10)))
                             for a, b in zip(ground, desc["ground"]["colour"])]
    for line in v["lines"]:
        if "capsule" in line["tags"]:
            continue
        if rng.random() < 0.6:
            for s in line["segments"]:
                s["colour"] = text
    return v


# ---- Edits ---------------------------------------------------------------------------------

NUMBER = re.compile(r"\d+(?:\.\d+)?")


def new_number(rng, num, kind):
    digits = [c for c in num if c.isdigit()]

    def other_digits(n, first_nonzero=True):
        out = []
        for i in range(n):
            lo = 1 if i == 0 and first_nonzero else 0
            out.append(str(rng.randint(lo, 9)))
        return "".join(out)

    whole, _, frac = num.partition(".")
    if kind == "same_length":
        for _ in range(10):
            cand = other_digits(len(whole)) + ("." + other_digits(len(frac), False) if frac else "")
            if cand != num:
                return cand
        return None
    if kind == "longer":
        return other_digits(len(whole) + 1) + ("." + frac if frac else "")
    if kind == "shorter":
        if len(whole) < 2:
            return None
        return other_digits(len(whole) - 1) + ("." + frac if frac else "")
    if kind == "decimal":
        if frac:
            return other_digits(len(whole)) + "." + other_digits(len(frac), False)
        return whole + "." + other_digits(rng.choice([1, 2]), False)
    return None


def edit_text(rng, text, kind):
    """(new text, tags) or None."""
    m = list(NUMBER.finditer(text))
    if m and kind != "words":
        hit = rng.choice(m)
        new = new_number(rng, hit.group(), kind)
        if new is None:
            return None
        tags = []
        if hit.start() > 0 and text[hit.start() - 1] in "¥￥":
            tags.append("yen_neighbour")
        if hit.end() < len(text) and text[hit.end()] == "元":
            tags.append("yuan_neighbour")
        return text[:hit.start()] + new + text[hit.end():], tags
    if kind in ("same_length", "words"):
        for a, b in SAME_LENGTH_WORDS.items():
            if a in text:
                return text.replace(a, b, 1), ["words"]
    return None


def plan_edits(rng, desc, boxes):
    w, h = desc["size"]
    edits = []
    lines = list(desc["lines"])
    rng.shuffle(lines)
    for line in lines[:2]:
        kinds = ["same_length", "longer", "shorter", "decimal", "words"]
        rng.shuffle(kinds)
        for kind in kinds:
            segs = copy.deepcopy(line["segments"])
            k = rng.randrange(len(segs))
            if "two_size" in line["tags"] and rng.random() < 0.5:
                k = 1
            got = edit_text(rng, segs[k]["text"], kind)
            if got is None:
                continue
            segs[k]["text"] = got[0]
            # The new text must fit where the old one stood: in its capsule, on the card.
            masks = render_line_masks(line, w, h, segs)
            nb = None
            for m in masks:
                nb = union(nb, ink_box(m))
            if nb is None or nb[0] < 4 or nb[2] > w - 4:
                continue
            if line.get("capsule"):
                cb = line["capsule"]["box"]
                if nb[0] < cb[0] + 3 or nb[2] > cb[2] - 3:
                    continue
            if any(o["id"] != line["id"] and overlaps(pad(nb, 4), boxes[o["id"]][0])
                   for o in desc["lines"]):
                continue
            edits.append({"line": line["id"], "segment": k, "segment_text": got[0], "kind": kind,
                          "tags": [kind] + got[1]})
            break
    return edits


def overlaps(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def pad(b, m):
    return [b[0] - m, b[1] - m, b[2] + m, b[3] + m]


# ---- Writing -----------------------------------------------------------------------------

def write_card(desc, out_dir):
    img, boxes = render(desc)
    name = desc["name"]
    img.save(os.path.join(out_dir, name + ".png"))
    truth = {"name": name, "file": name + ".png", "size": desc["size"], "tags": desc["tags"],
             "group": desc.get("group", name), "lines": [], "edits": []}
    for line in desc["lines"]:
        box, seg_boxes = boxes[line["id"]]
        segs = []
        for s, b in zip(line["segments"], seg_boxes):
            path, index, weight, _ = FONTS[s["font"]]
            segs.append({"text": s["text"], "font": path, "index": index, "weight": weight,
                         "size": s["size"], "colour": s["colour"], "box": b})
        tags = list(line["tags"])
        for t in desc["tags"]:
            if t in ("flat", "graded", "grainy", "photo", "colour_variant") and t not in tags:
                tags.append(t)
        truth["lines"].append({"id": line["id"], "text": "".join(s["text"] for s in segs),
                               "box": box, "tags": tags, "anchor": line["anchor"],
                               "segments": segs,
                               "capsule": line["capsule"]["box"] if line.get("capsule") else None})
    for i, e in enumerate(desc.get("edits", [])):
        # {line, segment, segment_text}: that segment of the line gets the new text, in
        # this card's own colours (colour variants share their edits).
        line = next(l for l in desc["lines"] if l["id"] == e["line"])
        segs = copy.deepcopy(line["segments"])
        segs[e.get("segment", 0)]["text"] = e["segment_text"]
        e = dict(e, id=i, old="".join(s["text"] for s in line["segments"]),
                 new="".join(s["text"] for s in segs), new_segments=segs)
        timg, tboxes = render(desc, (e["line"], e["new_segments"]))
        e["truth"] = "%s_e%d.png" % (name, e.get("id", 0))
        e["new_box"] = tboxes[e["line"]][0]
        e["window"] = union(boxes[e["line"]][0], e["new_box"])
        e["new_segments"] = [{"text": s["text"], "size": s["size"]} for s in e["new_segments"]]
        timg.save(os.path.join(out_dir, e["truth"]))
        truth["edits"].append(e)
    with open(os.path.join(out_dir, name + ".json"), "w", encoding="utf-8") as f:
        json.dump(truth, f, ensure_ascii=False, indent=1)
    return truth


def line_boxes(desc):
    """Ink boxes of every line and segment, without drawing the card."""
    w, h = desc["size"]
    out = {}
    for line in desc["lines"]:
        seg_boxes = [ink_box(m) for m in render_line_masks(line, w, h)]
        box = None
        for b in seg_boxes:
            box = union(box, b)
        out[line["id"]] = (box, seg_boxes)
    return out


def _write(job):
    desc, out_dir = job
    write_card(desc, out_dir)
    return desc["name"]


def generate(out_dir, count, seed, workers=None):
    """Descriptions and edit plans are drawn in order from one seed, then drawn in parallel:
    the corpus depends on the seed alone."""
    os.makedirs(out_dir, exist_ok=True)
    rng = random.Random(seed)
    descs = []
    k = 0
    while len(descs) < count:
        name = "card_%04d" % k
        k += 1
        desc = random_desc(rng, name)
        if not desc["lines"]:
            continue
        variants = rng.random() < 0.15 and len(descs) + 3 <= count
        if variants:
            desc["tags"].append("colour_variant")
        desc["group"] = name
        desc["edits"] = plan_edits(random.Random(rng.randint(0, 2 ** 31)), desc, line_boxes(desc))
        descs.append(desc)
        for j in (1, 2) if variants else ():
            descs.append(colour_variant(rng, desc, j))  # keeps the base card's planned edits
    import multiprocessing
    with multiprocessing.Pool(workers or min(8, os.cpu_count() or 1)) as pool:
        names = pool.map(_write, [(d, out_dir) for d in descs], chunksize=4)
    with open(os.path.join(out_dir, "corpus.json"), "w") as f:
        json.dump({"seed": seed, "cards": names}, f, indent=1)
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--out", required=True)
    ap.add_argument("--count", type=int, default=300)
    ap.add_argument("--seed", type=int, default=25)
    ap.add_argument("--desc", help="render one described card (JSON file) instead")
    a = ap.parse_args()
    if a.desc:
        with open(a.desc, encoding="utf-8") as f:
            desc = json.load(f)
        os.makedirs(a.out, exist_ok=True)
        json.dump(write_card(desc, a.out), sys.stdout, ensure_ascii=False)
        return
    names = generate(a.out, a.count, a.seed)
    print("%d cards -> %s" % (len(names), a.out))


if __name__ == "__main__":
    main()
