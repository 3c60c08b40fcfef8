// Per-format readers and writers behind decode(), probe() and the encoders, plus the
// failures they share. Every reader checks the declared size against the pixel cap
// before it allocates the image.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/image/image.h"

namespace app::image::detail {

// AppError(kInvalidInput): "图片文件已损坏或不完整" with `why` as the log detail.
[[noreturn]] void fail_damaged(Format f, std::string_view why);
// AppError(kInvalidInput) for a zero, negative or over-cap declared size.
void check_dimensions(Format f, int64_t width, int64_t height, int64_t max_pixels);
// AppError(kInternal) for an encoder failure.
[[noreturn]] void fail_encode(Format f, std::string_view why);

Image decode_png(std::string_view bytes, int64_t max_pixels);
// Unfiltered rows in stored deflate blocks, one IDAT chunk per band of rows, the bands
// written on `threads` threads (the caller's included).
std::string encode_png_stored(const Image& img, int threads);
Image decode_jpeg(std::string_view bytes, int64_t max_pixels);
Image decode_webp(std::string_view bytes, int64_t max_pixels);
Image decode_bmp(std::string_view bytes, int64_t max_pixels);
Image decode_tiff(std::string_view bytes, int64_t max_pixels);
Image decode_gif(std::string_view bytes, int64_t max_pixels);

// Size and alpha of the stored image; orientation is filled in by probe().
ImageInfo probe_png(std::string_view bytes);
ImageInfo probe_jpeg(std::string_view bytes);
ImageInfo probe_webp(std::string_view bytes);
ImageInfo probe_bmp(std::string_view bytes);
ImageInfo probe_tiff(std::string_view bytes);
ImageInfo probe_gif(std::string_view bytes);

// EXIF orientation 1..8 found in the file's metadata; 1 when absent or damaged.
int exif_orientation(std::string_view bytes, Format f);
// Orientation tag of a TIFF-structured block (an EXIF payload or a TIFF file).
int tiff_block_orientation(std::string_view tiff);

// Big- and little-endian reads from a byte string (caller checks bounds).
inline uint32_t be32(const unsigned char* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t be16(const unsigned char* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t le32(const unsigned char* p) {
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}
inline uint16_t le16(const unsigned char* p) { return uint16_t(p[1] << 8 | p[0]); }
inline const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace app::image::detail
