// Channel conversions between grey, RGB, RGBA and float planes.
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
// RGB to grey 16 pixels at a time, the same integers as detail::luma: the 48 bytes are
// split into R, G and B with byte shuffles, and r*19595 + g*38470 + b*7471 + 32768 is
// formed with 16-bit multiply-adds as r*19595 + g*(38470 - 65536) + (g << 16) and
// b*7471 + 2*16384 (every weight a signed 16-bit number). The compiler's own
// vectorisation of the stride-3 loop ran at less than half the memory bandwidth.
struct RgbShuffles {
  alignas(16) uint8_t mask[3][3][16];  // [channel][source vector][output byte]
  RgbShuffles() {
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 3; ++v) {
        for (int i = 0; i < 16; ++i) {
          const int src = 3 * i + c;
          mask[c][v][i] = src / 16 == v ? uint8_t(src % 16) : 0x80;
        }
      }
    }
  }
};
const RgbShuffles kRgbShuffles;

__attribute__((target("avx2"))) void luma_rgb_avx2(const uint8_t* s, uint8_t* d, size_t n) {
  __m128i m[3][3];
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 3; ++v)
      m[c][v] = _mm_load_si128(reinterpret_cast<const __m128i*>(kRgbShuffles.mask[c][v]));
  const __m256i w_rg = _mm256_set1_epi32(int32_t(uint32_t(uint16_t(38470 - 65536)) << 16 | 19595));
  const __m256i w_b1 = _mm256_set1_epi32(int32_t(uint32_t(16384) << 16 | 7471));
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i zero = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16, s += 48, d += 16) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
    const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 32));
    __m256i ch[3];
    for (int c = 0; c < 3; ++c) {
      const __m128i v =
          _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a0, m[c][0]), _mm_shuffle_epi8(a1, m[c][1])),
                       _mm_shuffle_epi8(a2, m[c][2]));
      ch[c] = _mm256_cvtepu8_epi16(v);
    }
    const __m256i lo = _mm256_srli_epi32(
        _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(ch[0], ch[1]), w_rg),
                             _mm256_madd_epi16(_mm256_unpacklo_epi16(ch[2], two), w_b1)),
            _mm256_unpacklo_epi16(zero, ch[1])),
        16);
    const __m256i hi = _mm256_srli_epi32(
        _mm256_add_epi32(
            _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(ch[0], ch[1]), w_rg),
                             _mm256_madd_epi16(_mm256_unpackhi_epi16(ch[2], two), w_b1)),
            _mm256_unpackhi_epi16(zero, ch[1])),
        16);
    const __m256i words = _mm256_packus_epi32(lo, hi);  // in order within each lane
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm256_castsi256_si128(bytes));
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
  const Image grey_copy = img.channels == 1 ? Image() : to_grey(img);
  const Image& grey = img.channels == 1 ? img : grey_copy;
  Plane out(grey.width, grey.height);
  for (size_t i = 0; i < out.data.size(); ++i) out.data[i] = float(grey.pixels[i]);
  return out;
}

Image from_plane(const Plane& plane) {
  Image out(plane.width, plane.height, 1);
  for (size_t i = 0; i < plane.data.size(); ++i) out.pixels[i] = detail::round_to_u8(plane.data[i]);
  return out;
}

}  // namespace app::image
