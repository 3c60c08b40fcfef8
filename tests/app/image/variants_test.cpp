// Less common layouts against the reference library's reading of the same bytes: committed
// fixtures (interlaced PNG, 16-bit RGB PNG and TIFF, tiled TIFF), BMP variants written here
// byte by byte, and animated WebP and GIF (first frame).
#include <gtest/gtest.h>

#include <cstring>

#include "app/common/fs.h"
#include "app/image/image.h"
#include "oracle.h"

namespace {

using app::image::Image;

struct BmpSpec {
  const char* what;
  int width, height, bits;
  uint32_t compression;  // 0 RGB, 1 RLE8, 2 RLE4, 3 bit fields
  uint32_t header;       // 40, 108 or 124
  bool top_down;
  std::vector<uint32_t> masks;  // bit fields (with alpha for 4 entries)
  std::string pixels;           // stored pixel data, rows padded as the format wants
};

void le(std::string& s, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s += char(v >> (8 * i));
}

std::string write_bmp(const BmpSpec& b) {
  std::string info;
  le(info, b.header, 4);
  le(info, uint32_t(b.width), 4);
  le(info, uint32_t(b.top_down ? -b.height : b.height), 4);
  le(info, 1, 2);
  le(info, uint32_t(b.bits), 2);
  le(info, b.compression, 4);
  le(info, uint32_t(b.pixels.size()), 4);
  le(info, 2835, 4);
  le(info, 2835, 4);
  const uint32_t colours = b.bits <= 8 ? (1u << b.bits) : 0;
  le(info, colours, 4);
  le(info, 0, 4);
  for (const uint32_t m : b.masks) le(info, m, 4);
  if (b.header > 40) info.resize(b.header, '\0');
  std::string palette;
  for (uint32_t i = 0; i < colours; ++i) {
    palette += {char(i * 40 % 256), char(i * 90 % 256), char(255 - i * 16), '\0'};
  }
  std::string file = "BM";
  const uint32_t offset = uint32_t(14 + info.size() + palette.size());
  le(file, uint32_t(offset + b.pixels.size()), 4);
  le(file, 0, 4);
  le(file, offset, 4);
  return file + info + palette + b.pixels;
}

std::string rows(int width, int height, int bytes_per_pixel, unsigned seed) {
  const int stride = (width * bytes_per_pixel + 3) / 4 * 4;
  std::string s(size_t(stride) * height, '\0');
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * bytes_per_pixel; ++i) {
      s[size_t(y) * stride + i] = char((i * 37 + y * 11 + seed) % 256);
    }
  }
  return s;
}

std::vector<BmpSpec> bmp_specs() {
  std::string four_bit;
  for (int y = 0; y < 5; ++y) four_bit += std::string("\x01\x23\x45\x67\x89\xAB\xCD\xE0", 8);
  // RLE8 rows: a run and a padded literal run; runs only; literal then run; one run.
  const std::string rle8(
      "\x04\x07\x00\x03\x01\x02\x03\x00\x01\x05\x00\x00"
      "\x08\x02\x00\x00"
      "\x00\x04\x09\x08\x07\x06\x04\x01\x00\x00"
      "\x08\x03\x00\x01",
      30);
  // RLE4 rows: alternating-nibble runs; a literal of four nibbles then a run; one run.
  const std::string rle4(
      "\x06\x12\x02\x34\x00\x00"
      "\x00\x04\x45\x67\x04\x89\x00\x00"
      "\x08\xAB\x00\x01",
      18);
  return {
      {"4-bit palette", 15, 5, 4, 0, 40, false, {}, four_bit},
      {"16-bit 555", 9, 4, 16, 0, 40, false, {}, rows(9, 4, 2, 3)},
      {"16-bit 565 bit fields", 9, 4, 16, 3, 40, false, {0xF800, 0x07E0, 0x001F}, rows(9, 4, 2, 5)},
      {"32-bit with alpha (V5)",
       7,
       3,
       32,
       3,
       124,
       false,
       {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000},
       rows(7, 3, 4, 7)},
      {"24-bit top-down", 6, 4, 24, 0, 40, true, {}, rows(6, 4, 3, 9)},
      {"32-bit without alpha", 5, 3, 32, 0, 40, false, {}, rows(5, 3, 4, 11)},
      {"RLE8", 8, 4, 8, 1, 40, false, {}, rle8},
      {"RLE4", 8, 3, 4, 2, 40, false, {}, rle4},
  };
}

TEST(Variants, MatchReferenceReadingOfTheSameBytes) {
  imagetest::Oracle oracle;
  struct Case {
    std::string what, bytes;
    int channels;
  };
  std::vector<Case> cases;
  const std::string dir = APP_SOURCE_DIR "/tests/app/image/fixtures/";
  for (const char* name : {"interlaced.png", "rgb16.png", "tiled.tif", "rgb16.tif"}) {
    cases.push_back({name, app::read_file_bytes(dir + name), 3});
  }
  for (const BmpSpec& b : bmp_specs()) {
    const bool alpha = b.masks.size() == 4;
    cases.push_back({b.what, write_bmp(b), alpha ? 4 : 3});
  }
  for (const Case& c : cases) {
    oracle.add_file({{"op", "open"}, {"out_mode", c.channels == 4 ? "RGBA" : "RGB"}}, c.bytes);
  }
  const Image src = imagetest::test_image(21, 13, 3, 61);
  const Image src_alpha = imagetest::test_image(21, 13, 4, 62);
  const size_t animated = cases.size();
  oracle.add({{"op", "animate"},
              {"format", "WEBP"},
              {"params", {{"lossless", true}}},
              {"out_mode", "RGBA"}},
             {&src_alpha});
  oracle.add({{"op", "animate"}, {"format", "GIF"}, {"out_mode", "RGB"}}, {&src});
  oracle.run();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Image got = app::image::decode(cases[i].bytes);
    EXPECT_EQ(got.channels, cases[i].channels) << cases[i].what;
    EXPECT_EQ(imagetest::max_abs_diff(got, oracle.image(i)), 0) << cases[i].what;
  }
  for (size_t i = animated; i < animated + 2; ++i) {
    const Image got = app::image::decode(oracle.saved_file(i));
    EXPECT_EQ(imagetest::max_abs_diff(got, oracle.image(i)), 0) << (i == animated ? "webp" : "gif");
  }
}

}  // namespace
