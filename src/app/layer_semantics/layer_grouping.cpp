// Background-bleed cleaning and semantic grouping of downloaded layer files.
#include <cstdlib>
#include <functional>
#include <optional>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/text.h"
#include "app/common/worker_pool.h"
#include "app/layer_semantics/layer_semantics.h"
#include "app/platform/paths.h"

namespace app::layer_semantics {
namespace {

namespace fs = std::filesystem;

std::optional<image::Image> open_rgba(const std::string& path, std::string* bytes_out = nullptr,
                                      bool* was_rgba_png = nullptr) {
  try {
    std::string bytes = read_file_bytes(platform::path_from_utf8(path), image::kMaxImageFileBytes);
    image::Image img = image::decode(bytes);
    if (was_rgba_png) {
      *was_rgba_png = img.channels == 4 && image::detect_format(bytes) == image::Format::kPng;
    }
    if (bytes_out) *bytes_out = std::move(bytes);
    return img.channels == 4 ? std::move(img) : image::to_rgba(img);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Fast deflate: these files are read once by Photoshop right after the job, and at the
// default level encoding the four full-canvas composites costs several times the decoding
// of every downloaded layer.
void save_png(const fs::path& path, const image::Image& img) {
  atomic_write_text(path, image::encode_png(img, {.level = 1, .fast_filter = true}));
}

// Runs the tasks on the batch pool and rethrows the first failure once all have ended.
void run_all(const std::vector<std::function<void()>>& tasks) {
  run_batch(tasks.size(), [&](size_t i) { tasks[i](); });
}

std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

}  // namespace

std::vector<LayerRecord> clean_background_bleed(const std::vector<LayerRecord>& records,
                                                const fs::path& folder, int tolerance) {
  int background = -1;
  for (size_t i = 0; i < records.size(); ++i) {
    if (to_lower_ascii(trim(records[i].semantic_role)) != "background") continue;
    if (background >= 0) return records;  // two backgrounds: no single reference
    background = static_cast<int>(i);
  }
  if (background < 0) return records;
  const auto bg = open_rgba(records[background].file_path);
  if (!bg) return records;
  const size_t n = size_t(bg->width) * bg->height;
  for (size_t i = 0; i < n; ++i) {
    if (bg->pixels[i * 4 + 3] < 250) return records;
  }

  std::vector<LayerRecord> out = records;
  for (size_t r = 0; r < records.size(); ++r) {
    if (static_cast<int>(r) == background) continue;
    auto layer = open_rgba(records[r].file_path);
    if (!layer || layer->width != bg->width || layer->height != bg->height) continue;
    long long removed = 0;
    uint8_t* px = layer->pixels.data();
    const uint8_t* ref = bg->pixels.data();
    for (size_t i = 0; i < n; ++i, px += 4, ref += 4) {
      if (px[3] == 0 || ref[3] < 250) continue;
      if (std::abs(px[0] - ref[0]) <= tolerance && std::abs(px[1] - ref[1]) <= tolerance &&
          std::abs(px[2] - ref[2]) <= tolerance) {
        px[3] = 0;
        ++removed;
      }
    }
    if (removed == 0) continue;
    const fs::path cleaned =
        folder / platform::path_from_utf8(
                     "clean-" + platform::path_from_utf8(records[r].file_path).filename().string());
    save_png(cleaned, *layer);
    out[r].file_path = platform::path_to_utf8(cleaned);
    out[r].matte_cleanup = {{"method", "background-pixel-match-v1"},
                            {"tolerance", tolerance},
                            {"removed_pixels", removed}};
  }
  return out;
}

std::vector<LayerRecord> semanticize_local_layers(const std::vector<LayerRecord>& records,
                                                  const fs::path& folder) {
  std::vector<image::Image> images;
  std::vector<std::string> files;  // the PNG bytes of RGBA layers, for roles of one layer
  images.reserve(records.size());
  for (const auto& record : records) {
    std::string bytes;
    bool rgba_png = false;
    auto img = open_rgba(record.file_path, &bytes, &rgba_png);
    if (!img) return records;
    images.push_back(std::move(*img));
    files.push_back(rgba_png ? std::move(bytes) : std::string());
  }
  const LayerRoles roles = classify_layer_roles(images);

  for (size_t i = 1; i < images.size(); ++i) {
    if (images[i].width != images[0].width || images[i].height != images[0].height) {
      throw AppError(ErrorCode::kUpstream, "拆层结果的图层尺寸不一致，无法合成语义图层", {},
                     "layer " + std::to_string(i + 1) + " is " + std::to_string(images[i].width) +
                         "x" + std::to_string(images[i].height));
    }
  }

  std::vector<LayerRecord> semantic;
  std::vector<std::function<void()>> writes;  // one per role; independent of each other
  for (size_t r = 0; r < SEMANTIC_ROLE_ORDER.size(); ++r) {
    const std::string role = SEMANTIC_ROLE_ORDER[r];
    const std::vector<int>& members = roles.of(role);
    if (members.empty()) continue;
    const int order = static_cast<int>(r) + 1;
    const fs::path path =
        folder / platform::path_from_utf8("semantic-" + two_digits(order) + "-" + role + ".png");

    LayerRecord record;
    for (int position : members) record.source_layer_indexes.push_back(position + 1);
    record.file_path = platform::path_to_utf8(path);

    record.name = SEMANTIC_ROLE_NAMES[r];
    record.kind = "semantic";
    record.semantic_role = role;
    record.group = SEMANTIC_GROUP_NAME;
    record.order = order;
    record.opacity = 1.0;
    record.blend_mode = "normal";
    semantic.push_back(std::move(record));
    writes.push_back([&images, &files, &members, path] {
      // One RGBA layer over a transparent canvas is that layer: its file is kept as it came.
      if (members.size() == 1 && !files[members[0]].empty()) {
        atomic_write_text(path, files[members[0]]);
        return;
      }
      image::Image canvas(images[0].width, images[0].height, 4, 0);
      for (int position : members) image::alpha_composite(canvas, images[position]);
      save_png(path, canvas);
    });
  }
  run_all(writes);
  return semantic.empty() ? records : semantic;
}

generation::LayerManifestSteps layer_manifest_steps() {
  generation::LayerManifestSteps steps;
  // The downloaded layers all lie in the job folder, where the cleaned copies go too.
  steps.clean_background_bleed = [](std::vector<LayerRecord>& records) {
    if (records.empty()) return;
    records = clean_background_bleed(
        records, platform::path_from_utf8(records.front().file_path).parent_path());
  };
  steps.assign_roles = [](std::vector<LayerRecord>& records, const fs::path& folder) {
    records = semanticize_local_layers(records, folder);
  };
  return steps;
}

}  // namespace app::layer_semantics
