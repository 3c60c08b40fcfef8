"""Edit quality on the card corpus, through the real server: scan, reanalyze with the
truth text (a reader that reads perfectly), apply the requested edit, and compare the
output with the card drawn with the new text.

    /usr/bin/python3 edit_bench.py --server build/server --corpus DIR
        [--out DIR] [--json summary.json] [--cards N] [--margin 6]

Per edit: the apply answer's outcome (changed / skipped / failed, with its reason), whether
the edit is in `needs_review`; for a written edit, the changed pixels outside the change
window (old and new ink box) plus the margin, the mean difference to the truth inside the
window next to the original's difference to the truth, and the kept ink (other lines,
unchanged characters, cards.py's *_kept.png) that the output changed. A written edit is
silently wrong when it is not reviewed but misses the truth (not 2x closer than the
original, pixels changed far away, or kept ink hit). Prints a table per category and writes
before/after/truth strips of the 20 worst edits into --out.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import numpy as np
from PIL import Image, ImageDraw

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from detect_bench import load_corpus, matches  # noqa: E402


READ_BACK_REVIEW = "读回的文字与要求不符"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    def __init__(self, path, data_dir):
        env = dict(os.environ, ZELVOR_PORT=str(free_port()), ZELVOR_APP_DATA_DIR=data_dir,
                   ZELVOR_BRIDGE_PORT=str(free_port()), ZELVOR_BRIDGE_WS_PORT=str(free_port()),
                   OMBRIX_MODELS_FILE=os.path.join(data_dir, "no-models.json"))
        self.proc = subprocess.Popen([path], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        deadline = time.time() + 30
        self.port = None
        while time.time() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            if "[server] READY port=" in line:
                self.port = int(line.split("port=")[1].split()[0])
                break
        if self.port is None:
            raise RuntimeError("server did not start")
        # The log is read on and dropped: a full pipe would stop the server at its next line.
        threading.Thread(target=lambda: [None for _ in self.proc.stdout], daemon=True).start()

    def post(self, route, body, timeout=300):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, route),
                                     data=json.dumps(body).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())
        except urllib.error.HTTPError as e:
            return {"http_error": e.code, "body": e.read().decode(errors="replace")}
        except (TimeoutError, urllib.error.URLError, ConnectionError) as e:
            return {"http_error": "no answer", "body": str(e)}

    def close(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def arr(path, mode="RGB"):
    return np.asarray(Image.open(path).convert(mode), dtype=np.int16)


def grown(box, m, w, h):
    return [max(0, box[0] - m), max(0, box[1] - m), min(w, box[2] + m), min(h, box[3] + m)]


def one_way(a, b, y0, y1, x0, x1, radius):
    """Mean over the window of each pixel of `a` against its best match in `b` within
    `radius` pixels (channel mean of the absolute difference)."""
    best = None
    for dy in range(-radius, radius + 1):
        for dx in range(-radius, radius + 1):
            ys = slice(max(0, y0 + dy), y1 + dy)
            xs = slice(max(0, x0 + dx), x1 + dx)
            moved = b[ys, xs]
            if moved.shape[:2] != (y1 - y0, x1 - x0):
                continue
            d = np.abs(a[y0:y1, x0:x1] - moved).mean(axis=2)
            best = d if best is None else np.minimum(best, d)
    return float(best.mean())


def tolerant(a, b, box, radius=1):
    """Difference of two pictures inside `box`, each pixel compared with its best match
    within `radius` pixels, taken both ways: a glyph a pixel off its printed place
    counts as close, a wrong or missing glyph does not (as the server tests measure)."""
    x0, y0, x1, y1 = box
    h, w = a.shape[:2]
    r = radius
    x0, y0, x1, y1 = max(x0, r), max(y0, r), min(x1, w - r), min(y1, h - r)
    if x1 <= x0 or y1 <= y0:
        return 0.0
    return max(one_way(a, b, y0, y1, x0, x1, r), one_way(b, a, y0, y1, x0, x1, r))


def measure(card_png, out_png, truth_png, kept_png, window, margin):
    src, out, tru = arr(card_png), arr(out_png), arr(truth_png)
    h, w = src.shape[:2]
    x0, y0, x1, y1 = grown(window, margin, w, h)
    inside = np.zeros((h, w), bool)
    inside[y0:y1, x0:x1] = True
    changed = np.abs(out - src).max(axis=2) > 0
    far = int((changed & ~inside).sum())
    err = tolerant(out, tru, (x0, y0, x1, y1))
    orig = tolerant(src, tru, (x0, y0, x1, y1))
    kept = arr(kept_png, "L") > 128
    hit = int((kept & (np.abs(out - src).max(axis=2) > 24)).sum())
    return {"far_changed": far, "error": err, "original_distance": orig, "kept_ink_hit": hit,
            "kept_ink": int(kept.sum())}


def task_for(tasks, box):
    for t in tasks:
        if t.get("bbox") and matches(t["bbox"], box):
            return t
    return None


def run_edit(server, card, truth, edit, corpus_dir, out_dir, margin):
    line = next(l for l in truth["lines"] if l["id"] == edit["line"])
    row = {"card": truth["name"], "edit": edit["id"], "old": edit["old"], "new": edit["new"],
           "tags": ["all"] + edit["tags"] + line["tags"], "outcome": None, "reason": ""}
    scan = server.post("/api/batch-edit/scan", {"files": [card], "use_vlm": False})
    task = task_for(scan.get("tasks", []), line["box"])
    if task is None:
        row.update(outcome="not_detected")
        return row
    re_ = server.post("/api/batch-edit/reanalyze", {"task": task, "text": edit["old"]})
    task = re_.get("task", task)
    # What the front end fills in once the user confirms the text and the font.
    task["original"] = edit["old"]
    task["new"] = edit["new"]
    task["enabled"] = True
    if not task.get("font_path") and task.get("fonts"):
        task["font_path"] = task["fonts"][0]["path"]
    started = time.time()
    ans = server.post("/api/batch-edit/apply", {"tasks": [task], "output_dir": out_dir},
                      timeout=120)
    row["apply_s"] = round(time.time() - started, 2)
    if "http_error" in ans:
        row.update(outcome="error", reason="%s: %s" % (ans["http_error"], ans["body"][:200]))
        return row
    results = ans.get("results", [])
    res = results[0] if results else {}
    outcomes = res.get("tasks") or []
    o = next((x for x in outcomes if x.get("id") == task.get("id")), outcomes[0] if outcomes else {})
    row["outcome"] = o.get("outcome") or ("changed" if res.get("changed") else "skipped")
    row["reason"] = o.get("reason", res.get("error", ""))
    row["method"] = o.get("method", "")
    review = [r for r in ans.get("needs_review") or [] if r.get("id") == task.get("id")]
    row["review"] = bool(review)
    row["review_reasons"] = [x for r in review for x in r.get("reasons", [])]
    if "read_back" in o:
        row["read_back"] = o["read_back"]
    if row["outcome"] == "changed" and res.get("output"):
        row["output"] = res["output"]
        row["window"] = edit["window"]
        row["truth"] = os.path.join(corpus_dir, edit["truth"])
        row["corpus"] = corpus_dir
        judged(row, margin)
    return row


def summarise(rows):
    cats = collections.defaultdict(list)
    for r in rows:
        for t in r["tags"]:
            cats[t].append(r)
    out = {}
    for t, rs in sorted(cats.items(), key=lambda kv: (kv[0] != "all", kv[0])):
        written = [r for r in rs if r["outcome"] == "changed"]
        out[t] = {
            "edits": len(rs),
            "not_detected": sum(r["outcome"] == "not_detected" for r in rs),
            "written": len(written),
            "skipped": sum(r["outcome"] == "skipped" for r in rs),
            "failed": sum(r["outcome"] == "failed" for r in rs),
            "errors": sum(r["outcome"] == "error" for r in rs),
            "untouched_ok": sum(r["far_changed"] == 0 for r in written),
            "closer_2x": sum(r["closer_2x"] for r in written),
            "collisions": sum(r["kept_ink_hit"] > 0 for r in written),
            "mean_error": float(np.mean([r["error"] for r in written])) if written else None,
            "mean_original": float(np.mean([r["original_distance"] for r in written]))
            if written else None,
            "silent_wrong": sum(r["wrong"] and not r["review"] for r in written),
            # The same without the read-back check's doubts: what it adds.
            "silent_wo_read": sum(r["wrong"] and not any(
                not x.startswith(READ_BACK_REVIEW) for x in r.get("review_reasons", []))
                for r in written),
            "read_doubted": sum(any(x.startswith(READ_BACK_REVIEW)
                                    for x in r.get("review_reasons", [])) for r in written),
        }
    return out


def print_table(table, f=sys.stdout):
    cols = ["edits", "not_detected", "written", "skipped", "failed", "errors", "untouched_ok",
            "closer_2x", "collisions", "silent_wrong", "silent_wo_read", "read_doubted"]
    print("%-18s" % "category" + "".join("%9s" % c[:8] for c in cols) + "%17s" % "error/original",
          file=f)
    for t, r in table.items():
        eo = ("%7.2f/%-7.2f" % (r["mean_error"], r["mean_original"])) if r["written"] else "-"
        print("%-18s" % t + "".join("%9d" % r[c] for c in cols) + "%17s" % eo, file=f)


def worst_strips(rows, out_dir, n=20):
    for f in os.listdir(out_dir):
        if f.startswith("worst_") and f.endswith(".png"):
            os.remove(os.path.join(out_dir, f))
    written = [r for r in rows if r["outcome"] == "changed"]
    written.sort(key=lambda r: -(r["error"] / max(0.01, r["original_distance"])))
    for k, r in enumerate(written[:n]):
        before = Image.open(os.path.join(r["corpus"], r["card"] + ".png")).convert("RGB")
        after = Image.open(r["output"]).convert("RGB")
        truth = Image.open(r["truth"]).convert("RGB")
        w, h = before.size
        box = grown(r["window"], 24, w, h)
        crops = [im.crop(box) for im in (before, after, truth)]
        cw, ch = crops[0].size
        strip = Image.new("RGB", (cw, ch * 3 + 28), "white")
        for i, c in enumerate(crops):
            strip.paste(c, (0, 14 + i * ch))
        ImageDraw.Draw(strip).text((2, 1), "%s e%d  %.2f vs %.2f  far %d  kept hit %d" % (
            r["card"], r["edit"], r["error"], r["original_distance"], r["far_changed"],
            r["kept_ink_hit"]), fill="black")
        strip.save(os.path.join(out_dir, "worst_%02d_%s_e%d.png" % (k + 1, r["card"], r["edit"])))


def judged(row, margin):
    """The row's measures and verdict from its output, its card and its truth."""
    row.update(measure(os.path.join(row["corpus"], row["card"] + ".png"), row["output"],
                       row["truth"], row["truth"][:-4] + "_kept.png", row["window"], margin))
    row["closer_2x"] = row["error"] * 2 <= row["original_distance"]
    row["wrong"] = (not row["closer_2x"]) or row["far_changed"] > 0 or row["kept_ink_hit"] > 0
    return row


