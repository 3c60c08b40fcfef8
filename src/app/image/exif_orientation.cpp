// A small reader of the EXIF orientation tag (0x0112) in JPEG APP1, PNG eXIf, WebP EXIF
// chunks and TIFF's first directory. Every offset is bounds-checked; anything damaged
// or missing reads as 1 (upright).
#include "app/image/detail/codec.h"

namespace app::image::detail {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;

std::string_view jpeg_exif(std::string_view b) {
  const unsigned char* p = ubytes(b);
  size_t pos = 2;
  while (pos + 4 <= b.size()) {
    if (p[pos] != 0xFF) return {};
    const unsigned char marker = p[pos + 1];
    if (marker == 0xFF) {  // fill byte
      ++pos;
      continue;
    }
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      pos += 2;
      continue;
    }
    if (marker == 0xDA || marker == 0xD9) return {};  // image data starts: no EXIF before it
    const size_t len = be16(p + pos + 2);
    if (len < 2 || pos + 2 + len > b.size()) return {};
    const std::string_view seg = b.substr(pos + 4, len - 2);
    if (marker == 0xE1 && seg.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      return seg.substr(6);
    }
    pos += 2 + len;
  }
  return {};
}

std::string_view png_exif(std::string_view b) {
  const unsigned char* p = ubytes(b);
  size_t pos = 8;
  while (pos + 12 <= b.size()) {
    const size_t len = be32(p + pos);
    if (len > b.size() - pos - 12) return {};
    const std::string_view type = b.substr(pos + 4, 4);
    if (type == "eXIf") return b.substr(pos + 8, len);
    if (type == "IEND") return {};
    pos += len + 12;
  }
  return {};
}

std::string_view webp_exif(std::string_view b) {
  const unsigned char* p = ubytes(b);
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const size_t len = le32(p + pos + 4);
    if (len > b.size() - pos - 8) return {};
    if (b.substr(pos, 4) == "EXIF") {
      std::string_view data = b.substr(pos + 8, len);
      // Some writers keep the JPEG-style "Exif\0\0" prefix.
      if (data.substr(0, 6) == std::string_view("Exif\0\0", 6)) data.remove_prefix(6);
      return data;
    }
    pos += 8 + len + (len & 1);
  }
  return {};
}

}  // namespace

int tiff_block_orientation(std::string_view t) {
  if (t.size() < 8) return 1;
  const unsigned char* p = ubytes(t);
  const bool little = p[0] == 'I' && p[1] == 'I';
  if (!little && !(p[0] == 'M' && p[1] == 'M')) return 1;
  auto u16 = [&](size_t at) { return little ? le16(p + at) : be16(p + at); };
  auto u32 = [&](size_t at) { return little ? le32(p + at) : be32(p + at); };
  if (u16(2) != 42) return 1;
  const size_t ifd = u32(4);
  if (ifd < 8 || ifd > t.size() - 2) return 1;
  const size_t count = u16(ifd);
  if (count > (t.size() - ifd - 2) / 12) return 1;
  for (size_t i = 0; i < count; ++i) {
    const size_t e = ifd + 2 + i * 12;
    if (u16(e) != kOrientationTag) continue;
    const uint16_t type = u16(e + 2);
    if (type != 3 || u32(e + 4) < 1) return 1;  // SHORT, at least one value
    const int v = u16(e + 8);
    return v >= 1 && v <= 8 ? v : 1;
  }
  return 1;
}

int exif_orientation(std::string_view bytes, Format f) {
  switch (f) {
    case Format::kJpeg:
      return tiff_block_orientation(jpeg_exif(bytes));
    case Format::kPng:
      return tiff_block_orientation(png_exif(bytes));
    case Format::kWebp:
      return tiff_block_orientation(webp_exif(bytes));
    case Format::kTiff:
      return tiff_block_orientation(bytes);
    default:
      return 1;
  }
}

}  // namespace app::image::detail
