// Locating the blocks one sentence wants changed, and the whole instruction flow.
#include "app/batch_edit/instruction_edit.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/batch_edit/detail/internal.h"
#include "app/batch_edit/text_edit.h"
#include "app/common/base64.h"
#include "app/common/error.h"
#include "app/common/text.h"
#include "app/image/draw.h"
#include "app/platform/paths.h"
#include "app/text_net/text_net.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "app/text_toolkit/rendering.h"

namespace app::batch_edit {

using namespace text_toolkit;

namespace {

std::string error_text(const std::exception& e) {
  if (const auto* a = dynamic_cast<const AppError*>(&e)) return a->user_text();
  return e.what();
}

// A JSON member as trimmed text: numbers and other values in their JSON form.
std::string member_text(const nlohmann::json& el, const char* key) {
  const auto it = el.find(key);
  if (it == el.end() || it->is_null()) return {};
  return trim(it->is_string() ? it->get<std::string>() : it->dump());
}

std::string png_data_url(const image::Image& overview) {
  // A picture for the model to look at, not an archive.
  auto url = [&](const image::Image& img) {
    return "data:image/png;base64," + app::base64_encode(image::encode_png(img, detail::QUICK_PNG));
  };
  if (overview.width <= 900) return url(overview);
  const int h = std::max(1, int((long long)overview.height * 900 / overview.width));
  return url(image::resize(overview, 900, h, image::Filter::kLanczos));
}

void default_pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

image::Image _overlay_blocks(const image::Image& rgb, const std::vector<TextBlock>& blocks,
                             double scale) {
  const int w = std::max(1, int(rgb.width * scale)), h = std::max(1, int(rgb.height * scale));
  image::Image out = image::resize(rgb, w, h, image::Filter::kLanczos);
  const int s = std::max(14, int(0.016 * std::min(w, h)));
  const std::string font = detail::label_font(s);
  for (size_t k = 0; k < blocks.size(); ++k) {
    const Rect& b = blocks[k].bbox;
    const Rect r = clamp_rect(
        Rect{int(b.x0 * scale), int(b.y0 * scale), int(b.x1 * scale), int(b.y1 * scale)}, w, h);
    if (r.empty()) continue;
    image::draw_rect_outline(out, r.x0, r.y0, r.x1 - 1, r.y1 - 1, {255, 32, 32}, 2);
    const std::string tag = std::to_string(k + 1);
    const int text_w = detail::draw_label(out, font, tag, 0, 0, s, {255, 255, 255}, true);
    int top = std::max(0, r.y0 - s - 4);
    if (top >= r.y0) top = std::max(0, r.y1 - s - 4);
    image::fill_rect(out, r.x0, top, r.x0 + text_w + 6, top + s + 4, {220, 20, 20});
    detail::draw_label(out, font, tag, r.x0 + 3, top + 1, s, {255, 255, 255}, false);
  }
  return out;
}

std::vector<LocatedHit> parse_locate_answer(std::string_view answer,
                                            const std::vector<TextBlock>& blocks) {
  std::vector<LocatedHit> hits;
  for (const auto& el : detail::answer_array(answer)) {
    if (!el.is_object()) continue;
    const auto i = detail::answer_index(el);
    if (!i || *i < 1 || size_t(*i) > blocks.size()) continue;
    const int index = int(*i - 1);
    LocatedHit hit{index, blocks[size_t(index)].bbox, member_text(el, "original"),
                   member_text(el, "new")};
    auto same = std::find_if(hits.begin(), hits.end(),
                             [&](const LocatedHit& h) { return h.index == index; });
    if (same == hits.end()) {
      hits.push_back(std::move(hit));
    } else if (!hit.new_text.empty()) {
      same->new_text = hit.new_text;
      if (same->original.empty()) same->original = hit.original;
    }
  }
  return hits;
}

std::vector<LocatedHit> locate_by_instruction(const image::Image& rgb,
                                              const std::vector<TextBlock>& blocks,
                                              std::string_view instruction,
                                              const std::optional<std::string>& model_id,
                                              const ProgressSink& progress, const Pause& pause) {
  const std::string wanted = trim(std::string(instruction));
  if (blocks.empty() || wanted.empty()) return {};
  const nlohmann::json entry = choose_vision_entry(model_id);
  detail::report(progress, "正在理解「" + wanted + "」…");
  const std::string url = png_data_url(_overlay_blocks(rgb, blocks));
  const nlohmann::json messages =
      nlohmann::json::array({{{"role", "system"}, {"content", LOCATE_PROMPT}},
                             {{"role", "user"},
                              {"content",
                               {{{"type", "text"}, {"text", "修改要求：" + wanted}},
                                {{"type", "image_url"}, {"image_url", {{"url", url}}}}}}}});
  const Pause wait = pause ? pause : Pause(default_pause);
  std::vector<LocatedHit> hits = parse_locate_answer(_vlm_chat(entry, messages, 180, 1536), blocks);
  const struct {
    const char* line;
    double seconds;
  } retries[] = {{"第一遍没认出来，再试一遍…", 1.2}, {"还是没认出来，最后再试一遍…", 2.4}};
  for (const auto& retry : retries) {
    if (!hits.empty()) break;
    detail::report(progress, retry.line);
    wait(retry.seconds);
    hits = parse_locate_answer(_vlm_chat(entry, messages, 180, 1536), blocks);
  }
  return hits;
}

namespace {

bool truthy_enabled(const nlohmann::json& t) {
  const auto e = t.find("enabled");
  return e != t.end() && e->is_boolean() && e->get<bool>();
}

// One layout group on its way through the flow.
struct GroupWork {
  nlohmann::json report;  // null: the representative could not be read
  nlohmann::json tasks = nlohmann::json::array();
  std::vector<std::string> errors;
  bool located = false;
  bool runs = false;  // some task has a font to be executed with
};

nlohmann::json group_report(const nlohmann::json& g, const std::string& note) {
  return {{"file", g["files"][0]}, {"file_name", g["names"][0]},
          {"group", g["id"]},      {"group_label", g["label"]},
          {"files", g["files"]},   {"changes", nlohmann::json::array()},
          {"note", note}};
}

// The hit as an enabled task of its group, measured with its old text.
nlohmann::json hit_task(const LocatedHit& hit, const nlohmann::json& g, const GreyPlane& grey,
                        bool grouped, const nlohmann::json& font_pick,
                        const ProgressSink& progress) {
  const std::string file = g["files"][0];
  nlohmann::json others = nlohmann::json::array();
  if (grouped) {
    for (size_t f = 1; f < g["files"].size(); ++f) others.push_back(g["files"][f]);
  }
  const auto line = _tighten_to_text_line(grey, hit.bbox);
  const bool narrowed = line && *line != hit.bbox;
  nlohmann::json task = {{"id", g["id"].get<std::string>() + "-" + std::to_string(hit.index + 1)},
                         {"file", file},
                         {"file_name", g["names"][0]},
                         {"group", g["id"]},
                         {"group_label", g["label"]},
                         {"region_id", "auto"},
                         {"bbox", rect_json(narrowed ? *line : hit.bbox)},
                         {"source_bbox", rect_json(hit.bbox)},
                         {"original", hit.original},
                         {"new", hit.new_text},
                         {"enabled", true},
                         {"applies_to", std::move(others)},
                         {"apply_group", grouped},
                         {"font_manual", font_pick.is_object() ? font_pick : nlohmann::json()},
                         {"note", ""}};
  if (hit.original.empty() || hit.new_text.empty()) {
    task["enabled"] = false;
    task["note"] = "原文或新文为空，未执行";
    return task;
  }
  try {
    task = reanalyze_with_text(std::move(task), hit.original, progress);
    const auto fonts = task.find("fonts");
    if (string_member(task, "font_path").empty() && fonts != task.end() && fonts->is_array() &&
        !fonts->empty())
      task["font_path"] = string_member((*fonts)[0], "path");
    if (narrowed && string_member(task, "note").empty()) task["note"] = "已收窄到文字行";
  } catch (const std::exception& e) {
    task["note"] = "字体识别失败：" + error_text(e);
  }
  return task;
}

// The task's glyphs added to the shared bank from the unedited image: each segment with
// text under its own tag, else the whole line with its old text.
void harvest_task(GlyphBank& bank, const ColorPlane& rgb, const GreyPlane& grey,
                  nlohmann::json& task) {
  const auto box = rect_from_json(task.value("ink_bbox", nlohmann::json()));
  if (!truthy_enabled(task) || !box) return;
  const std::string id = string_member(task, "id");
  const std::string file = string_member(task, "file");
  const auto polarity = parse_polarity(string_member(task, "polarity"));
  bool any = false;
  if (auto segs = task.find("segments"); segs != task.end() && segs->is_array()) {
    for (size_t k = 0; k < segs->size(); ++k) {
      auto& seg = (*segs)[k];
      if (!seg.is_object()) continue;
      const std::string text = string_member(seg, "text");
      if (trim(text).empty()) continue;
      any = true;
      if (string_member(seg, "_bank_tag").empty()) seg["_bank_tag"] = id + "#s" + std::to_string(k);
      const auto sbox = rect_from_json(seg.value("ink_bbox", nlohmann::json()));
      try {
        bank.harvest(rgb, grey, sbox.value_or(*box), text, polarity, file,
                     seg["_bank_tag"].get<std::string>());
      } catch (const std::exception&) {
      }
    }
  }
  if (any) return;
  try {
    bank.harvest(rgb, grey, *box, string_member(task, "original"), polarity, file, id + "#s-1");
  } catch (const std::exception&) {
  }
}

}  // namespace

nlohmann::json instruction_edit(const std::vector<std::string>& paths, std::string_view instruction,
                                const std::optional<std::string>& model_id, bool grouped,
                                const ProgressSink& progress, const std::filesystem::path& out_dir,
                                const nlohmann::json& font_pick, const Pause& pause) {
  const std::filesystem::path dir = out_dir.empty() ? output_dir() : out_dir;
  std::mutex sink_lock;
  const ProgressSink sink = detail::serialised(progress, sink_lock);
  const nlohmann::json groups = group_images(paths, sink);
  GlyphBank bank;
  std::vector<GroupWork> work(groups.size());

  // Groups are examined on all cores; each adds its glyphs to the shared bank in group
  // order (so the bank is the same whatever the timing), before anything is erased.
  std::mutex turn_lock;
  std::condition_variable turn_changed;
  size_t turn = 0;
  auto wait_turn = [&](size_t k) {
    std::unique_lock<std::mutex> l(turn_lock);
    turn_changed.wait(l, [&] { return turn == k; });
  };
  auto pass_turn = [&] {
    {
      std::lock_guard<std::mutex> l(turn_lock);
      ++turn;
    }
    turn_changed.notify_all();
  };
  detail::parallel_for(groups.size(), [&](size_t k) {
    struct Done {
      std::function<void()> fn;
      ~Done() { fn(); }
    } done{[&] {  // a group that stops early still waits for the groups before it
      wait_turn(k);
      pass_turn();
    }};
    const auto& g = groups[k];
    GroupWork& gw = work[k];
    const std::string name = g["names"][0];
    detail::report(sink, "分析 " + name + "…");
    image::Image img;
    try {
      img = image::read_image(platform::path_from_utf8(g["files"][0].get<std::string>()));
      if (img.channels != 3) img = image::to_rgb(img);
    } catch (const std::exception& e) {
      gw.errors.push_back(name + "：读取失败 " + error_text(e));
      return;
    }
    const GreyPlane grey = luminance(img);
    const std::vector<TextBlock> blocks = text_net::detect_lines(img).blocks;
    if (blocks.empty()) {
      gw.report = group_report(g, "没有检测到文字");
      return;
    }
    std::vector<LocatedHit> hits;
    std::string failure;
    try {
      hits = locate_by_instruction(img, blocks, instruction, model_id, sink, pause);
    } catch (const std::exception& e) {
      failure = error_text(e);
      gw.errors.push_back(name + "：定位失败 " + failure);
    }
    if (hits.empty()) {
      // A locator that could not run is not a sentence to rephrase: say what failed.
      gw.report = group_report(
          g, failure.empty() ? "没找到要改的文字（换个说法再试）" : "定位失败：" + failure);
      return;
    }
    gw.located = true;
    gw.report = group_report(g, "");
    for (const LocatedHit& hit : hits)
      gw.tasks.push_back(hit_task(hit, g, grey, grouped, font_pick, sink));
    const ColorPlane rgb = to_color_plane(img);
    wait_turn(k);
    for (auto& t : gw.tasks) harvest_task(bank, rgb, grey, t);
  });

  // Every group's runnable tasks in one batch, so all files are edited on all cores.
  nlohmann::json runnable = nlohmann::json::array();
  std::map<std::string, size_t> group_of;
  for (size_t k = 0; k < work.size(); ++k) {
    bool any = false;
    for (const auto& t : work[k].tasks) {
      if (truthy_enabled(t) && !string_member(t, "font_path").empty()) {
        runnable.push_back(t);
        any = true;
      }
    }
    work[k].runs = any;
    if (any) {
      for (const auto& f : groups[k]["files"]) group_of.emplace(f.get<std::string>(), k);
    }
  }
  nlohmann::json outputs = nlohmann::json::array();
  std::vector<nlohmann::json> written(work.size(), nlohmann::json::array());
  std::vector<std::vector<std::string>> failed(work.size());
  std::map<std::pair<std::string, std::string>, nlohmann::json> outcome_of;  // (file, id)
  nlohmann::json needs_review = nlohmann::json::array();
  std::string sheet;
  nlohmann::json read_back = {{"checked", 0}, {"differing", 0}, {"note", ""}};
  if (!runnable.empty()) {
    const nlohmann::json done = apply_tasks(runnable, sink, dir, &bank);
    needs_review = done["needs_review"];
    sheet = string_member(done, "review_sheet");
    read_back = done["read_back"];
    for (const auto& r : done["results"]) {
      const std::string file = string_member(r, "file");
      if (auto t = r.find("tasks"); t != r.end() && t->is_array())
        for (const auto& o : *t) outcome_of[{file, string_member(o, "id")}] = o;
      const auto it = group_of.find(file);
      const size_t k = it == group_of.end() ? 0 : it->second;
      if (r.value("ok", false)) {
        outputs.push_back({{"file", file}, {"output", r["output"]}});
        written[k].push_back(detail::base_name(file));
      } else {
        failed[k].push_back(detail::base_name(file) + "：" + string_member(r, "error"));
      }
    }
  }

  nlohmann::json images = nlohmann::json::array();
  nlohmann::json errors = nlohmann::json::array();
  size_t total = 0;
  for (size_t k = 0; k < work.size(); ++k) {
    GroupWork& gw = work[k];
    for (auto& e : gw.errors) errors.push_back(std::move(e));
    if (gw.report.is_null()) continue;  // the representative could not be read
    if (!gw.located) {
      images.push_back(std::move(gw.report));
      continue;
    }
    nlohmann::json& changes = gw.report["changes"];
    for (const auto& t : gw.tasks) {
      const auto fonts = t.find("fonts");
      const bool has_font = fonts != t.end() && fonts->is_array() && !fonts->empty();
      const std::string note = string_member(t, "note");
      nlohmann::json change = {
          {"bbox", t["bbox"]},
          {"original", t["original"]},
          {"new", t["new"]},
          {"font", gw.runs && has_font ? string_member((*fonts)[0], "name") : ""},
          {"size", gw.runs ? t.value("size", nlohmann::json(0)) : nlohmann::json(0)},
          {"note", gw.runs || !note.empty() ? note : "识别失败"}};
      // What the edit did on the representative: every change says so, even unexecuted.
      const auto o = outcome_of.find({string_member(t, "file"), string_member(t, "id")});
      if (o != outcome_of.end()) {
        for (const char* key : {"outcome", "reason", "method", "face", "review"})
          change[key] = o->second[key];
        if (auto rb = o->second.find("read_back"); rb != o->second.end()) change["read_back"] = *rb;
      } else {
        change["outcome"] = "skipped";
        change["reason"] = !note.empty() ? note : "识别失败";
        change["method"] = "";
        change["face"] = "";
        change["review"] = nlohmann::json::array();
      }
      changes.push_back(std::move(change));
    }
    if (gw.runs) {
      for (auto& e : failed[k]) errors.push_back(std::move(e));
      gw.report["outputs"] = std::move(written[k]);
      gw.report["note"] = "";
    } else {
      gw.report["note"] = "定位到了，但字体识别没过，没执行";
    }
    total += changes.size();
    images.push_back(std::move(gw.report));
  }
  return {{"images", std::move(images)},
          {"outputs", std::move(outputs)},
          {"total_changes", total},
          {"output_dir", platform::path_to_utf8(dir)},

          {"instruction", std::string(instruction)},
          {"errors", std::move(errors)},
          {"needs_review", std::move(needs_review)},
          {"review_sheet", sheet},
          {"read_back", std::move(read_back)}};
}

}  // namespace app::batch_edit
