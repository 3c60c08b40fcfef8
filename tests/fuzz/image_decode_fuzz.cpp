// Fuzz target: arbitrary bytes through format detection, probing and decoding (with the
// EXIF orientation applied). Every input must either decode or raise AppError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/common/error.h"
#include "app/image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    (void)app::image::probe(bytes);
  } catch (const app::AppError&) {
  }
  try {
    // A small cap keeps the fuzzer's memory bounded; the checks are the same.
    app::image::DecodeOptions options;
    options.apply_exif_orientation = true;
    options.max_pixels = 4'000'000;
    const app::image::Image img = app::image::decode(bytes, options);
    if (img.pixels.size() != size_t(img.width) * img.height * img.channels) __builtin_trap();
  } catch (const app::AppError&) {
  }
  return 0;
}
