// BMP reader: core (OS/2), info, V4 and V5 headers; 1, 4 and 8-bit palettes, RLE4 and
// RLE8, 16 and 32-bit bit fields, 24 and 32-bit BGR; bottom-up and top-down rows. A
// 32-bit file without an alpha mask is RGB (its fourth byte is padding).
#include <array>
#include <bit>
#include <cstring>
#include <vector>

#include "app/image/detail/codec.h"

namespace app::image::detail {
namespace {

constexpr uint32_t kRgb = 0, kRle8 = 1, kRle4 = 2, kBitfields = 3, kAlphaBitfields = 6;

struct Header {
  int64_t width = 0, height = 0;
  bool top_down = false;
  int bits = 0;
  uint32_t compression = kRgb;
  uint32_t offset = 0;
  uint32_t masks[4] = {0, 0, 0, 0};
  std::vector<std::array<uint8_t, 3>> palette;
};

Header read_header(std::string_view b) {
  if (b.size() < 26) fail_damaged(Format::kBmp, "short header");
  const unsigned char* p = ubytes(b);
  Header h;
  h.offset = le32(p + 10);
  const uint32_t info = le32(p + 14);
  if (info == 12) {
    h.width = le16(p + 18);
    h.height = int16_t(le16(p + 20));
    h.bits = le16(p + 24);
  } else if (info >= 40 && 14 + size_t(info) <= b.size()) {
    h.width = int32_t(le32(p + 18));
    h.height = int32_t(le32(p + 22));
    h.bits = le16(p + 28);
    h.compression = le32(p + 30);
    if (h.compression == kBitfields || h.compression == kAlphaBitfields) {
      // Masks follow a 40-byte header, or sit inside a V2+ header.
      const size_t at = 54;
      const int n = info >= 56 || h.compression == kAlphaBitfields ? 4 : 3;
      if (at + 4 * size_t(n) > b.size()) fail_damaged(Format::kBmp, "short bit fields");
      for (int i = 0; i < n; ++i) h.masks[i] = le32(p + at + 4 * i);
    }
  } else {
    fail_damaged(Format::kBmp, "unknown header size");
  }
  if (h.height < 0) {
    h.top_down = true;
    h.height = -h.height;
  }
  if (h.bits <= 8) {
    const size_t entry = info == 12 ? 3 : 4;
    uint32_t colours = info >= 40 ? le32(p + 46) : 0;
    if (colours == 0 || colours > (1u << h.bits)) colours = 1u << h.bits;
    const size_t at = 14 + size_t(info) + (h.compression == kBitfields && info == 40 ? 12 : 0);
    if (at + colours * entry > b.size()) fail_damaged(Format::kBmp, "short palette");
    h.palette.resize(1u << h.bits, {0, 0, 0});
    for (uint32_t i = 0; i < colours; ++i) {
      const unsigned char* c = p + at + i * entry;
      h.palette[i] = {c[2], c[1], c[0]};
    }
  }
  return h;
}

// Value of a bit field scaled to 0..255.
uint8_t field(uint32_t v, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const uint32_t max = mask >> shift;
  return uint8_t(((v & mask) >> shift) * 255 / max);
}

void put(Image& img, const Header& h, int64_t x, int64_t row, const uint8_t* rgb) {
  const int y = int(h.top_down ? row : h.height - 1 - row);
  std::memcpy(&img.at(int(x), y), rgb, 3);
}

void decode_rle(std::string_view b, const Header& h, Image& img) {
  const unsigned char* p = ubytes(b);
  size_t pos = h.offset;
  int64_t x = 0, row = 0;
  auto need = [&](size_t n) {
    if (pos + n > b.size()) fail_damaged(Format::kBmp, "truncated RLE data");
  };
  auto pixel = [&](int index) {
    if (x < h.width && row < h.height) put(img, h, x, row, h.palette[size_t(index)].data());
    ++x;
  };
  const bool four = h.compression == kRle4;
  while (row < h.height) {
    need(2);
    const int count = p[pos], value = p[pos + 1];
    pos += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i) pixel(four ? (i % 2 ? value & 15 : value >> 4) : value);
    } else if (value == 0) {
      x = 0, ++row;
    } else if (value == 1) {
      return;
    } else if (value == 2) {
      need(2);
      x += p[pos], row += p[pos + 1];
      pos += 2;
    } else {
      const size_t bytes = four ? (size_t(value) + 1) / 2 : size_t(value);
      need(bytes);
      for (int i = 0; i < value; ++i) {
        const int byte = p[pos + (four ? i / 2 : i)];
        pixel(four ? (i % 2 ? byte & 15 : byte >> 4) : byte);
      }
      pos += (bytes + 1) & ~size_t(1);  // runs are padded to 16 bits
    }
  }
}

}  // namespace

Image decode_bmp(std::string_view b, int64_t max_pixels) {
  const Header h = read_header(b);
  check_dimensions(Format::kBmp, h.width, h.height, max_pixels);
  const bool rle =
      (h.compression == kRle8 && h.bits == 8) || (h.compression == kRle4 && h.bits == 4);
  const bool fields = h.compression == kBitfields || h.compression == kAlphaBitfields;
  if (!(rle || h.compression == kRgb || (fields && (h.bits == 16 || h.bits == 32)))) {
    fail_damaged(Format::kBmp, "unsupported compression");
  }
  if (h.bits != 1 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 && h.bits != 32) {
    fail_damaged(Format::kBmp, "unsupported bit depth");
  }
  const bool alpha = fields && h.bits == 32 && h.masks[3] != 0;
  Image img(int(h.width), int(h.height), alpha ? 4 : 3);
  if (rle) {
    decode_rle(b, h, img);
    return img;
  }
  const size_t stride = ((size_t(h.width) * h.bits + 31) / 32) * 4;
  if (h.offset > b.size() || stride * size_t(h.height) > b.size() - h.offset) {
    fail_damaged(Format::kBmp, "truncated pixel data");
  }
  uint32_t masks[4] = {h.masks[0], h.masks[1], h.masks[2], h.masks[3]};
  if (!fields && h.bits == 16) masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
  for (int64_t row = 0; row < h.height; ++row) {
    const unsigned char* s = ubytes(b) + h.offset + size_t(row) * stride;
    uint8_t* d = img.row(int(h.top_down ? row : h.height - 1 - row));
    for (int64_t x = 0; x < h.width; ++x, d += img.channels) {
      if (h.bits <= 8) {
        const size_t bit = size_t(x) * h.bits;
        const int index = (s[bit / 8] >> (8 - h.bits - bit % 8)) & ((1 << h.bits) - 1);
        std::memcpy(d, h.palette[size_t(index)].data(), 3);
      } else if (h.bits == 24 || (h.bits == 32 && !fields)) {
        const unsigned char* q = s + size_t(x) * (h.bits / 8);
        d[0] = q[2], d[1] = q[1], d[2] = q[0];
      } else {
        const uint32_t v = h.bits == 16 ? le16(s + x * 2) : le32(s + x * 4);
        for (int c = 0; c < img.channels; ++c) d[c] = field(v, masks[c]);
      }
    }
  }
  return img;
}

ImageInfo probe_bmp(std::string_view bytes) {
  const Header h = read_header(bytes);
  ImageInfo info;
  info.width = int(std::min<int64_t>(h.width, 0x7fffffff));
  info.height = int(std::min<int64_t>(h.height, 0x7fffffff));
  info.has_alpha = (h.compression == kBitfields || h.compression == kAlphaBitfields) &&
                   h.bits == 32 && h.masks[3] != 0;
  return info;
}

}  // namespace app::image::detail
