// The scan: layout groups, text blocks of every image (or of each group's representative)
// inside the requested regions, one task per block, and optionally the model reading.
#include <map>
#include <mutex>
#include <set>

#include "app/batch_edit/detail/internal.h"
#include "app/common/error.h"
#include "app/common/text.h"
#include "app/text_toolkit/bitmap_cv.h"

namespace app::batch_edit {

using namespace text_toolkit;

namespace {

struct Region {
  std::string id;
  std::optional<Rect> rect;
};

struct Regions {
  std::map<std::string, std::vector<Region>> by_file;
  std::vector<Region> everywhere;
  bool given = false;

  const std::vector<Region>& for_file(const std::string& path) const {
    static const std::vector<Region> whole{Region{"auto", std::nullopt}};
    if (auto it = by_file.find(path); it != by_file.end()) return it->second;
    return everywhere.empty() ? whole : everywhere;
  }
};

Regions file_regions(const nlohmann::json& regions) {
  Regions out;
  if (!regions.is_array() || regions.empty()) return out;
  out.given = true;
  for (const auto& r : regions) {
    if (!r.is_object()) continue;
    Region region;
    const auto id = r.find("id");
    region.id = id == r.end() ? "" : id->is_string() ? id->get<std::string>() : id->dump();
    if (auto rect = r.find("rect"); rect != r.end()) region.rect = rect_from_json(*rect);
    const auto file = r.find("file");
    const std::string f =
        file != r.end() && file->is_string() ? trim(file->get<std::string>()) : "";
    (f.empty() ? out.everywhere : out.by_file[f]).push_back(std::move(region));
  }
  return out;
}

// Tasks of one decoded image, without their ids and group members.
std::vector<nlohmann::json> analyze_file(const std::string& path, const image::Image& img,
                                         const std::vector<Region>& regions,
                                         const ProgressSink& sink) {
  detail::report(sink, "分析 " + detail::base_name(path) + "…");
  const GreyPlane grey = luminance(img);
  std::vector<nlohmann::json> tasks;
  for (const Region& region : regions) {
    for (const TextBlock& block : detect_text_blocks(grey, region.rect)) {
      const nlohmann::json a = analyze_block(grey, img, block, "", sink);
      tasks.push_back({{"file", path},
                       {"file_name", detail::base_name(path)},
                       {"region_id", region.id},
                       {"bbox", a["bbox"]},
                       {"ink_bbox", a["ink_bbox"]},
                       {"ink", a["ink"]},
                       {"polarity", a.value("polarity", "dark")},
                       {"size", a["size"]},
                       {"fonts", a["fonts"]},
                       {"confidence", a["confidence"]},
                       {"note", a["note"]},
                       {"original", ""},
                       {"new", ""},
                       {"enabled", false},
                       {"applies_to", nlohmann::json::array()}});
    }
  }
  return tasks;
}

}  // namespace

nlohmann::json scan_images(const std::vector<std::string>& paths, const nlohmann::json& regions,
                           bool use_vlm, const std::optional<std::string>& model_id, bool grouped,
                           const ProgressSink& progress) {
  std::mutex lock;
  const ProgressSink sink = detail::serialised(progress, lock);
  const Regions filed = file_regions(regions);
  const bool representatives_only = filed.given || grouped;

  // Every file is analysed in per-image mode: do it while grouping has it decoded.
  std::vector<std::optional<std::vector<nlohmann::json>>> per_file(paths.size());
  std::vector<std::string> failure(paths.size());  // why a file could not be analysed
  auto analyse = [&](size_t k, const image::Image& img) {
    try {
      per_file[k] = analyze_file(paths[k], img, filed.for_file(paths[k]), sink);
    } catch (const AppError& e) {
      failure[k] = e.user_text();
    } catch (const std::exception& e) {
      failure[k] = e.what();
    }
    if (!failure[k].empty()) failure[k] = "分析失败：" + failure[k];
  };
  std::function<void(size_t, const image::Image&)> on_image;
  if (!representatives_only) on_image = analyse;
  nlohmann::json groups = detail::group_images_with(paths, sink, on_image);

  std::map<std::string, size_t> index_of;
  for (size_t k = 0; k < paths.size(); ++k) index_of.emplace(paths[k], k);
  // In per-layout mode the representative is scanned, and so is any other image that
  // regions name by path: a region the user drew on an image is never dropped.
  auto analysed = [&](const nlohmann::json& files, size_t f) {
    return !representatives_only || f == 0 || filed.by_file.count(files[f].get<std::string>());
  };
  if (representatives_only) {
    std::vector<size_t> reps;
    for (const auto& g : groups) {
      for (size_t f = 0; f < g["files"].size(); ++f) {
        if (analysed(g["files"], f)) reps.push_back(index_of.at(g["files"][f].get<std::string>()));
      }
    }
    detail::parallel_for(reps.size(), [&](size_t i) {
      const size_t k = reps[i];
      const auto img = detail::open_rgb(paths[k]);
      if (img)
        analyse(k, *img);
      else
        failure[k] = UNREADABLE_REASON;
    });
  }
  // A file that no group holds could not be read at all.
  std::set<std::string> grouped_files;
  for (const auto& g : groups)
    for (const auto& f : g["files"]) grouped_files.insert(f.get<std::string>());
  nlohmann::json errors = nlohmann::json::array();
  for (size_t k = 0; k < paths.size(); ++k) {
    std::string why = grouped_files.count(paths[k]) ? failure[k] : UNREADABLE_REASON;
    if (why.empty()) continue;
    errors.push_back({{"file", paths[k]},
                      {"file_name", detail::base_name(paths[k])},
                      {"error", std::move(why)}});
  }

  nlohmann::json tasks = nlohmann::json::array();
  int next_id = 1;
  for (const auto& g : groups) {
    const auto& files = g["files"];
    for (size_t f = 0; f < files.size(); ++f) {
      if (!analysed(files, f)) continue;
      const std::string path = files[f].get<std::string>();
      auto& found = per_file[index_of.at(path)];
      if (!found) continue;
      nlohmann::json others = nlohmann::json::array();
      if (representatives_only) {
        for (const auto& other : files) {
          if (other.get<std::string>() != path) others.push_back(other);
        }
      }
      for (auto& t : *found) {
        t["id"] = "t" + std::to_string(next_id++);
        t["group"] = g["id"];
        t["group_label"] = g["label"];
        t["applies_to"] = others;
        tasks.push_back(std::move(t));
      }
      found.reset();
    }
  }

  if (use_vlm) {
    try {
      fill_texts_with_vlm(tasks, model_id, progress);
    } catch (const AppError& e) {
      detail::report(progress, std::string("视觉识别失败（可手填原文）：") + e.user_text());
    } catch (const std::exception& e) {
      detail::report(progress, std::string("视觉识别失败（可手填原文）：") + e.what());
    }
  }
  return {{"groups", std::move(groups)},
          {"tasks", std::move(tasks)},
          {"vlm_used", use_vlm},
          {"errors", std::move(errors)}};
}

}  // namespace app::batch_edit
