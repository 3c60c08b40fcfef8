// Channel conversions between grey, RGB, RGBA and float planes.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "app/image/detail/cpu.h"
#ifdef APP_IMAGE_X86_CLONES
#include <immintrin.h>
#endif

#include "app/image/detail/bands.h"
#include "app/image/detail/check.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/image.h"

namespace app::image {
namespace {

// A fixed channel count lets the compiler vectorise the interleaved loads.
template <int C>
inline void luma_run(const uint8_t* s, uint8_t* d, size_t n) {
  for (size_t i = 0; i < n; ++i) d[i] = detail::luma(s[i * C], s[i * C + 1], s[i * C + 2]);
}
inline void luma_pixels(const uint8_t* s, int c, uint8_t* d, size_t n) {
  if (c == 3) {
    luma_run<3>(s, d, n);
  } else {
    luma_run<4>(s, d, n);
  }
}
APP_IMAGE_DISPATCH(luma_any, (const uint8_t* s, int c, uint8_t* d, size_t n), (s, c, d, n),
                   luma_pixels)

#ifdef APP_IMAGE_X86_CLONES
// RGB to grey 32 pixels at a time, the same integers as detail::luma. Each 128-bit lane
// holds four pixels (12 of its 16 bytes); two byte shuffles turn them into the 16-bit
// pairs (r, g) and (b, g), and since 38470 = 2 * 19235 every weight is a signed 16-bit
// number: r*19595 + g*38470 + b*7471 = madd((r, g), (19595, 19235)) + madd((b, g), (7471,
// 19235)). Fewer instructions per pixel than splitting the channels apart, which left the
// kernel short of the memory bandwidth.
struct RgbPairShuffles {
  alignas(32) uint8_t rg[32], bg[32];  // the same four pixels' pattern in both lanes
  RgbPairShuffles() {
    for (int lane = 0; lane < 2; ++lane) {
      for (int k = 0; k < 4; ++k) {
        uint8_t* p = rg + lane * 16 + k * 4;
        uint8_t* q = bg + lane * 16 + k * 4;
        p[0] = uint8_t(3 * k), p[2] = uint8_t(3 * k + 1), q[0] = uint8_t(3 * k + 2), q[2] = p[2];
        p[1] = p[3] = q[1] = q[3] = 0x80;
      }
    }
  }
};
const RgbPairShuffles kRgbPairShuffles;

// Luma of eight pixels (24 bytes from `s`, 28 read) as eight 32-bit lanes, pixels 0-3 in
// the low lane and 4-7 in the high one.
__attribute__((target("avx2"))) inline __m256i luma8(const uint8_t* s, __m256i rg, __m256i bg,
                                                     __m256i w_rg, __m256i w_bg, __m256i half) {
  const __m256i v = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 12)), 1);
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(v, rg), w_rg),
                                       _mm256_madd_epi16(_mm256_shuffle_epi8(v, bg), w_bg));
  return _mm256_srli_epi32(_mm256_add_epi32(sum, half), 16);
}

__attribute__((target("avx2"))) void luma_rgb_avx2(const uint8_t* s, uint8_t* d, size_t n) {
  const __m256i rg = _mm256_load_si256(reinterpret_cast<const __m256i*>(kRgbPairShuffles.rg));
  const __m256i bg = _mm256_load_si256(reinterpret_cast<const __m256i*>(kRgbPairShuffles.bg));
  const __m256i w_rg = _mm256_set1_epi32(int32_t(uint32_t(19235) << 16 | 19595));
  const __m256i w_bg = _mm256_set1_epi32(int32_t(uint32_t(19235) << 16 | 7471));
  const __m256i half = _mm256_set1_epi32(32768);
  // Output order after the two packs: lane 0 holds pixel quads 0, 2, 4, 6 and lane 1
  // quads 1, 3, 5, 7.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t i = 0;
  // The last block reads 4 bytes past its 96: keep two pixels of slack before the end.
  for (; i + 34 <= n; i += 32, s += 96, d += 32) {
    const __m256i a = luma8(s, rg, bg, w_rg, w_bg, half);
    const __m256i b = luma8(s + 24, rg, bg, w_rg, w_bg, half);
    const __m256i c = luma8(s + 48, rg, bg, w_rg, w_bg, half);
    const __m256i e = luma8(s + 72, rg, bg, w_rg, w_bg, half);
    const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, e));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permutevar8x32_epi32(bytes, order));
  }
  luma_run<3>(s, d, n - i);
}
#endif

