// Start-up check of the codec libraries and the resampler.
#include <stdexcept>

#include "app/common/error.h"
#include "app/image/image.h"

namespace app::image {

void self_check() {
  Image img(8, 6, 3);
  for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = uint8_t(i * 37);
  try {
    if (decode(encode_png(img)).pixels != img.pixels) throw std::runtime_error("PNG 编解码异常");
    if (decode(encode_webp(img, {100.f, true})).pixels != img.pixels) {
      throw std::runtime_error("WebP 编解码异常");
    }
    const Image jpeg = decode(encode_jpeg(img));
    if (jpeg.width != 8 || jpeg.height != 6) throw std::runtime_error("JPEG 编解码异常");
  } catch (const AppError& e) {
    throw std::runtime_error("图片编解码库异常：" + e.detail());
  }
  const Image small = resize(img, 3, 2, Filter::kLanczos);
  if (small.width != 3 || small.height != 2) throw std::runtime_error("图片缩放异常");
}

}  // namespace app::image
