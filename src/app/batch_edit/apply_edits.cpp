// Executing confirmed tasks: each task of an image is applied to one working image (the
// changed segments by minimal span edits, else the changed segments redrawn whole, else
// the whole line), group tasks are calibrated on every other image of their group, and
// one edited copy per image is written. Images are edited in parallel.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <set>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/common/base64.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/platform/paths.h"
#include "app/text_net/text_net.h"
#include "app/text_toolkit/background.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/char_class.h"
#include "app/text_toolkit/rendering.h"
#include "app/text_toolkit/stats.h"

namespace app::batch_edit {

using namespace text_toolkit;

namespace {

std::optional<Rgb> rgb_of(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 3) return std::nullopt;
  for (const auto& c : v)
    if (!c.is_number()) return std::nullopt;
  return Rgb{int(v[0].get<double>()), int(v[1].get<double>()), int(v[2].get<double>())};
}

std::array<float, 3> ink_array(const Rgb& c) { return {float(c.r), float(c.g), float(c.b)}; }

bool truthy(const nlohmann::json& obj, const char* key, bool missing) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return missing;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return missing;
}

// Erases the ink of `rect` (padded by 3) and rebuilds the ground; none without ink.
std::optional<ColorPlane> erase_ink(const ColorPlane& rgb, const Rect& rect,
                                    std::optional<Polarity> polarity, double feather) {
  const GreyPlane grey = luminance(rgb);
  const Rect r = _pad_rect(rect, 3, {rgb.width, rgb.height});
  const PlacedCoverage pa = ink_alpha(grey, r, 0.1, polarity);
  if (pa.alpha.empty()) return std::nullopt;
  const Mask local = dilate(threshold_mask(pa.alpha, 0.06f), 3, 3);
  if (local.count() == 0) return std::nullopt;
  Mask hole(rgb.width, rgb.height);
  for (int y = 0; y < local.height; ++y)
    for (int x = 0; x < local.width; ++x)
      if (local.at(x, y)) hole.set(pa.ox + x, pa.oy + y, true);
  ColorPlane out = rgb;
  rebuild_background_in_place(out, hole, feather);
  detail::keep_container_ground(rgb, grey, polarity, {rect}, nullptr, out);
  return out;
}

// The rendering centred horizontally on the box, its top at the box's top.
ColorPlane place_centred(const ColorPlane& plane, const CoverageMap& a, const Rect& box,
                         const Rgb& ink) {
  const int left = int(round_half_even((box.x0 + box.x1 - 1) / 2.0 - a.width / 2.0));
  return composite_text(plane, a, ink_array(ink), left, box.y0);
}