def report(rows, a, n_cards, out_dir):
    table = summarise(rows)
    print("edits %d on %d cards; outputs in %s" % (len(rows), n_cards, out_dir))
    print_table(table)
    worst_strips(rows, out_dir)
    if a.json:
        with open(a.json, "w", encoding="utf-8") as f:
            json.dump({"categories": table, "edits": rows}, f, ensure_ascii=False, indent=1)


def rescore(a):
    with open(a.rescore, encoding="utf-8") as f:
        rows = json.load(f)["edits"]
    for r in rows:
        if r["outcome"] == "changed" and r.get("output"):
            judged(r, a.margin)
    out_dir = a.out or os.path.dirname(rows[0]["output"]) if rows else "."
    report(rows, a, len({r["card"] for r in rows}), out_dir)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--server", required=True)
    ap.add_argument("--corpus", required=True)
    ap.add_argument("--out", default=None, help="outputs and worst strips (a temporary folder)")
    ap.add_argument("--json")
    ap.add_argument("--cards", type=int, default=0, help="only the first N cards")
    ap.add_argument("--margin", type=int, default=6, help="pixels around the change window")
    ap.add_argument("--jobs", type=int, default=4, help="edits sent at the same time")
    ap.add_argument("--rescore", help="measure the outputs of an earlier --json again")
    a = ap.parse_args()
    if a.rescore:
        rescore(a)
        return
    corpus = load_corpus(a.corpus)
    if a.cards:
        corpus = corpus[:a.cards]
    out_dir = a.out or tempfile.mkdtemp(prefix="edit_bench_")
    os.makedirs(out_dir, exist_ok=True)
    data = tempfile.mkdtemp(prefix="edit_bench_data_")
    server = Server(a.server, data)
    jobs = []
    for truth in corpus:
        for edit in truth["edits"]:
            jobs.append((truth, edit))

    def one(job):
        truth, edit = job
        # Each edit starts from the untouched card, alone in its own folder.
        card = os.path.join(a.corpus, truth["file"])
        edit_out = os.path.join(out_dir, "%s_e%d" % (truth["name"], edit["id"]))
        r = run_edit(server, card, truth, edit, a.corpus, edit_out, a.margin)
        r["corpus"] = a.corpus
        return r

    try:
        # Requests in parallel, as a front end with several batches would send them; the
        # rows keep the corpus order.
        with concurrent.futures.ThreadPoolExecutor(max(1, a.jobs)) as pool:
            rows = list(pool.map(one, jobs))
    finally:
        server.close()
    report(rows, a, len(corpus), out_dir)


if __name__ == "__main__":
    main()
