// Images for every image area: plain 8-bit images and float planes, decoding and
// encoding of the file formats the product reads and writes, EXIF orientation, and
// the raster services (resampling, rank filters, Gaussian blur, grey conversion,
// compositing) with the semantics of the reference imaging library. No hidden
// threads: every call runs on the caller's thread, except where the caller passes a
// thread count.
//
// Failures to decode throw app::AppError(kInvalidInput) with a Chinese text that says
// what is wrong with the file; the raster services never fail on valid arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace app::image {

// An allocator whose value-less construction leaves the element as it is (default
// initialisation): resizing a pixel buffer that a decoder or a conversion then writes whole
// costs no zero-fill pass over it. Construction with a value fills as usual.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using PixelBuffer = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Tag for an image whose every sample the caller writes next (decoders, conversions).
struct Uninitialized {};

// 8-bit image, row-major, channels interleaved: 1 grey, 3 RGB, 4 RGBA.
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  PixelBuffer pixels;  // width * height * channels

  Image() = default;
  Image(int w, int h, int c, uint8_t fill = 0)
      : width(w), height(h), channels(c), pixels(size_t(w) * h * c, fill) {}
  // Samples left unset: only for a caller that writes all of them before any is read.
  Image(int w, int h, int c, Uninitialized) : width(w), height(h), channels(c) {
    pixels.resize(size_t(w) * h * c);
  }
  bool empty() const { return width == 0 || height == 0; }
  uint8_t* row(int y) { return pixels.data() + size_t(y) * width * channels; }
  const uint8_t* row(int y) const { return pixels.data() + size_t(y) * width * channels; }
  uint8_t& at(int x, int y, int c = 0) { return row(y)[size_t(x) * channels + c]; }
  uint8_t at(int x, int y, int c = 0) const { return row(y)[size_t(x) * channels + c]; }
};

// One-channel float plane, row-major (grey planes 0..255, coverage maps 0..1).
struct Plane {
  int width = 0;
  int height = 0;
  std::vector<float> data;  // width * height

  Plane() = default;
  Plane(int w, int h, float fill = 0.f) : width(w), height(h), data(size_t(w) * h, fill) {}
  bool empty() const { return width == 0 || height == 0; }
  float* row(int y) { return data.data() + size_t(y) * width; }
  const float* row(int y) const { return data.data() + size_t(y) * width; }
  float& at(int x, int y) { return data[size_t(y) * width + x]; }
  float at(int x, int y) const { return data[size_t(y) * width + x]; }
};

enum class Format { kUnknown, kPng, kJpeg, kWebp, kBmp, kTiff, kGif };

// Lower-case name ("png", "jpeg", ...), "unknown" for kUnknown.
std::string_view format_name(Format f);

// ---- Decoding -------------------------------------------------------------

// The format from the file's first bytes (never from its name).
Format detect_format(std::string_view bytes);

struct ImageInfo {
  Format format = Format::kUnknown;
  int width = 0;  // as stored, before orientation
  int height = 0;
  bool has_alpha = false;
  int orientation = 1;  // EXIF orientation 1..8 (1 when absent or damaged)
};

// Size and kind without decoding pixels. Throws like decode().
ImageInfo probe(std::string_view bytes);

// Largest image file read: far above any product photo, and a bound on what one file
// can cost before its pixels are even looked at.
inline constexpr uint64_t kMaxImageFileBytes = 256ull << 20;

struct DecodeOptions {
  bool apply_exif_orientation = false;
  int64_t max_pixels = 200'000'000;  // larger declared sizes are refused before allocating
  uint64_t max_file_bytes = kMaxImageFileBytes;  // read_image: larger files are refused unread
};

// Decodes to 1, 3 or 4 channels: grey stays grey, grey+alpha becomes RGBA, palettes and
// CMYK become RGB(A), 16-bit samples are reduced to 8. GIF gives its first frame.
Image decode(std::string_view bytes, const DecodeOptions& options = {});
Image read_image(const std::filesystem::path& path, const DecodeOptions& options = {});

// Applies an EXIF orientation value (1..8) to pixels; other values leave them as they are.
Image apply_orientation(const Image& img, int orientation);

// ---- Encoding -------------------------------------------------------------

struct PngOptions {
  int level = 6;          // zlib level 0..9
  bool optimize = false;  // try the filter strategies and keep the smallest
  int threads = 1;        // level 0 only: write bands of rows on this many threads
  // Every row with the "Up" filter instead of the adaptive choice per row: much faster
  // for large images, a little larger. Ignored with `optimize` and at level 0.
  bool fast_filter = false;
};
struct JpegOptions {
  int quality = 90;  // 1..100
  bool progressive = false;
  bool full_chroma = false;  // 4:4:4 (no chroma subsampling) instead of 4:2:0
};
struct WebpOptions {
  float quality = 80.f;  // 0..100
  bool lossless = false;
};