// Pieces of a text between runs of whitespace (empty pieces dropped).
std::vector<std::string> split_ws(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cur;
  for (char32_t c : utf8_to_u32(text)) {
    if (glyph_bank::is_space(c)) {
      if (!cur.empty()) out.push_back(u32_to_utf8(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(u32_to_utf8(cur));
  return out;
}

std::string bank_chars(const GlyphBank& bank) { return u32_to_utf8(bank.chars()); }

// True when a record was drawn in identified fonts whose match was weak (a font the user
// picked is never doubted).
bool doubtful_font(const nlohmann::json& rec, const nlohmann::json& task) {
  if (auto m = task.find("font_manual"); m != task.end() && m->is_object()) return false;
  const auto c = rec.find("confidence");
  return c != rec.end() && c->is_number() && c->get<double>() < LOW_FONT_CONFIDENCE;
}

std::string join_faces(const std::set<std::string>& faces) {
  std::string out;
  for (const auto& f : faces) out += (out.empty() ? "" : "；") + f;
  return out;
}

nlohmann::json shifted_rect(const nlohmann::json& v, int dx, int dy) {
  const auto r = rect_from_json(v);
  if (!r) return v;
  return rect_json({r->x0 + dx, r->y0 + dy, r->x1 + dx, r->y1 + dy});
}

// The segment with its boxes moved by (dx, dy).
nlohmann::json shifted_segment(const nlohmann::json& seg, int dx, int dy) {
  nlohmann::json out = seg;
  if (out.contains("ink_bbox")) out["ink_bbox"] = shifted_rect(out["ink_bbox"], dx, dy);
  if (auto g = out.find("glyphs"); g != out.end() && g->is_array()) {
    for (auto& e : *g)
      if (e.is_array() && e.size() == 2) e[1] = shifted_rect(e[1], dx, dy);
  }
  return out;
}

std::optional<ColorPlane> apply_segmented(const ColorPlane& rgb, nlohmann::json& task,
                                          const std::vector<std::string>& parts,
                                          const GlyphBank& bank) {
  auto& segs = task["segments"];
  std::vector<size_t> changed;
  for (size_t i = 0; i < segs.size() && i < parts.size(); ++i) {
    const std::u32string old_chars = glyph_bank::non_space_chars(string_member(segs[i], "text"));
    if (glyph_bank::non_space_chars(parts[i]) != old_chars) changed.push_back(i);
  }
  if (changed.empty()) return std::nullopt;
  const auto polarity = parse_polarity(string_member(task, "polarity"));
  const bool forced = truthy(task, "force_font", false);
  const BrandFaces faces = forced ? BrandFaces{} : _brand_faces(task);
  const Rgb task_ink = rgb_of(task.value("ink", nlohmann::json())).value_or(Rgb{0, 0, 0});

  ColorPlane img = rgb;
  int cloned = 0, drawn = 0;
  std::set<std::string> used_faces;
  nlohmann::json review = nlohmann::json::array();
  std::optional<nlohmann::json> skipped;
  bool minimal = true;
  // Ink of the line's other segments: an edit must leave it as printed too.
  auto others_of = [&](size_t i) {
    std::vector<Rect> out;
    for (size_t j = 0; j < segs.size(); ++j) {
      if (j == i) continue;
      for (const auto& [ch, b] : glyphs_of(segs[j])) out.push_back(b);
    }
    return out;
  };
  for (size_t i : changed) {
    // The edit runs on a window around the segment: it reads and changes nothing
    // farther out, and a window costs a fraction of the whole image's copies.
    const auto box = rect_from_json(segs[i].value("ink_bbox", nlohmann::json()));
    Rect win{0, 0, img.width, img.height};
    if (box) {
      const int margin = std::max(96, 2 * box->height());
      win = clamp_rect({box->x0 - margin, box->y0 - margin, box->x1 + margin, box->y1 + margin},
                       img.width, img.height);
    }
    nlohmann::json local = shifted_segment(segs[i], -win.x0, -win.y0);
    const ColorPlane sub = crop(img, win);
    std::vector<Rect> others;
    for (const Rect& b : others_of(i))
      others.push_back({b.x0 - win.x0, b.y0 - win.y0, b.x1 - win.x0, b.y1 - win.y0});
    const SpanEdit e = _apply_span_edit(sub, luminance(sub), bank, local, parts[i], polarity,
                                        !forced, faces, others);
    for (const char* key : {"_reflowed", "_no_room", "_bank_tag"})
      if (local.contains(key)) segs[i][key] = local[key];
    if (e.kind == SpanEdit::Kind::kNone) {
      minimal = false;
      break;
    }
    if (e.kind == SpanEdit::Kind::kNoRoom) {
      skipped = e.room;
      continue;
    }
    for (int y = 0; y < sub.height; ++y)
      std::copy_n(e.image.px(0, y), size_t(sub.width) * 3, img.px(win.x0, win.y0 + y));
    cloned += e.cloned;
    drawn += !e.cloned;
    if (!e.face.empty()) used_faces.insert(e.face);
    if (e.collision) review.push_back(COLLISION_REVIEW);
    if (e.size_off) review.push_back(SIZE_REVIEW);
    if (!e.cloned && doubtful_font(segs[i], task)) review.push_back(FONT_CONFIDENCE_REVIEW);
  }
  if (minimal) {
    if (cloned) {
      task["cloned_segments"] = cloned;
      task["bank_chars"] = bank_chars(bank);
    }
    if (skipped) task["skipped"] = *skipped;
    if (skipped && cloned + drawn > 0) review.push_back(PARTLY_SKIPPED_REVIEW);
    if (cloned + drawn == 0) {
      // Every change was left out for lack of room: the image is the input.
      task["_why"] = string_member(*skipped, "reason");
      task["_skipped_all"] = true;
    }
    task["_method"] = drawn == 0 ? "cloned" : cloned == 0 ? "drawn" : "mixed";
    task["_face"] = join_faces(used_faces);
    task["_review"] = std::move(review);
    return img;
  }

  // Fallback from the unedited image: every changed segment redrawn whole.
  std::vector<Rect> boxes;
  for (size_t i : changed)
    if (auto b = rect_from_json(segs[i].value("ink_bbox", nlohmann::json()))) boxes.push_back(*b);
  if (boxes.empty()) return std::nullopt;
  Rect u = boxes.front();
  for (const auto& b : boxes) u = hull(u, b);
  auto erased = erase_ink(rgb, u, polarity, 1.0);
  if (!erased) {
    task["_why"] = NO_INK_REASON;
    return std::nullopt;
  }
  img = std::move(*erased);
  cloned = 0;
  drawn = 0;
  used_faces.clear();
  for (size_t i : changed) {
    if (!forced && bank.size() > 0) {
      if (auto c = _clone_segment(img, bank, segs[i], parts[i], false)) {
        img = std::move(*c);
        ++cloned;
        continue;
      }
    }
    const auto r = render_segment(parts[i], segs[i]);
    const auto box = rect_from_json(segs[i].value("ink_bbox", nlohmann::json()));
    if (!r || !box) {
      task["_why"] = RENDER_FAILED_REASON;
      return std::nullopt;
    }
    const Rgb ink = rgb_of(segs[i].value("ink", nlohmann::json())).value_or(task_ink);
    img = place_centred(img, *r, *box, ink);
    ++drawn;
    const std::string f = segment_font(segs[i], glyph_bank::non_space_chars(parts[i]).front());
    if (!f.empty()) used_faces.insert(f);
  }
  if (cloned) {
    task["cloned_segments"] = cloned;
    task["bank_chars"] = bank_chars(bank);
  }
  task["_method"] = drawn == 0 ? "cloned" : cloned == 0 ? "drawn" : "mixed";
  task["_face"] = join_faces(used_faces);
  // Whole segments redrawn from the unedited image: their neighbours were not protected
  // character by character.
  task["_review"] = nlohmann::json::array({WHOLE_SEGMENT_REVIEW});
  return img;
}

// Source paths claimed by running batches, so that two batches writing into one folder
// (or two sources of one stem in one batch) never write the same file.
std::mutex g_claim_lock;
std::set<std::filesystem::path> g_claimed;

std::filesystem::path claim_output(const std::filesystem::path& src,
                                   const std::filesystem::path& dir) {
  std::string base = src.stem().string();
  const std::string suffix = OUTPUT_SUFFIX;
  if (base.size() >= suffix.size() &&
      base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  const std::string ext = src.has_extension() ? src.extension().string() : ".png";
  std::error_code ec;
  auto same_as_source = [&](const std::filesystem::path& p) {
    return std::filesystem::weakly_canonical(p, ec) == std::filesystem::weakly_canonical(src, ec);
  };
  std::lock_guard<std::mutex> g(g_claim_lock);
  for (int n = 1;; ++n) {
    const std::string tail = n == 1 ? "" : std::to_string(n);
    const std::filesystem::path p = dir / platform::path_from_utf8(base + suffix + tail + ext);
    if (same_as_source(p) || g_claimed.count(p)) continue;
    g_claimed.insert(p);
    return p;
  }
}

void release_output(const std::filesystem::path& p) {
  std::lock_guard<std::mutex> g(g_claim_lock);
  g_claimed.erase(p);
}

// The image encoded for its extension: JPEG at quality 95 without chroma subsampling,
// WebP and PNG with the codec defaults. Other formats have no encoder here and are
// written as PNG (the caller changes the extension).
std::string encode_for(const image::Image& img, const std::string& ext) {
  const std::string e = to_lower_ascii(ext);
  if (e == ".jpg" || e == ".jpeg") {
    image::JpegOptions o;
    o.quality = 95;
    o.full_chroma = true;
    return image::encode_jpeg(img, o);
  }
  if (e == ".webp") return image::encode_webp(img);
  return image::encode_png(img);
}

bool encodable(const std::string& ext) {
  const std::string e = to_lower_ascii(ext);
  return e == ".jpg" || e == ".jpeg" || e == ".webp" || e == ".png";
}

}  // namespace

std::vector<EditOp> edit_ops(const std::u32string& a, const std::u32string& b) {
  // Matching blocks: the longest common run (earliest in a, then in b), recursively on
  // both sides.
  struct Block {
    int i, j, n;
  };
  std::vector<Block> blocks;
  std::vector<std::array<int, 4>> todo{{0, int(a.size()), 0, int(b.size())}};
  while (!todo.empty()) {
    const auto [alo, ahi, blo, bhi] = todo.back();
    todo.pop_back();
    int bi = alo, bj = blo, bn = 0;
    std::vector<int> prev(size_t(bhi - blo + 1), 0), cur(prev.size(), 0);
    for (int i = alo; i < ahi; ++i) {
      std::fill(cur.begin(), cur.end(), 0);
      for (int j = blo; j < bhi; ++j) {
        if (a[size_t(i)] != b[size_t(j)]) continue;
        const int k = prev[size_t(j - blo)] + 1;
        cur[size_t(j - blo + 1)] = k;
        if (k > bn) bi = i - k + 1, bj = j - k + 1, bn = k;
      }
      std::swap(prev, cur);
    }
    if (bn == 0) continue;
    blocks.push_back({bi, bj, bn});
    if (alo < bi && blo < bj) todo.push_back({alo, bi, blo, bj});
    if (bi + bn < ahi && bj + bn < bhi) todo.push_back({bi + bn, ahi, bj + bn, bhi});
  }
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& x, const Block& y) { return std::tie(x.i, x.j) < std::tie(y.i, y.j); });
  blocks.push_back({int(a.size()), int(b.size()), 0});
  std::vector<EditOp> ops;
  int i = 0, j = 0;
  for (const auto& bl : blocks) {
    char tag = 0;
    if (i < bl.i && j < bl.j)
      tag = 'r';
    else if (i < bl.i)
      tag = 'd';
    else if (j < bl.j)
      tag = 'i';
    if (tag) ops.push_back({tag, i, bl.i, j, bl.j});
    i = bl.i + bl.n;
    j = bl.j + bl.n;
    if (bl.n) ops.push_back({'e', bl.i, i, bl.j, j});
  }
  return ops;
}

std::optional<std::vector<std::string>> divide_new_text(const nlohmann::json& task) {
  const auto segs = task.find("segments");
  if (segs == task.end() || !segs->is_array() || segs->empty()) return std::nullopt;
  const std::string new_text = string_member(task, "new");
  std::vector<std::string> pieces;
  for (const auto& p : split_ws(new_text)) pieces.push_back(p);
  if (pieces.size() == segs->size()) return pieces;
  std::u32string old_all;
  std::vector<size_t> starts;
  for (const auto& s : *segs) {
    starts.push_back(old_all.size());
    old_all += glyph_bank::non_space_chars(string_member(s, "text"));
  }
  const std::u32string nw = glyph_bank::non_space_chars(new_text);
  if (old_all.empty() || nw.empty()) return std::nullopt;
  std::vector<int> pos(old_all.size() + 1, 0);
  for (const auto& op : edit_ops(old_all, nw)) {
    if (op.tag == 'i') continue;
    for (int k = op.i1; k <= op.i2; ++k) {
      if (op.tag == 'e')
        pos[size_t(k)] = op.j1 + (k - op.i1);
      else if (op.tag == 'r')
        pos[size_t(k)] =
            op.j1 +
            int(round_half_even(double(k - op.i1) * (op.j2 - op.j1) / double(op.i2 - op.i1)));
      else
        pos[size_t(k)] = op.j1;
    }
  }
  pos.back() = int(nw.size());
  std::vector<std::string> out;
  for (size_t s = 0; s < starts.size(); ++s) {
    const size_t end = s + 1 < starts.size() ? starts[s + 1] : old_all.size();
    const int a = pos[starts[s]], b = std::max(a, pos[end]);
    out.push_back(u32_to_utf8(nw.substr(size_t(a), size_t(b - a))));
  }
  return out;
}

std::optional<ColorPlane> apply_text_task(const ColorPlane& rgb, nlohmann::json& task,
                                          const GlyphBank* bank) {
  GlyphBank own;
  if (!bank) {
    own = bank_for_task(rgb, luminance(rgb), task);
    bank = &own;
  }
  if (auto parts = divide_new_text(task)) {
    if (auto img = apply_segmented(rgb, task, *parts, *bank)) return img;
  }
  auto anchor = rect_from_json(task.value("ink_bbox", nlohmann::json()));
  if (!anchor) anchor = rect_from_json(task.value("bbox", nlohmann::json()));
  if (!anchor) {
    task["_why"] = NO_BOX_REASON;
    return std::nullopt;
  }
  auto erase = rect_from_json(task.value("erase_bbox", nlohmann::json()));
  if (!erase) erase = anchor;
  const auto polarity = parse_polarity(string_member(task, "polarity"));
  const auto r = render_segment(string_member(task, "new"), task);
  if (!r) {
    task["_why"] = RENDER_FAILED_REASON;
    return std::nullopt;
  }
  // A line drawn far wider than the one it replaces lands on whatever is beside it: nothing
  // is drawn. Nor is a line whose characters could not be paired with its ink and whose
  // font is a guess (a capsule taken for its text): its box is not the text's.
  const int old_w = std::max(anchor->width(), erase->width());
  if (r->width > old_w + std::max(4, old_w / 4)) {
    task["_why"] = TOO_WIDE_REASON;
    return std::nullopt;
  }
  const auto glyphs = task.find("glyphs");
  const bool unpaired = glyphs != task.end() && glyphs->is_array() && glyphs->empty();
  if (unpaired && doubtful_font(task, task) &&
      task.value("confidence", nlohmann::json(1.0)).get<double>() < UNPAIRED_CONFIDENCE) {
    task["_why"] = UNPAIRED_REASON;
    return std::nullopt;
  }
  auto erased = erase_ink(rgb, *erase, polarity, 0.0);
  if (!erased) {
    task["_why"] = NO_INK_REASON;
    return std::nullopt;
  }
  task["_method"] = "drawn";
  task["_face"] = string_member(task, "font_path");
  nlohmann::json review = nlohmann::json::array({WHOLE_LINE_REVIEW});
  if (doubtful_font(task, task)) review.push_back(FONT_CONFIDENCE_REVIEW);
  task["_review"] = std::move(review);
  return place_centred(*erased, *r, *anchor,
                       rgb_of(task.value("ink", nlohmann::json())).value_or(Rgb{0, 0, 0}));
}

namespace {

// Calibration on an image already decoded (none: the target could not be read).
// The task with every box (its own and its segments') moved by (dx, dy).
nlohmann::json shifted_task(const nlohmann::json& task, int dx, int dy) {
  nlohmann::json out = task;
  for (const char* key : {"bbox", "ink_bbox", "erase_bbox"})
    if (out.contains(key)) out[key] = shifted_rect(out[key], dx, dy);
  if (auto segs = out.find("segments"); segs != out.end() && segs->is_array())
    for (auto& seg : *segs) seg = shifted_segment(seg, dx, dy);
  return out;
}

// The image being edited: the source's own pixels as floats, with the windows that tasks
// changed over them in order (a later one over an earlier). Every crop holds the floats
// that one float copy of the whole image edited in place would, without holding that copy
// (12 bytes a pixel for all of the image while only a few lines change).
class EditedImage {
 public:
  explicit EditedImage(const image::Image& source) : source_(source) {}
  int width() const { return source_.width; }
  int height() const { return source_.height; }

  // The pixels of `rect` cut to the image.
  ColorPlane crop(const Rect& rect) const {
    const Rect c = clamp_rect(rect, width(), height());
    ColorPlane out = to_color_plane(image::crop(source_, c.x0, c.y0, c.x1, c.y1));
    if (out.empty()) return out;
    for (const auto& [at, patch] : changed_) {
      const Rect o = intersect(c, at);
      for (int y = o.y0; y < o.y1; ++y)
        std::copy_n(patch.px(o.x0 - at.x0, y - at.y0), size_t(o.width()) * 3,
                    out.px(o.x0 - c.x0, y - c.y0));
    }
    return out;
  }

  // `patch` replaces the pixels from (x, y) on.
  void paste(ColorPlane patch, int x, int y) {
    const Rect at{x, y, x + patch.width, y + patch.height};
    if (clamp_rect(at, width(), height()) != at) {
      // Cut to the image so that crop() never reads past the patch.
      const Rect c = clamp_rect(at, width(), height());
      patch = text_toolkit::crop(patch, {c.x0 - x, c.y0 - y, c.x1 - x, c.y1 - y});
      x = c.x0, y = c.y0;
    }
    if (!patch.empty())
      changed_.emplace_back(Rect{x, y, x + patch.width, y + patch.height}, std::move(patch));
  }

 private:
  const image::Image& source_;
  std::vector<std::pair<Rect, ColorPlane>> changed_;
};

// apply_text_task on a window around the task's line, pasted back into `work`: every
// copy the edit makes is then the size of the window, not of the image. The window
// holds the longest line the new text can make.
// Returns the window that may have changed (empty when nothing did).
Rect apply_in_window(EditedImage& work, nlohmann::json& task, const GlyphBank& bank) {
  std::optional<Rect> area;
  auto add = [&](const nlohmann::json& v) {
    if (auto r = rect_from_json(v)) area = area ? hull(*area, *r) : *r;
  };
  for (const char* key : {"bbox", "ink_bbox", "erase_bbox"}) add(task.value(key, nlohmann::json()));
  if (auto segs = task.find("segments"); segs != task.end() && segs->is_array())
    for (const auto& seg : *segs) add(seg.value("ink_bbox", nlohmann::json()));
  Rect win{0, 0, work.width(), work.height()};
  if (area && !area->empty()) {
    // Character height: the lowest segment's (a task's box may hold several lines).
    int ch = area->height();
    if (auto segs = task.find("segments"); segs != task.end() && segs->is_array())
      for (const auto& seg : *segs)
        if (auto r = rect_from_json(seg.value("ink_bbox", nlohmann::json())); r && !r->empty())
          ch = std::min(ch, r->height());
    const int n = int(glyph_bank::non_space_chars(string_member(task, "new")).size());
    // The edit reads at most a capsule's ground walk (40 px) and the fill's ring beside
    // the line; a new line centred on the old one spreads by at most its own length.
    const int mx = std::max(96, (n + 1) * ch);
    const int my = std::max(64, ch);
    win = clamp_rect({area->x0 - mx, area->y0 - my, area->x1 + mx, area->y1 + my}, work.width(),
                     work.height());
  }
  if (win.empty()) return {};
  nlohmann::json local = shifted_task(task, -win.x0, -win.y0);
  // The bank holds patches only: it has no coordinates to move.
  auto out = apply_text_task(work.crop(win), local, &bank);
  task = shifted_task(local, win.x0, win.y0);
  if (!out) return {};
  work.paste(std::move(*out), win.x0, win.y0);
  return win;
}

double lum(const Rgb& c) { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

// Median colour of the 3-pixel ring just outside a rectangle; none when it has no pixels.
std::optional<Rgb> ring_colour(const image::Image& img, const Rect& r) {
  const Rect outer = _pad_rect(r, 3, {img.width, img.height});
  std::vector<float> ch[3];
  for (int y = outer.y0; y < outer.y1; ++y)
    for (int x = outer.x0; x < outer.x1; ++x) {
      if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) continue;
      for (int c = 0; c < 3; ++c) ch[c].push_back(img.row(y)[x * 3 + c]);
    }
  if (ch[0].empty()) return std::nullopt;
  return Rgb{int(median(ch[0])), int(median(ch[1])), int(median(ch[2]))};
}

// What became of one task on one file, for the answer.
nlohmann::json task_outcome(const nlohmann::json& task, bool drew) {
  nlohmann::json o = {{"id", task.value("id", nlohmann::json(""))},
                      {"outcome", "changed"},
                      {"reason", ""},
                      {"method", string_member(task, "_method")},
                      {"face", string_member(task, "_face")},
                      {"review", task.value("_review", nlohmann::json::array())}};
  if (!o["review"].is_array()) o["review"] = nlohmann::json::array();
  if (const std::string from = string_member(task, "applied_from"); !from.empty())
    o["applied_from"] = from;
  if (task.contains("skipped")) o["skipped"] = task["skipped"];
  if (!drew || task.value("_skipped_all", false)) {
    o["outcome"] = drew ? "skipped" : "failed";
    std::string why = string_member(task, "_why");
    o["reason"] = why.empty() ? std::string(NO_INK_REASON) : why;
    o["method"] = "";
    o["face"] = "";
    o["review"] = nlohmann::json::array();
  }
  if (string_member(task, "note") == CALIBRATION_READ_NOTE)
    o["review"].push_back(CALIBRATION_READ_NOTE);
  return o;
}

// The crop the review sheet shows of a task: its line with some ground around it.
Rect review_box(const nlohmann::json& task, int w, int h) {
  std::optional<Rect> area;
  for (const char* key : {"ink_bbox", "erase_bbox"})
    if (auto r = rect_from_json(task.value(key, nlohmann::json())))
      area = area ? hull(*area, *r) : *r;
  if (!area) area = rect_from_json(task.value("bbox", nlohmann::json()));
  if (!area) return clamp_rect({0, 0, w, h}, w, h);
  const int pad = std::max(8, area->height() / 2);
  return _pad_rect(*area, pad, {w, h});
}

nlohmann::json calibrate_on(const nlohmann::json& task, const std::string& target_path,
                            const std::optional<image::Image>& img, const ProgressSink& progress) {
  nlohmann::json copy = task;
  copy.erase("_bank");
  copy["file"] = target_path;
  copy["file_name"] = detail::base_name(target_path);
  copy["applies_to"] = nlohmann::json::array();
  copy["applied_from"] = string_member(task, "file");
  copy["calibrated"] = false;
  if (!img) {
    copy["note"] = CALIBRATION_READ_NOTE;
    detail::report(progress,
                   std::string(CALIBRATION_READ_NOTE) + "：" + detail::base_name(target_path));
    return copy;
  }
  const auto bbox = rect_from_json(task.value("bbox", nlohmann::json()));
  if (!bbox || bbox->empty()) return copy;
  const Rect r = rect_from_json(task.value("ink_bbox", nlohmann::json())).value_or(*bbox);
  const Polarity polarity =
      parse_polarity(string_member(task, "polarity")).value_or(Polarity::kDark);
  const Rgb rep_ink = rgb_of(task.value("ink", nlohmann::json())).value_or(Rgb{0, 0, 0});
  const int w = bbox->width();
  const Rect window = clamp_rect({bbox->x0 - 2 * w, bbox->y0 - 4, bbox->x1 + 3 * w, bbox->y1 + 4},
                                 img->width, img->height);
  std::optional<Rect> block;
  try {
    // Detection sees only the window.
    int best = INT32_MIN;
    for (const auto& b0 :
         window.empty() ? std::vector<TextBlock>{} : text_net::detect_lines(*img, window).blocks) {
      const Rect& bb = b0.bbox;
      const int overlap = std::min(bb.x1, r.x1) - std::max(bb.x0, r.x0);
      if (overlap > best) best = overlap, block = bb;
    }
    if (block && best < std::max(4, int(0.4 * r.width()))) block.reset();
  } catch (const std::exception&) {
    block.reset();  // a detection error counts as no block
  }
  Rect erase = r;
  if (block && std::max(1LL, block->area()) <= 6 * std::max(1LL, r.area())) erase = hull(r, *block);
  erase = clamp_rect(erase, img->width, img->height);
  // A measurement near the representative's colour is this image's ink. One far from it
  // is still the ink of a colour variant (red text where the representative is black) when
  // it stands out from this image's ground on the same side as the representative's ink
  // does, by at least half as much; a probe that caught a neighbouring element does not.
  auto adopt = [&](const Rgb& measured, const Rgb& reference, const Rect& where) {
    const double d = std::sqrt(double((measured.r - reference.r) * (measured.r - reference.r) +
                                      (measured.g - reference.g) * (measured.g - reference.g) +
                                      (measured.b - reference.b) * (measured.b - reference.b)));
    if (d <= 110) return measured;
    const auto ground = ring_colour(*img, where);
    if (!ground) return reference;
    const double lg = lum(*ground), lm = lum(measured), lr = lum(reference);
    const double sign = polarity == Polarity::kDark ? 1.0 : -1.0;
    const double own = sign * (lg - lm), rep = sign * (lg - lr);
    return rep > 0 && own >= 0.5 * rep ? measured : reference;
  };
  const Rgb ink =
      erase.empty() ? rep_ink : adopt(ink_color(*img, erase, 0.75, polarity), rep_ink, erase);
  copy["bbox"] = rect_json(*bbox);
  copy["ink_bbox"] = rect_json(r);
  copy["erase_bbox"] = rect_json(erase);
  copy["ink"] = detail::rgb_json(ink);
  copy["polarity"] = std::string(polarity_name(polarity));
  copy["calibrated"] = true;
  // Each segment's ink is measured again the same way: a segment drawn in fonts must take
  // this image's colour, not the representative's.
  if (auto segs = copy.find("segments"); segs != copy.end() && segs->is_array()) {
    for (auto& seg : *segs) {
      if (!seg.is_object()) continue;
      const auto sb = rect_from_json(seg.value("ink_bbox", nlohmann::json()));
      const auto si = rgb_of(seg.value("ink", nlohmann::json()));
      if (!sb || !si) continue;
      const Rect c = clamp_rect(*sb, img->width, img->height);
      if (!c.empty())
        seg["ink"] = detail::rgb_json(adopt(ink_color(*img, c, 0.75, polarity), *si, c));
    }
  }
  if (auto m = copy.find("font_manual"); m != copy.end() && m->is_object())
    copy = apply_font_pick(copy, *m);
  return copy;
}

}  // namespace

nlohmann::json calibrate_task_for(const nlohmann::json& task, const std::string& target_path,
                                  const ProgressSink& progress) {
  return calibrate_on(task, target_path, detail::open_rgb(target_path), progress);
}

std::filesystem::path output_path_for(const std::string& source,
                                      const std::filesystem::path& out_dir) {
  const std::filesystem::path p = claim_output(platform::path_from_utf8(source), out_dir);

  release_output(p);
  return p;
}

nlohmann::json apply_tasks(const nlohmann::json& tasks, const ProgressSink& progress,
                           const std::filesystem::path& out_dir, const GlyphBank* shared_bank) {
  const std::filesystem::path dir = out_dir.empty() ? output_dir() : out_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::mutex sink_lock;
  const ProgressSink sink = detail::serialised(progress, sink_lock);

  // Each file's tasks in filing order; a copy for another image of the group is
  // calibrated by the worker that decodes that image.
  struct Filed {
    nlohmann::json task;
    bool calibrate = false;
  };
  std::vector<std::string> order;
  std::map<std::string, std::vector<Filed>> filed;
  auto file_under = [&](const std::string& f, const nlohmann::json& t, bool calibrate) {
    if (!filed.count(f)) order.push_back(f);
    filed[f].push_back({t, calibrate});
  };
  int expanded = 0;
  nlohmann::json not_run = nlohmann::json::array();
  if (tasks.is_array()) {
    for (const auto& t : tasks) {
      if (!t.is_object()) continue;
      const char* why = !truthy(t, "enabled", false)            ? DISABLED_REASON
                        : trim(string_member(t, "new")).empty() ? NO_NEW_TEXT_REASON
                        : string_member(t, "font_path").empty() ? NO_FONT_REASON
                                                                : nullptr;
      if (why) {
        not_run.push_back({{"id", t.value("id", nlohmann::json(""))},
                           {"file", string_member(t, "file")},
                           {"outcome", "skipped"},
                           {"reason", why}});
        continue;
      }
      const std::string file = string_member(t, "file");
      file_under(file, t, false);
      if (t.contains("apply_group") && !t["apply_group"].is_null() &&
          !truthy(t, "apply_group", true))
        continue;
      if (auto a = t.find("applies_to"); a != t.end() && a->is_array()) {
        for (const auto& p : *a) {
          if (!p.is_string() || trim(p.get<std::string>()).empty() || p.get<std::string>() == file)
            continue;
          file_under(p.get<std::string>(), t, true);
          ++expanded;
        }
      }
    }
  }

  // Output names are claimed in filing order before any work (so the first of two
  // sources of one stem gets the plain name) and held until the batch ends, so that no
  // other running batch and no other file of this one can take them.
  std::vector<std::filesystem::path> outputs;
  for (const auto& file : order) {
    std::filesystem::path src = platform::path_from_utf8(file);
    if (!encodable(src.has_extension() ? src.extension().string() : ".png"))
      src.replace_extension(".png");
    outputs.push_back(claim_output(src, dir));
  }
  struct Release {
    const std::vector<std::filesystem::path>& paths;
    ~Release() {
      for (const auto& p : paths) release_output(p);
    }
  } release{outputs};
  std::vector<nlohmann::json> results(order.size());
  std::vector<std::vector<detail::ReviewCrop>> crops(order.size());
  std::atomic<int> read_back_checked{0}, read_back_differing{0};
  detail::parallel_for(order.size(), [&](size_t k) {
    const std::string& file = order[k];
    auto& mine = filed[file];
    detail::report(sink, "改图 " + std::to_string(k + 1) + "/" + std::to_string(order.size()) +
                             "：" + detail::base_name(file));
    const auto img = detail::open_rgb(file);
    if (!img) {
      std::string why = "图片读取失败";
      try {
        (void)image::read_image(platform::path_from_utf8(file));
      } catch (const std::exception& e) {
        why = e.what();
      }
      results[k] = {{"file", file}, {"ok", false}, {"error", why}};
      return;
    }
    try {
      std::vector<nlohmann::json> tasks_here;
      for (auto& f : mine)
        tasks_here.push_back(f.calibrate ? calibrate_on(f.task, file, img, sink)
                                         : std::move(f.task));
      EditedImage work(*img);
      // Banks are harvested from the unedited image, before any task erases its text.
      std::vector<GlyphBank> banks;
      if (shared_bank) {
        banks.assign(tasks_here.size(), *shared_bank);
      } else {
        const GreyPlane grey = luminance(*img);
        for (auto& t : tasks_here) banks.push_back(bank_for_task(*img, grey, t));
      }
      // Only the windows the tasks changed are converted back to 8 bits; every other
      // pixel is the source's own (the float round trip of an 8-bit value is exact).
      image::Image result = *img;
      nlohmann::json outcomes = nlohmann::json::array();
      std::vector<std::pair<Rect, bool>> looks;  // crop of each changed task, flagged
      for (size_t i = 0; i < tasks_here.size(); ++i) {
        Rect win;
        try {
          win = apply_in_window(work, tasks_here[i], banks[i]);
        } catch (const std::exception& e) {
          tasks_here[i]["_why"] = std::string("改字出错：") + e.what();
        }
        if (!win.empty()) {
          const image::Image part = to_image(work.crop(win));
          for (int y = 0; y < part.height; ++y)
            std::copy_n(part.row(y), size_t(part.width) * 3,
                        result.row(win.y0 + y) + size_t(win.x0) * 3);
        }
        nlohmann::json o = task_outcome(tasks_here[i], !win.empty());
        if (o["outcome"] == "changed") {
          // What was written is read back: an edit that does not say the new text is doubted.
          if (auto rb = detail::read_back(*img, result, tasks_here[i], win)) {
            ++read_back_checked;
            if (!(*rb)["same"].get<bool>()) {
              ++read_back_differing;
              o["review"].push_back(detail::read_back_review(string_member(*rb, "text")));
            }
            o["read_back"] = std::move(*rb);
          }
          // The crop holds the changed window too: a longer text reaches past the old line.
          looks.emplace_back(hull(review_box(tasks_here[i], img->width, img->height), win),
                             !o["review"].empty());
          o["sheet_row"] = looks.size();  // renumbered over the batch below
        }
        outcomes.push_back(std::move(o));
      }
      const std::filesystem::path& out = outputs[k];
      atomic_write_text(out, encode_for(result, out.extension().string()));
      for (const auto& [box, flagged] : looks) {
        crops[k].push_back(detail::review_crop(image::crop(*img, box.x0, box.y0, box.x1, box.y1),
                                               image::crop(result, box.x0, box.y0, box.x1, box.y1),
                                               flagged));
      }
      results[k] = {{"file", file},
                    {"output", platform::path_to_utf8(out)},
                    {"ok", true},
                    {"changed", mine.size()},
                    {"tasks", std::move(outcomes)}};
    } catch (const std::exception& e) {
      results[k] = {{"file", file}, {"ok", false}, {"error", e.what()}};
    }
  });
  nlohmann::json list = nlohmann::json::array();
  nlohmann::json needs_review = nlohmann::json::array();
  std::vector<detail::ReviewCrop> sheet;
  for (size_t k = 0; k < results.size(); ++k) {
    if (results[k].is_null())
      results[k] = {{"file", order[k]}, {"ok", false}, {"error", "改图失败"}};
    if (auto t = results[k].find("tasks"); t != results[k].end()) {
      for (auto& o : *t) {
        if (auto row = o.find("sheet_row"); row != o.end())
          *row = sheet.size() + row->get<size_t>();
        if (o["review"].empty()) continue;
        needs_review.push_back({{"file", order[k]},
                                {"output", results[k]["output"]},
                                {"id", o["id"]},
                                {"reasons", o["review"]},
                                {"sheet_row", o.value("sheet_row", nlohmann::json())}});
      }
      for (auto& c : crops[k]) sheet.push_back(std::move(c));
    }
    list.push_back(results[k]);
  }
  std::string sheet_path;
  try {
    if (auto p = detail::write_review_sheet(sheet, dir)) sheet_path = platform::path_to_utf8(*p);
  } catch (const std::exception& e) {
    detail::report(sink, std::string("核对表写入失败：") + e.what());
  }
  // Without the reader nothing was read back: said once for the batch, never passed.
  const bool unread = !sheet.empty() && read_back_checked == 0;
  nlohmann::json read_back = {{"checked", read_back_checked.load()},
                              {"differing", read_back_differing.load()},
                              {"note", unread ? NO_READER_NOTE : ""}};
  return {{"results", std::move(list)},
          {"output_dir", platform::path_to_utf8(dir)},

          {"expanded", expanded},
          {"skipped_tasks", std::move(not_run)},
          {"needs_review", std::move(needs_review)},
          {"review_sheet", sheet_path},
          {"read_back", std::move(read_back)}};
}

std::optional<std::string> preview_task(const nlohmann::json& task_in) {
  if (!task_in.is_object()) return std::nullopt;
  const auto img = detail::open_rgb(string_member(task_in, "file"));
  if (!img) return std::nullopt;
  nlohmann::json task = task_in;
  if (auto m = task.find("font_manual"); m != task.end() && m->is_object())
    task = apply_font_pick(task, *m);
  const ColorPlane rgb = to_color_plane(*img);
  const auto out = apply_text_task(rgb, task);
  if (!out) return std::nullopt;
  auto box = rect_from_json(task.value("ink_bbox", nlohmann::json()));
  if (!box) box = rect_from_json(task.value("bbox", nlohmann::json()));
  if (!box) return std::nullopt;
  const Rect c = _pad_rect(*box, 24, {rgb.width, rgb.height});
  if (c.empty()) return std::nullopt;
  return app::base64_encode(image::encode_png(to_image(crop(*out, c))));
}

}  // namespace app::batch_edit
