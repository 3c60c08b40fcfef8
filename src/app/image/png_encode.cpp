// PNG writer on libpng. Level 0 stores rows unfiltered for speed; `optimize` tries the
// adaptive filter choice and unfiltered rows under two zlib strategies at level 9 and
// keeps the smallest file.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "app/image/detail/check.h"
#include "app/image/detail/codec.h"

namespace app::image {
namespace {

struct Writer {
  std::string out;
  char message[200] = {0};
};

void write_fn(png_structp png, png_bytep data, png_size_t n) {
  static_cast<Writer*>(png_get_io_ptr(png))->out.append(reinterpret_cast<const char*>(data), n);
}

void error_fn(png_structp png, png_const_charp msg) {
  auto* w = static_cast<Writer*>(png_get_error_ptr(png));
  std::strncpy(w->message, msg, sizeof(w->message) - 1);
  png_longjmp(png, 1);
}

struct Attempt {
  int level;
  int filters;
  int strategy;
};

std::string write_png(const Image& img, const Attempt& a) {
  Writer writer;
  struct State {
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~State() { png_destroy_write_struct(&png, info ? &info : nullptr); }
  } s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, error_fn, nullptr);
  if (!s.png) detail::fail_encode(Format::kPng, "png_create_write_struct failed");
  s.info = png_create_info_struct(s.png);
  if (!s.info) detail::fail_encode(Format::kPng, "png_create_info_struct failed");
  std::vector<png_bytep> rows(size_t(img.height));
  if (setjmp(png_jmpbuf(s.png))) detail::fail_encode(Format::kPng, writer.message);
  png_set_write_fn(s.png, &writer, write_fn, nullptr);
  const int color = img.channels == 1   ? PNG_COLOR_TYPE_GRAY
                    : img.channels == 3 ? PNG_COLOR_TYPE_RGB
                                        : PNG_COLOR_TYPE_RGBA;
  png_set_IHDR(s.png, s.info, png_uint_32(img.width), png_uint_32(img.height), 8, color,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(s.png, a.level);
  png_set_compression_strategy(s.png, a.strategy);
  png_set_filter(s.png, PNG_FILTER_TYPE_BASE, a.filters);
  if (a.level == 0) {
    // Stored blocks: larger zlib output buffers mean fewer, larger IDAT chunks and
    // writes (large cutouts are tens of MB), and the output is about the input's size.
    png_set_compression_buffer_size(s.png, 1 << 20);
    writer.out.reserve(img.pixels.size() + img.pixels.size() / 16 + 1024);
  }
  for (int y = 0; y < img.height; ++y) rows[size_t(y)] = const_cast<png_bytep>(img.row(y));
  png_write_info(s.png, s.info);
  png_write_image(s.png, rows.data());
  png_write_end(s.png, nullptr);
  return std::move(writer.out);
}

}  // namespace

std::string encode_png(const Image& img, const PngOptions& options) {
  detail::require(!img.empty(), "encode_png: empty image");
  detail::require(img.channels == 1 || img.channels == 3 || img.channels == 4,
                  "encode_png: 1, 3 or 4 channels expected");
  const int level = options.level < 0 ? 0 : options.level > 9 ? 9 : options.level;
  if (!options.optimize && level == 0 && options.threads > 1) {
    return detail::encode_png_stored(img, options.threads);
  }
  if (!options.optimize) {
    const int filters = level == 0            ? PNG_FILTER_NONE
                        : options.fast_filter ? PNG_FILTER_UP
                                              : PNG_ALL_FILTERS;
    return write_png(img, {level, filters, Z_DEFAULT_STRATEGY});
  }
  std::string best;
  for (const Attempt a :
       {Attempt{9, PNG_ALL_FILTERS, Z_FILTERED}, Attempt{9, PNG_ALL_FILTERS, Z_DEFAULT_STRATEGY},
        Attempt{9, PNG_FILTER_NONE, Z_DEFAULT_STRATEGY}}) {
    std::string out = write_png(img, a);
    if (best.empty() || out.size() < best.size()) best = std::move(out);
  }
  return best;
}

}  // namespace app::image
