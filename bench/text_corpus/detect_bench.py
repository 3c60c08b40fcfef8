"""Detection quality on the card corpus, through the real `text-toolkit detect_text_blocks`.

    /usr/bin/python3 detect_bench.py --cli build/text-toolkit --corpus DIR
        [--detector auto|network|classical] [--json summary.json] [--jobs N]

A truth line is found when one block matches it: intersection over union at least 0.5 and
the block covering at least 85 % of the line's ink box (a box far too large around small
text, or a piece of a line, does not count). Each block matches at most one line. A block
that matches no line is a false block; it counts against the categories of the line it
overlaps most, else of the card (ground, polarity). Prints recall and precision per
category, the cards with every line found and no false block, and which detector ran.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import subprocess
import sys


def area(b):
    return max(0, b[2] - b[0]) * max(0, b[3] - b[1])


def inter(a, b):
    return area([max(a[0], b[0]), max(a[1], b[1]), min(a[2], b[2]), min(a[3], b[3])])


def iou(a, b):
    i = inter(a, b)
    return i / max(1, area(a) + area(b) - i)


def matches(block, line_box):
    return iou(block, line_box) >= 0.5 and inter(block, line_box) >= 0.85 * area(line_box)


def match_card(truth, blocks):
    """(found line ids, {block index: line id}) with each block and line used once."""
    pairs = []
    for bi, b in enumerate(blocks):
        for line in truth["lines"]:
            if line["box"] and matches(b, line["box"]):
                pairs.append((iou(b, line["box"]), bi, line["id"]))
    pairs.sort(reverse=True)
    used_b, used_l, out = set(), set(), {}
    for _, bi, lid in pairs:
        if bi in used_b or lid in used_l:
            continue
        used_b.add(bi)
        used_l.add(lid)
        out[bi] = lid
    return used_l, out


def block_tags(truth, block):
    best, tags = 0, None
    for line in truth["lines"]:
        for box in (line["box"], line.get("capsule")):
            if box and inter(block, box) > best:
                best, tags = inter(block, box), line["tags"]
    if tags is None:
        tags = [t for t in truth["tags"] if t != "lone_capsule"]
    return ["all"] + tags


def run_cli(cli, png, detector):
    cmd = [cli, "detect_text_blocks", png]
    if detector:
        cmd += ["--detector", detector]
    p = subprocess.run(cmd, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError("%s: %s" % (png, p.stderr.strip() or p.stdout.strip()))
    return json.loads(p.stdout)


def evaluate(corpus, answers):
    """answers: {card name: cli answer}. The summary as a dict."""
    found = collections.Counter()
    lines = collections.Counter()
    tp = collections.Counter()
    fp = collections.Counter()
    perfect = 0
    detectors = collections.Counter()
    misses = []
    for truth in corpus:
        ans = answers[truth["name"]]
        detectors[ans.get("detector", "classical")] += 1
        blocks = [b["bbox"] for b in ans["blocks"]]
        got, pairs = match_card(truth, blocks)
        for line in truth["lines"]:
            for t in ["all"] + line["tags"]:
                lines[t] += 1
                found[t] += line["id"] in got
            if line["id"] not in got:
                misses.append((truth["name"], line["text"], line["box"]))
        for bi, b in enumerate(blocks):
            if bi in pairs:
                line = next(l for l in truth["lines"] if l["id"] == pairs[bi])
                for t in ["all"] + line["tags"]:
                    tp[t] += 1
            else:
                for t in block_tags(truth, b):
                    fp[t] += 1
        perfect += len(got) == len(truth["lines"]) and len(pairs) == len(blocks)
    cats = sorted(set(lines) | set(fp), key=lambda t: (t != "all", t))
    table = {}
    for t in cats:
        table[t] = {"lines": lines[t], "recall": found[t] / lines[t] if lines[t] else None,
                    "blocks": tp[t] + fp[t],
                    "precision": tp[t] / (tp[t] + fp[t]) if tp[t] + fp[t] else None}
    return {"cards": len(corpus), "perfect_cards": perfect, "detectors": dict(detectors),
            "categories": table, "misses": misses}


def print_summary(s, out=sys.stdout):
    print("cards %d, every line found and no false block on %d; detector: %s" % (
        s["cards"], s["perfect_cards"],
        ", ".join("%s x%d" % kv for kv in s["detectors"].items())), file=out)
    print("%-20s %6s %8s %7s %9s" % ("category", "lines", "recall", "blocks", "precision"),
          file=out)
    for t, r in s["categories"].items():
        rec = "%7.1f%%" % (100 * r["recall"]) if r["recall"] is not None else "       -"
        pre = "%8.1f%%" % (100 * r["precision"]) if r["precision"] is not None else "        -"
        print("%-20s %6d %s %7d %s" % (t, r["lines"], rec, r["blocks"], pre), file=out)


def load_corpus(d):
    with open(os.path.join(d, "corpus.json")) as f:
        names = json.load(f)["cards"]
    out = []
    for n in names:
        with open(os.path.join(d, n + ".json"), encoding="utf-8") as f:
            out.append(json.load(f))
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cli", required=True, help="the text-toolkit executable")
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--detector", default="", help="passed on as --detector when given")
    ap.add_argument("--json", help="write the summary here")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--misses", type=int, default=0, help="print this many missed lines")
    a = ap.parse_args()
    corpus = load_corpus(a.corpus)
    with concurrent.futures.ThreadPoolExecutor(a.jobs) as pool:
        futs = {t["name"]: pool.submit(run_cli, a.cli, os.path.join(a.corpus, t["file"]),
                                       a.detector) for t in corpus}
        answers = {k: f.result() for k, f in futs.items()}
    s = evaluate(corpus, answers)
    print_summary(s)
    for m in s["misses"][:a.misses]:
        print("missed", *m)
    if a.json:
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump(s, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
