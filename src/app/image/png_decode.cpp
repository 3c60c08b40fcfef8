// PNG reader on libpng: every bit depth and colour type, reduced to 8-bit grey, RGB or RGBA.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "app/image/detail/codec.h"

namespace app::image::detail {
namespace {

struct Reader {
  std::string_view bytes;
  size_t pos = 0;
  char message[200] = {0};
};

void read_fn(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->bytes.size() - r->pos) png_error(png, "unexpected end of file");
  std::memcpy(out, r->bytes.data() + r->pos, n);
  r->pos += n;
}

void error_fn(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::strncpy(r->message, msg, sizeof(r->message) - 1);
  png_longjmp(png, 1);
}

void warning_fn(png_structp, png_const_charp) {}

// libpng state that must be released on every path, including longjmp.
struct PngRead {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngRead() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

}  // namespace

Image decode_png(std::string_view bytes, int64_t max_pixels) {
  Reader reader{bytes};
  PngRead s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, error_fn, warning_fn);
  if (!s.png) fail_damaged(Format::kPng, "png_create_read_struct failed");
  s.info = png_create_info_struct(s.png);
  if (!s.info) fail_damaged(Format::kPng, "png_create_info_struct failed");
  Image img;
  std::vector<png_bytep> rows;
  // Everything touched after setjmp and read after a longjmp lives outside this frame's
  // registers (the image and row table are declared above).
  if (setjmp(png_jmpbuf(s.png))) fail_damaged(Format::kPng, reader.message);
  png_set_read_fn(s.png, &reader, read_fn);
  png_set_user_limits(s.png, 0x7fffffff, 0x7fffffff);
  png_read_info(s.png, s.info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(s.png, s.info, &w, &h, &depth, &color, &interlace, nullptr, nullptr);
  check_dimensions(Format::kPng, w, h, max_pixels);

  const bool trns = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
  if (depth == 16) png_set_strip_16(s.png);
  if (color == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (color == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(s.png);
  if (trns) png_set_tRNS_to_alpha(s.png);
  const bool grey = (color & PNG_COLOR_MASK_COLOR) == 0 && color != PNG_COLOR_TYPE_PALETTE;
  const bool alpha = (color & PNG_COLOR_MASK_ALPHA) != 0 || trns;
  if (grey && alpha) png_set_gray_to_rgb(s.png);
  if (!alpha && (color & PNG_COLOR_MASK_ALPHA)) png_set_strip_alpha(s.png);
  if (interlace != PNG_INTERLACE_NONE) png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  const int channels = png_get_channels(s.png, s.info);
  if (channels != (grey && !alpha ? 1
                   : alpha        ? 4
                                  : 3) ||
      png_get_rowbytes(s.png, s.info) != size_t(w) * channels) {
    fail_damaged(Format::kPng, "unexpected row layout");
  }
  img = Image(int(w), int(h), channels, Uninitialized{});
  rows.resize(h);
  for (png_uint_32 y = 0; y < h; ++y) rows[y] = img.row(int(y));
  png_read_image(s.png, rows.data());
  png_read_end(s.png, nullptr);
  return img;
}

ImageInfo probe_png(std::string_view bytes) {
  // IHDR is always the first chunk: 8-byte signature, length, "IHDR", width, height, ...
  if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") {
    fail_damaged(Format::kPng, "missing IHDR");
  }
  const unsigned char* p = ubytes(bytes);
  ImageInfo info;
  info.width = int(std::min<uint32_t>(be32(p + 16), 0x7fffffff));
  info.height = int(std::min<uint32_t>(be32(p + 20), 0x7fffffff));
  const int color = p[25];
  info.has_alpha = (color & 4) != 0;
  // A tRNS chunk before the image data also means transparency.
  size_t pos = 8;
  while (!info.has_alpha && pos + 8 <= bytes.size()) {
    const uint32_t len = be32(p + pos);
    const std::string_view type = bytes.substr(pos + 4, 4);
    if (type == "tRNS") info.has_alpha = true;
    if (type == "IDAT" || len > bytes.size()) break;
    pos += size_t(len) + 12;
  }
  return info;
}

}  // namespace app::image::detail