void luma_all(const uint8_t* s, int c, uint8_t* d, size_t n) {
#ifdef APP_IMAGE_X86_CLONES
  if (c == 3 && detail::cpu_has_avx2()) return luma_rgb_avx2(s, d, n);
#endif
  luma_any(s, c, d, n);
}

}  // namespace

Image to_grey(const Image& img) {
  if (img.channels == 1) return img;
  detail::require(img.channels == 3 || img.channels == 4, "to_grey: 3 or 4 channels expected");
  Image out(img.width, img.height, 1, Uninitialized{});
  luma_all(img.pixels.data(), img.channels, out.pixels.data(), size_t(img.width) * img.height);
  return out;
}

namespace {

// Copies the colour of `img` (1, 3 or 4 channels; grey replicated) into `out` (3 or 4
// channels, same size) for rows [y0, y1); with `alpha` its values fill the fourth channel.
void copy_colour(const Image& img, Image& out, const uint8_t* alpha, int y0, int y1) {
  const int c = img.channels;
  const int oc = out.channels;
  const size_t first = size_t(y0) * img.width;
  const size_t n = size_t(y1 - y0) * img.width;
  const uint8_t* s = img.pixels.data() + first * c;
  uint8_t* d = out.pixels.data() + first * oc;
  if (alpha) alpha += first;
  for (size_t i = 0; i < n; ++i, s += c, d += oc) {
    if (c == 1) {
      d[0] = d[1] = d[2] = s[0];
    } else {
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
    if (alpha) d[3] = alpha[i];
  }
}

}  // namespace

Image with_alpha(const Image& img, const Image& alpha, int threads) {
  detail::require(img.channels == 1 || img.channels == 3 || img.channels == 4,
                  "with_alpha: 1, 3 or 4 channels expected");
  detail::require(alpha.channels == 1 && alpha.width == img.width && alpha.height == img.height,
                  "with_alpha: one-channel alpha of the image's size expected");
  Image out(img.width, img.height, 4, Uninitialized{});
  detail::in_bands(img.height, threads,
                   [&](int y0, int y1) { copy_colour(img, out, alpha.pixels.data(), y0, y1); });
  return out;
}

Image to_rgb(const Image& img) {
  if (img.channels == 3) return img;
  detail::require(img.channels == 1 || img.channels == 4, "to_rgb: 1 or 4 channels expected");
  Image out(img.width, img.height, 3, Uninitialized{});
  copy_colour(img, out, nullptr, 0, img.height);
  return out;
}

Image to_rgba(const Image& img) {
  if (img.channels == 4) return img;
  detail::require(img.channels == 1 || img.channels == 3, "to_rgba: 1 or 3 channels expected");
  Image out(img.width, img.height, 4, 255);
  copy_colour(img, out, nullptr, 0, img.height);
  return out;
}

Plane to_plane(const Image& img) {
  if (img.channels != 1)
    detail::require(img.channels == 3 || img.channels == 4, "to_grey: 3 or 4 channels expected");
  Plane out(img.width, img.height);
  float* d = out.data.data();
  const size_t n = out.data.size();
  if (img.channels == 1) {
    for (size_t i = 0; i < n; ++i) d[i] = float(img.pixels[i]);
    return out;
  }
  // The grey of a block of pixels into a buffer the cache holds, then into floats: one
  // pass over the image instead of a grey copy of all of it written and read again.
  constexpr size_t kBlock = 4096;
  uint8_t grey[kBlock];
  for (size_t i = 0; i < n; i += kBlock) {
    const size_t m = std::min(kBlock, n - i);
    luma_all(img.pixels.data() + i * size_t(img.channels), img.channels, grey, m);
    for (size_t k = 0; k < m; ++k) d[i + k] = float(grey[k]);
  }
  return out;
}

Image from_plane(const Plane& plane) {
  Image out(plane.width, plane.height, 1);
  for (size_t i = 0; i < plane.data.size(); ++i) out.pixels[i] = detail::round_to_u8(plane.data[i]);
  return out;
}

}  // namespace app::image
