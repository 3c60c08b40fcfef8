#include "app/inpaint/detail/files.h"

#include <cmath>

#include "app/common/error.h"
#include "app/common/fs.h"
#include "app/common/ids.h"
#include "app/platform/paths.h"

namespace app::inpaint::detail {

std::string new_stamp() { return random_hex(10); }

void write_png(const std::filesystem::path& path, const image::Image& img, PngUse use) {
  image::PngOptions options;
  if (use == PngUse::kRequest) options.level = 1;
  try {
    atomic_write_text(path, image::encode_png(img, options));
  } catch (const std::system_error& e) {
    throw AppError(ErrorCode::kInternal, "无法写入图片文件：" + platform::path_to_utf8(path),
                   nlohmann::json::object(), e.what());
  }
}

std::filesystem::path write_stamped_png(const std::filesystem::path& folder,
                                        const std::string& prefix, const image::Image& img,
                                        PngUse use) {
  const std::filesystem::path path =
      folder / platform::path_from_utf8(prefix + new_stamp() + ".png");

  write_png(path, img, use);
  return path;
}

long long round_even(double v) { return static_cast<long long>(std::nearbyint(v)); }

}  // namespace app::inpaint::detail