std::string encode_png(const Image& img, const PngOptions& options = {});
// Alpha is dropped (JPEG has none); flatten first where a Part says so.
std::string encode_jpeg(const Image& img, const JpegOptions& options = {});
std::string encode_webp(const Image& img, const WebpOptions& options = {});

// ---- Conversions ----------------------------------------------------------

// ITU-R 601-2 luma, L = (R*299 + G*587 + B*114) / 1000 rounded as the reference does.
Image to_grey(const Image& img);
Image to_rgb(const Image& img);   // grey replicated, alpha dropped
Image to_rgba(const Image& img);  // opaque alpha added where missing
// RGBA with the colour of `img` (grey replicated) and `alpha` (one channel, img's size)
// as its alpha; any alpha of `img` is dropped. One pass, for large cutouts, split into
// row bands on `threads` threads when more than one.
Image with_alpha(const Image& img, const Image& alpha, int threads = 1);
Plane to_plane(const Image& grey);     // one channel → floats (colour: grey first)
Image from_plane(const Plane& plane);  // clamped to 0..255, halves to even
Image crop(const Image& img, int x0, int y0, int x1, int y1);  // x1, y1 exclusive; clamped
Plane crop(const Plane& plane, int x0, int y0, int x1, int y1);
// Pastes `src` at (x, y); with `alpha` (one channel, src's size) each pixel is mixed by
// alpha/255. Parts outside `dst` are clipped. Channel counts must match.
void paste(Image& dst, const Image& src, int x, int y, const Image* alpha = nullptr);
// Fills [x0, x1) × [y0, y1), clipped to the image, with `color` (one value per channel;
// missing values count as 0).
void fill_rect(Image& img, int x0, int y0, int x1, int y1, std::initializer_list<uint8_t> color);
Image premultiply(const Image& rgba);
Image unpremultiply(const Image& rgba);
// Porter–Duff "over" of `src` (RGBA) onto `dst` (RGBA) at (x, y), as the reference library's
// alpha_composite.
void alpha_composite(Image& dst, const Image& src, int x = 0, int y = 0);
// Flattens RGBA onto a solid colour; other images are returned as RGB.
Image flatten(const Image& img, uint8_t r = 255, uint8_t g = 255, uint8_t b = 255);

// ---- Raster services ------------------------------------------------------

class OrderedSum;

enum class Filter { kNearest, kBox, kBilinear, kBicubic, kLanczos };

// Resampling with pixel centres aligned and edges clamped; when reducing, the kernel
// is widened by the reduction factor (antialiased). Same results, to ±1 level, as the
// reference library's resize with the same filter. With `threads` > 1 the passes are
// split into row bands run on that many threads (the caller's included), for large
// images; the result is the same.
Image resize(const Image& img, int width, int height, Filter filter, int threads = 1);
Plane resize(const Plane& plane, int width, int height, Filter filter);
// The same, adding every value of the result to `sum` (see OrderedSum) as it is made.
Plane resize(const Plane& plane, int width, int height, Filter filter, OrderedSum& sum);

// Square rank filters of odd `size` with edge replication. The 3 x 3 median runs in bands
// of rows on up to `threads` threads (the same result for any count).
Image max_filter(const Image& img, int size);
Image min_filter(const Image& img, int size);
Image median_filter(const Image& img, int size, int threads = 1);
Plane max_filter(const Plane& plane, int size);
Plane min_filter(const Plane& plane, int size);

// Gaussian blur by standard deviation, edges replicated.
Image gaussian_blur(const Image& img, double sigma);
Plane gaussian_blur(const Plane& plane, double sigma);

// The sum of the values added one at a time in raster order in double precision, to
// the last bit. When every partial sum is provably exact (all values finite and
// non-negative, their total small against the finest step among them) any order gives
// it, and the plane is summed several values at a time.
double ordered_sum(const Plane& plane);

// ordered_sum of a plane made row by row: `add` takes the next values in raster order
// (each row while it is still in cache), `result` the finished plane, which it reads again
// only when the fast order cannot be proved exact.
class OrderedSum {
 public:
  void add(const float* values, size_t n);
  double result(const Plane& plane) const;

 private:
  double sum_ = 0.0;
  float min_positive_ = std::numeric_limits<float>::infinity();
  bool finite_non_negative_ = true;
};

// ---- Start-up check ------------------------------------------------------

// Round-trips a small image through the PNG, JPEG and WebP codecs and resamples it, so
// that a missing or broken codec library shows at start-up. Throws std::runtime_error
// with a Chinese text naming what failed.
void self_check();

}  // namespace app::image
