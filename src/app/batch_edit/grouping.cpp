// Layout groups: images of one pixel size whose gradient fingerprints are close share a
// group, so one product card printed in several colour schemes is edited once.
#include <cmath>
#include <mutex>

#include "app/batch_edit/detail/internal.h"

namespace app::batch_edit {

image::Plane layout_fingerprint(const image::Image& img) {
  const image::Image grey = image::resize(image::to_grey(img), 32, 32, image::Filter::kBilinear);
  const image::Plane g = image::to_plane(grey);
  image::Plane out(32, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const float dx = x > 0 ? g.at(x, y) - g.at(x - 1, y) : 0.f;
      const float dy = y > 0 ? g.at(x, y) - g.at(x, y - 1) : 0.f;
      out.at(x, y) = std::clamp(std::sqrt(dx * dx + dy * dy), 0.f, 255.f) / 255.f;
    }
  }
  return out;
}

namespace {

struct Probe {
  bool ok = false;
  int width = 0, height = 0;
  image::Plane fingerprint;
};

double distance(const image::Plane& a, const image::Plane& b) {
  double s = 0;
  for (size_t i = 0; i < a.data.size(); ++i) {
    const double d = double(a.data[i]) - b.data[i];
    s += d * d;
  }
  return s / double(a.data.size());
}

}  // namespace

nlohmann::json group_images(const std::vector<std::string>& paths, const ProgressSink& progress) {
  std::mutex lock;
  return detail::group_images_with(paths, detail::serialised(progress, lock), {});
}

namespace detail {

nlohmann::json group_images_with(const std::vector<std::string>& paths, const ProgressSink& sink,
                                 const std::function<void(size_t, const image::Image&)>& on_image) {
  std::vector<Probe> probes(paths.size());
  // Images are independent until they are compared: each worker holds one decoded image.
  detail::parallel_for(paths.size(), [&](size_t k) {
    detail::report(sink,
                   "读取图片 " + std::to_string(k + 1) + "/" + std::to_string(paths.size()) + "…");
    const auto img = detail::open_rgb(paths[k]);
    if (!img) return;
    probes[k] = Probe{true, img->width, img->height, layout_fingerprint(*img)};
    if (on_image) on_image(k, *img);
  });

  struct Group {
    int width, height;
    image::Plane fingerprint;
    std::vector<std::string> files;
  };
  std::vector<Group> groups;
  for (size_t k = 0; k < paths.size(); ++k) {
    if (!probes[k].ok) continue;
    Group* best = nullptr;
    double best_d = 0;
    for (auto& g : groups) {
      if (g.width != probes[k].width || g.height != probes[k].height) continue;
      const double d = distance(g.fingerprint, probes[k].fingerprint);
      if (!best || d < best_d) {
        best = &g;
        best_d = d;
      }
    }
    if (best && best_d < GROUP_DISTANCE_LIMIT) {
      best->files.push_back(paths[k]);
    } else {
      groups.push_back(
          Group{probes[k].width, probes[k].height, std::move(probes[k].fingerprint), {paths[k]}});
    }
  }

  nlohmann::json out = nlohmann::json::array();
  for (size_t n = 0; n < groups.size(); ++n) {
    const Group& g = groups[n];
    nlohmann::json names = nlohmann::json::array();
    for (const auto& f : g.files) names.push_back(detail::base_name(f));
    out.push_back({{"id", "g" + std::to_string(n + 1)},
                   {"size", {g.width, g.height}},
                   {"files", g.files},
                   {"names", std::move(names)},
                   {"label", "版式 " + std::to_string(n + 1) + "（" + std::to_string(g.width) +
                                 "×" + std::to_string(g.height) + " · " +
                                 std::to_string(g.files.size()) + " 张）"}});
  }
  return out;
}

}  // namespace detail
}  // namespace app::batch_edit
