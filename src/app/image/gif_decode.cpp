// GIF reader on giflib: the first frame on the logical screen. A frame with a transparent
// colour gives RGBA (the screen outside the frame is transparent); otherwise RGB with the
// screen's background colour around the frame.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "app/image/detail/codec.h"

namespace app::image::detail {
namespace {

struct Source {
  std::string_view bytes;
  size_t pos = 0;
};

int read_fn(GifFileType* gif, GifByteType* buf, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  const size_t k = std::min<size_t>(size_t(std::max(n, 0)), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, k);
  s->pos += k;
  return int(k);
}

struct GifClose {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using GifPtr = std::unique_ptr<GifFileType, GifClose>;

GifPtr open_gif(Source& s) {
  int err = 0;
  GifFileType* g = DGifOpen(&s, read_fn, &err);
  if (!g) fail_damaged(Format::kGif, GifErrorString(err) ? GifErrorString(err) : "open failed");
  return GifPtr(g);
}

[[noreturn]] void fail(GifFileType* g) {
  const char* why = GifErrorString(g->Error);
  fail_damaged(Format::kGif, why ? why : "read failed");
}

}  // namespace

Image decode_gif(std::string_view bytes, int64_t max_pixels) {
  Source src{bytes};
  GifPtr gif = open_gif(src);
  GifFileType* g = gif.get();
  check_dimensions(Format::kGif, g->SWidth, g->SHeight, max_pixels);
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR) fail(g);
    if (type == TERMINATE_RECORD_TYPE) fail_damaged(Format::kGif, "no image in file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) fail(g);
      while (ext) {
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4) {
          GraphicsControlBlock gcb;
          DGifExtensionToGCB(ext[0], ext + 1, &gcb);
          transparent = gcb.TransparentColor;
        }
        if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) fail(g);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) == GIF_ERROR) fail(g);
    const GifImageDesc& d = g->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (!map) fail_damaged(Format::kGif, "no colour table");
    if (d.Width <= 0 || d.Height <= 0 || int64_t(d.Width) * d.Height > max_pixels) {
      fail_damaged(Format::kGif, "bad frame size");
    }
    const bool alpha = transparent != NO_TRANSPARENT_COLOR;
    const int c = alpha ? 4 : 3;
    Image img(g->SWidth, g->SHeight, c, 0);
    if (!alpha && g->SColorMap && g->SBackGroundColor < g->SColorMap->ColorCount) {
      const GifColorType bg = g->SColorMap->Colors[g->SBackGroundColor];
      for (size_t i = 0; i < img.pixels.size(); i += 3) {
        img.pixels[i] = bg.Red, img.pixels[i + 1] = bg.Green, img.pixels[i + 2] = bg.Blue;
      }
    }
    std::vector<GifPixelType> line(size_t(d.Width));
    // Interlaced frames store rows in four passes.
    std::vector<int> order;
    if (d.Interlace) {
      for (const auto& [start, step] : {std::pair{0, 8}, {4, 8}, {2, 4}, {1, 2}}) {
        for (int y = start; y < d.Height; y += step) order.push_back(y);
      }
    } else {
      for (int y = 0; y < d.Height; ++y) order.push_back(y);
    }
    for (const int fy : order) {
      if (DGifGetLine(g, line.data(), d.Width) == GIF_ERROR) fail(g);
      const int y = d.Top + fy;
      if (y < 0 || y >= img.height) continue;
      for (int fx = 0; fx < d.Width; ++fx) {
        const int x = d.Left + fx;
        const int index = line[size_t(fx)];
        if (x < 0 || x >= img.width || index >= map->ColorCount) continue;
        // The transparent index keeps its table colour under zero alpha.
        uint8_t* p = &img.at(x, y);
        const GifColorType& col = map->Colors[index];
        p[0] = col.Red, p[1] = col.Green, p[2] = col.Blue;
        if (alpha) p[3] = index == transparent ? 0 : 255;
      }
    }
    return img;
  }
}

ImageInfo probe_gif(std::string_view bytes) {
  if (bytes.size() < 13) fail_damaged(Format::kGif, "short header");
  const unsigned char* p = ubytes(bytes);
  ImageInfo info;
  info.width = le16(p + 6);
  info.height = le16(p + 8);
  // Transparency lives in a graphic control extension before the first frame.
  Source src{bytes};
  GifPtr gif = open_gif(src);
  GifFileType* g = gif.get();
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(g, &type) == GIF_ERROR || type != EXTENSION_RECORD_TYPE) break;
    int code = 0;
    GifByteType* ext = nullptr;
    if (DGifGetExtension(g, &code, &ext) == GIF_ERROR) break;
    while (ext) {
      if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1)) info.has_alpha = true;
      if (DGifGetExtensionNext(g, &ext) == GIF_ERROR) break;
    }
  }
  return info;
}

}  // namespace app::image::detail
