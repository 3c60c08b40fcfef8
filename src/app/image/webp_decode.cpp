// WebP reader on libwebp: lossy, lossless and alpha; animated files give their first frame
// composited on the canvas.
#include <webp/decode.h>
#include <webp/demux.h>

#include <cstring>
#include <memory>

#include "app/image/detail/codec.h"

namespace app::image::detail {
namespace {

WebPBitstreamFeatures features(std::string_view bytes) {
  WebPBitstreamFeatures f;
  if (WebPGetFeatures(ubytes(bytes), bytes.size(), &f) != VP8_STATUS_OK) {
    fail_damaged(Format::kWebp, "unreadable header");
  }
  return f;
}

// An animation's first frame, composited on its canvas by libwebp's animation decoder.
Image first_frame(std::string_view bytes, bool has_alpha) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) fail_damaged(Format::kWebp, "decoder options");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{ubytes(bytes), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(
      WebPAnimDecoderNew(&data, &options), WebPAnimDecoderDelete);
  WebPAnimInfo info;
  uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info) ||
      !WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp)) {
    fail_damaged(Format::kWebp, "no first frame");
  }
  Image rgba(int(info.canvas_width), int(info.canvas_height), 4);
  std::memcpy(rgba.pixels.data(), frame, rgba.pixels.size());
  return has_alpha ? rgba : to_rgb(rgba);
}

}  // namespace

Image decode_webp(std::string_view bytes, int64_t max_pixels) {
  const WebPBitstreamFeatures f = features(bytes);
  check_dimensions(Format::kWebp, f.width, f.height, max_pixels);
  if (f.has_animation) return first_frame(bytes, f.has_alpha != 0);
  Image img(f.width, f.height, f.has_alpha ? 4 : 3, Uninitialized{});
  const int stride = f.width * img.channels;
  const uint8_t* ok = f.has_alpha ? WebPDecodeRGBAInto(ubytes(bytes), bytes.size(),
                                                       img.pixels.data(), img.pixels.size(), stride)
                                  : WebPDecodeRGBInto(ubytes(bytes), bytes.size(),
                                                      img.pixels.data(), img.pixels.size(), stride);
  if (!ok) fail_damaged(Format::kWebp, "decoding failed");
  return img;
}

ImageInfo probe_webp(std::string_view bytes) {
  const WebPBitstreamFeatures f = features(bytes);
  ImageInfo info;
  info.width = f.width;
  info.height = f.height;
  info.has_alpha = f.has_alpha != 0;
  return info;
}

}  // namespace app::image::detail
