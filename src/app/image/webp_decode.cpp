// WebP reader on libwebp: lossy, lossless and alpha; animated files give their first frame.
#include <webp/decode.h>
#include <webp/demux.h>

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

}  // namespace

Image decode_webp(std::string_view bytes, int64_t max_pixels) {
  const WebPBitstreamFeatures f = features(bytes);
  check_dimensions(Format::kWebp, f.width, f.height, max_pixels);
  std::string_view stream = bytes;
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(nullptr, WebPDemuxDelete);
  WebPIterator frame{};
  if (f.has_animation) {
    const WebPData data{ubytes(bytes), bytes.size()};
    demux.reset(WebPDemux(&data));
    if (!demux || !WebPDemuxGetFrame(demux.get(), 1, &frame)) {
      fail_damaged(Format::kWebp, "no first frame");
    }
    stream =
        std::string_view(reinterpret_cast<const char*>(frame.fragment.bytes), frame.fragment.size);
    WebPDemuxReleaseIterator(&frame);
  }
  const WebPBitstreamFeatures sf = f.has_animation ? features(stream) : f;
  check_dimensions(Format::kWebp, sf.width, sf.height, max_pixels);
  Image img(sf.width, sf.height, sf.has_alpha ? 4 : 3);
  const size_t stride = size_t(sf.width) * img.channels;
  const uint8_t* ok = sf.has_alpha
                          ? WebPDecodeRGBAInto(ubytes(stream), stream.size(), img.pixels.data(),
                                               img.pixels.size(), int(stride))
                          : WebPDecodeRGBInto(ubytes(stream), stream.size(), img.pixels.data(),
                                              img.pixels.size(), int(stride));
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
