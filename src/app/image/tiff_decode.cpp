// TIFF reader on libtiff over an in-memory stream. 8-bit grey, grey+alpha, RGB and RGBA in
// contiguous strips are read as stored; every other layout (palette, 16-bit, CMYK, YCbCr,
// tiles, separate planes) goes through libtiff's RGBA conversion. The first directory
// is the image; its orientation tag is left to apply_orientation.
#include <tiffio.h>

#include <cstring>
#include <memory>
#include <vector>

#include "app/image/detail/codec.h"
#include "app/image/detail/pixel_math.h"

namespace app::image::detail {
namespace {

struct Stream {
  std::string_view bytes;
  toff_t pos = 0;
};

tsize_t read_proc(thandle_t h, tdata_t buf, tsize_t n) {
  auto* s = static_cast<Stream*>(h);
  if (s->pos >= s->bytes.size() || n <= 0) return 0;
  const size_t k = std::min<size_t>(size_t(n), s->bytes.size() - s->pos);
  std::memcpy(buf, s->bytes.data() + s->pos, k);
  s->pos += k;
  return tsize_t(k);
}
tsize_t write_proc(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t seek_proc(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<Stream*>(h);
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? int64_t(s->pos)
                                            : int64_t(s->bytes.size());
  const int64_t to = base + int64_t(off);
  if (to < 0) return toff_t(-1);
  s->pos = toff_t(to);
  return s->pos;
}
int close_proc(thandle_t) { return 0; }
toff_t size_proc(thandle_t h) { return static_cast<Stream*>(h)->bytes.size(); }
int map_proc(thandle_t, tdata_t*, toff_t*) { return 0; }
void unmap_proc(thandle_t, tdata_t, toff_t) {}

// libtiff reports through process-wide handlers; silence them once (they would print).
void quiet_handlers() {
  static const bool done = [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetWarningHandler(nullptr);
    return true;
  }();
  (void)done;
}

using TiffPtr = std::unique_ptr<TIFF, void (*)(TIFF*)>;

TiffPtr open_tiff(Stream& s) {
  quiet_handlers();
  TIFF* t = TIFFClientOpen("memory", "rm", &s, read_proc, write_proc, seek_proc, close_proc,
                           size_proc, map_proc, unmap_proc);
  if (!t) fail_damaged(Format::kTiff, "unreadable header or first directory");
  return TiffPtr(t, TIFFClose);
}

struct Layout {
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, photometric = 0, planar = PLANARCONFIG_CONTIG;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  bool has_alpha() const {
    return extra_count > 0 || (photometric == PHOTOMETRIC_RGB && samples == 4) ||
           (photometric == PHOTOMETRIC_MINISBLACK && samples == 2);
  }
};

Layout layout(TIFF* t) {
  Layout l;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &l.height);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &l.bits);
  TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &l.planar);
  if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &l.photometric)) l.photometric = 0xFFFF;
  TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &l.extra_count, &l.extra);
  return l;
}

// Grey or RGB with an optional alpha, 8 bits, strips, one plane: rows are the pixels.
bool read_direct(TIFF* t, const Layout& l, Image& img) {
  const bool grey = l.photometric == PHOTOMETRIC_MINISBLACK && (l.samples == 1 || l.samples == 2);
  const bool rgb = l.photometric == PHOTOMETRIC_RGB && (l.samples == 3 || l.samples == 4);
  if (!(grey || rgb) || l.bits != 8 || l.planar != PLANARCONFIG_CONTIG || TIFFIsTiled(t)) {
    return false;
  }
  if (l.samples == 2 || l.samples == 4) {
    if (l.extra_count != 1 || l.extra[0] == EXTRASAMPLE_ASSOCALPHA) return false;
  }
  const int channels = grey ? (l.samples == 2 ? 4 : 1) : l.samples;
  img = Image(int(l.width), int(l.height), channels);
  if (TIFFScanlineSize(t) != tmsize_t(l.width) * l.samples) fail_damaged(Format::kTiff, "row size");
  std::vector<uint8_t> line(size_t(l.width) * l.samples);
  for (uint32_t y = 0; y < l.height; ++y) {
    if (TIFFReadScanline(t, line.data(), y, 0) < 0) fail_damaged(Format::kTiff, "unreadable row");
    uint8_t* d = img.row(int(y));
    if (l.samples != 2) {
      std::memcpy(d, line.data(), line.size());
      continue;
    }
    for (uint32_t x = 0; x < l.width; ++x) {
      d[x * 4] = d[x * 4 + 1] = d[x * 4 + 2] = line[x * 2];
      d[x * 4 + 3] = line[x * 2 + 1];
    }
  }
  return true;
}

void read_rgba(TIFF* t, const Layout& l, Image& img) {
  char message[1024] = {0};
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageOK(t, message) || !TIFFRGBAImageBegin(&rgba, t, 0, message)) {
    fail_damaged(Format::kTiff, message);
  }
  struct End {
    TIFFRGBAImage* r;
    ~End() { TIFFRGBAImageEnd(r); }
  } end{&rgba};
  // Keep the stored row order; orientation is applied separately on request.
  rgba.req_orientation = rgba.orientation;
  std::vector<uint32_t> raster(size_t(l.width) * l.height);
  if (!TIFFRGBAImageGet(&rgba, raster.data(), l.width, l.height)) {
    fail_damaged(Format::kTiff, "unreadable image data");
  }
  const bool alpha = l.has_alpha();
  const bool grey =
      !alpha &&
      (l.photometric == PHOTOMETRIC_MINISBLACK || l.photometric == PHOTOMETRIC_MINISWHITE) &&
      l.samples == 1;
  img = Image(int(l.width), int(l.height), grey ? 1 : alpha ? 4 : 3);
  const size_t n = raster.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t p = raster[i];
    uint8_t px[4] = {uint8_t(TIFFGetR(p)), uint8_t(TIFFGetG(p)), uint8_t(TIFFGetB(p)),
                     uint8_t(TIFFGetA(p))};
    if (grey) {
      img.pixels[i] = px[0];
      continue;
    }
    // The RGBA interface hands out premultiplied colour (it premultiplies unassociated
    // alpha itself); images here carry straight alpha.
    if (alpha && px[3] != 0 && px[3] != 255) {
      for (int c = 0; c < 3; ++c) px[c] = clip8(int(255 * px[c] / px[3]));
    }
    std::memcpy(&img.pixels[i * img.channels], px, size_t(img.channels));
  }
}

}  // namespace

Image decode_tiff(std::string_view bytes, int64_t max_pixels) {
  Stream s{bytes};
  TiffPtr t = open_tiff(s);
  const Layout l = layout(t.get());
  check_dimensions(Format::kTiff, l.width, l.height, max_pixels);
  Image img;
  if (!read_direct(t.get(), l, img)) read_rgba(t.get(), l, img);
  return img;
}

ImageInfo probe_tiff(std::string_view bytes) {
  Stream s{bytes};
  TiffPtr t = open_tiff(s);
  const Layout l = layout(t.get());
  ImageInfo info;
  info.width = int(std::min<uint32_t>(l.width, 0x7fffffff));
  info.height = int(std::min<uint32_t>(l.height, 0x7fffffff));
  info.has_alpha = l.has_alpha();
  return info;
}

}  // namespace app::image::detail
