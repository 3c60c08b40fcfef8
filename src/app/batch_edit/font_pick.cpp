// Fonts the user picks by hand (one for CJK characters, one for the rest, each with a
// face index inside a collection), written into a task and its segments.
#include "app/batch_edit/detail/internal.h"
#include "app/text_toolkit/char_class.h"

namespace app::batch_edit {

namespace {

struct Pick {
  std::string path;
  int index = 0;
  std::optional<double> size;
};

std::optional<Pick> pick_of(const nlohmann::json& pick, const char* cls) {
  const auto it = pick.find(cls);
  if (it == pick.end() || !it->is_object()) return std::nullopt;
  const std::string path = string_member(*it, "path");
  if (path.empty()) return std::nullopt;
  Pick p{path, 0, std::nullopt};
  if (auto i = it->find("index"); i != it->end() && i->is_number_integer()) p.index = i->get<int>();
  if (auto s = it->find("size"); s != it->end() && s->is_number()) p.size = s->get<double>();
  return p;
}

nlohmann::json object_member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? *it : nlohmann::json::object();
}

void apply_to_segment(nlohmann::json& seg, const std::optional<Pick>& cjk,
                      const std::optional<Pick>& latin, const std::optional<Pick>& main) {
  nlohmann::json paths = object_member(seg, "font_paths");
  nlohmann::json index = object_member(seg, "font_index");
  if (cjk) paths["cjk"] = cjk->path, index["cjk"] = cjk->index;
  if (latin) paths["latin"] = latin->path, index["latin"] = latin->index;
  if (!paths.empty()) {
    seg["font_paths"] = paths;
    seg["font_index"] = index;
  }
  if (main) {
    seg["font_path"] = main->path;
    seg["font_index_main"] = main->index;
    if (main->size) seg["size"] = *main->size;
  }
  seg["font_manual"] = true;
}

}  // namespace

nlohmann::json apply_font_pick(nlohmann::json task, const nlohmann::json& pick) {
  if (!task.is_object() || !pick.is_object()) return task;
  const auto cjk = pick_of(pick, "cjk"), latin = pick_of(pick, "latin");
  if (!cjk && !latin) return task;
  const std::optional<Pick> main = cjk ? cjk : latin;

  auto segs = task.find("segments");
  if (segs != task.end() && segs->is_array() && !segs->empty()) {
    for (auto& seg : *segs) {
      if (seg.is_object()) apply_to_segment(seg, cjk, latin, main);
    }
  } else if (task.contains("ink_bbox")) {
    nlohmann::json seg = {{"ink_bbox", task["ink_bbox"]},
                          {"size", task.value("size", nlohmann::json())},
                          {"font_paths", nlohmann::json::object()},
                          {"font_index", nlohmann::json::object()}};
    apply_to_segment(seg, cjk, latin, main);
    if (seg.contains("font_path")) task["font_path"] = seg["font_path"];
    task["font_index_main"] = seg.value("font_index_main", nlohmann::json(0));
    task["font_paths"] = seg["font_paths"];
    task["font_index"] = seg["font_index"];
    if (!seg["size"].is_null()) task["size"] = seg["size"];
  }
  if (main) {
    task["font_path"] = main->path;
    task["font_index_main"] = main->index;
  }
  if (pick.value("force", nlohmann::json(false)) == true) {
    task["force_font"] = true;
  } else {
    task.erase("force_font");
  }
  task["font_manual"] = pick;
  return task;
}

int apply_font_pick_all(nlohmann::json& tasks, const nlohmann::json& pick) {
  if (!tasks.is_array()) return 0;
  int changed = 0;
  for (auto& t : tasks) {
    if (!t.is_object() || t.value("font_locked", nlohmann::json(false)) == true) continue;
    nlohmann::json after = apply_font_pick(t, pick);
    if (after != t) {
      t = std::move(after);
      ++changed;
    }
  }
  return changed;
}

std::string segment_font(const nlohmann::json& seg, char32_t ch) {
  const std::string cls = text_toolkit::char_class(ch) == "cjk" ? "cjk" : "latin";
  const nlohmann::json paths = object_member(seg, "font_paths");
  for (const std::string& k : {cls, std::string("cjk"), std::string("latin")}) {
    const std::string p = string_member(paths, k.c_str());
    if (!p.empty()) return p;
  }
  return string_member(seg, "font_path");
}

int segment_index(const nlohmann::json& seg, char32_t ch) {
  const std::string cls = text_toolkit::char_class(ch) == "cjk" ? "cjk" : "latin";
  const nlohmann::json index = object_member(seg, "font_index");
  const nlohmann::json* found = nullptr;
  for (const std::string& k : {cls, std::string("cjk")}) {
    if (auto it = index.find(k); it != index.end() && !found) found = &*it;
  }
  if (!found && seg.is_object()) {
    if (auto it = seg.find("font_index_main"); it != seg.end()) found = &*it;
  }
  return found && found->is_number_integer() ? found->get<int>() : 0;
}

}  // namespace app::batch_edit
