// WebP writer on libwebp's advanced interface: lossy with a quality, or lossless keeping
// the colour under fully transparent pixels so a round trip is exact.
#include <webp/encode.h>

#include "app/image/detail/check.h"
#include "app/image/detail/codec.h"

namespace app::image {

std::string encode_webp(const Image& img, const WebpOptions& options) {
  detail::require(!img.empty(), "encode_webp: empty image");
  const Image rgb_copy = img.channels == 1 ? to_rgb(img) : Image();
  const Image& src = img.channels == 1 ? rgb_copy : img;
  WebPConfig config;
  if (!WebPConfigInit(&config)) detail::fail_encode(Format::kWebp, "config init failed");
  config.lossless = options.lossless ? 1 : 0;
  config.quality = options.quality < 0.f ? 0.f : options.quality > 100.f ? 100.f : options.quality;
  if (options.lossless) config.exact = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) detail::fail_encode(Format::kWebp, "picture init failed");
  pic.use_argb = options.lossless ? 1 : 0;
  pic.width = src.width;
  pic.height = src.height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  const int stride = src.width * src.channels;
  const int imported = src.channels == 4 ? WebPPictureImportRGBA(&pic, src.pixels.data(), stride)
                                         : WebPPictureImportRGB(&pic, src.pixels.data(), stride);
  const int ok = imported && WebPEncode(&config, &pic);
  const int error = pic.error_code;
  WebPPictureFree(&pic);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPMemoryWriterClear(&writer);
  if (!ok) detail::fail_encode(Format::kWebp, "encoder error " + std::to_string(error));
  return out;
}

}  // namespace app::image
