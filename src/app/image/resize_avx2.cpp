// AVX2 build of the horizontal 8-bit resampling pass. The 22-bit fixed-point weights are
// split as k = hi * 2048 + lo (0 <= lo < 2048) so that both halves fit 16 bits and every
// pair of taps is one 16-bit multiply-add; hi * 2048 + lo summed in 32 bits is exactly the
// portable pass's sum, so the two passes agree bit for bit.
#include <cstring>
#include <vector>

#include "app/image/detail/cpu.h"
#include "app/image/detail/pixel_math.h"
#include "app/image/detail/resample_kernels.h"

#ifdef APP_IMAGE_X86_CLONES
#include <immintrin.h>
#endif

namespace app::image::detail {

#ifdef APP_IMAGE_X86_CLONES
namespace {

// Weights per output sample in the order the kernel consumes them: for 3 and 4 channels
// groups of four taps as (k0 k1) x 4 | (k2 k3) x 4, for one channel runs of 16 taps.
struct Packed {
  int groups = 0;  // per output sample
  std::vector<int16_t> hi, lo;
};

Packed pack(const KernelTable& t, const std::vector<int32_t>& w, int channels) {
  int most = 1;
  for (const int n : t.count) most = std::max(most, n);
  const int per_group = channels == 1 ? 16 : 4;
  Packed p;
  p.groups = (most + per_group - 1) / per_group;
  const size_t out = t.count.size();
  p.hi.assign(out * p.groups * 16, 0);
  p.lo.assign(out * p.groups * 16, 0);
  for (size_t i = 0; i < out; ++i) {
    for (int x = 0; x < t.count[i]; ++x) {
      const int32_t k = w[i * t.ksize + x];
      const int16_t hi = int16_t(k >> 11), lo = int16_t(k & 2047);
      const size_t base = (i * p.groups + x / per_group) * 16;
      if (channels == 1) {
        p.hi[base + x % 16] = hi;
        p.lo[base + x % 16] = lo;
        continue;
      }
      // Tap x sits at lanes 2m + (x % 2) of half (x % 4) / 2, for m = 0..3.
      const size_t half = size_t((x % 4) / 2) * 8;
      for (int m = 0; m < 4; ++m) {
        p.hi[base + half + 2 * m + x % 2] = hi;
        p.lo[base + half + 2 * m + x % 2] = lo;
      }
    }
  }
  return p;
}

__attribute__((target("avx2"))) inline __m128i finish(__m256i acc_hi, __m256i acc_lo) {
  const __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(acc_hi, 11), acc_lo);
  __m128i v = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  v = _mm_add_epi32(v, _mm_set1_epi32(1 << (kPrecisionBits - 1)));
  v = _mm_srai_epi32(v, kPrecisionBits);
  v = _mm_packs_epi32(v, v);
  return _mm_packus_epi16(v, v);  // clamps to 0..255
}

// Byte shuffles that put two pixels' channels side by side as 16-bit lanes
// (r0 r1 g0 g1 b0 b1 a0 a1), pixels 0-1 in the low half and 2-3 in the high half.
__attribute__((target("avx2"))) __m256i pair_shuffle(int channels) {
  const char z = char(0x80);
  if (channels == 4) {
    return _mm256_setr_epi8(0, z, 4, z, 1, z, 5, z, 2, z, 6, z, 3, z, 7, z,  //
                            8, z, 12, z, 9, z, 13, z, 10, z, 14, z, 11, z, 15, z);
  }
  return _mm256_setr_epi8(0, z, 3, z, 1, z, 4, z, 2, z, 5, z, z, z, z, z,  //
                          6, z, 9, z, 7, z, 10, z, 8, z, 11, z, z, z, z, z);
}

__attribute__((target("avx2"))) void run(const Image& in, int y0, Image& out, const KernelTable& t,
                                         const Packed& p, bool premultiply) {
  const int c = in.channels;
  const size_t row_bytes = size_t(in.width) * c;
  // Rows are copied into a zero-padded buffer so whole groups can be loaded at the end.
  std::vector<uint8_t> row(row_bytes + size_t(p.groups) * 16 * 4 + 32, 0);
  const __m256i shuffle = pair_shuffle(c);
  const int step = c == 1 ? 16 : 4 * c;  // bytes consumed per group
  for (int y = 0; y < out.height; ++y) {
    if (premultiply) {
      premultiply_row(in.row(y0 + y), row.data(), size_t(in.width));
    } else {
      std::memcpy(row.data(), in.row(y0 + y), row_bytes);
    }
    uint8_t* dst = out.row(y);
    for (int xx = 0; xx < out.width; ++xx) {
      const uint8_t* src = row.data() + size_t(t.first[xx]) * c;
      const int16_t* hi = p.hi.data() + size_t(xx) * p.groups * 16;
      const int16_t* lo = p.lo.data() + size_t(xx) * p.groups * 16;
      __m256i acc_hi = _mm256_setzero_si256(), acc_lo = _mm256_setzero_si256();
      for (int g = 0; g < p.groups; ++g, src += step, hi += 16, lo += 16) {
        __m256i px;
        if (c == 1) {
          px = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
        } else {
          const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
          px = _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(bytes), shuffle);
        }
        const __m256i kh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi));
        const __m256i kl = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo));
        acc_hi = _mm256_add_epi32(acc_hi, _mm256_madd_epi16(px, kh));
        acc_lo = _mm256_add_epi32(acc_lo, _mm256_madd_epi16(px, kl));
      }
      if (c == 1) {
        // Fold all eight lanes into lane 0.
        __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(acc_hi, 11), acc_lo);
        __m128i v = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
        v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
        const int32_t s = _mm_cvtsi128_si32(v) + (1 << (kPrecisionBits - 1));
        dst[xx] = clip_fixed(s);
      } else {
        const uint32_t px4 = uint32_t(_mm_cvtsi128_si32(finish(acc_hi, acc_lo)));
        std::memcpy(dst + size_t(xx) * c, &px4, size_t(c));
      }
    }
  }
}

}  // namespace

bool horizontal_8_avx2(const Image& in, int y0, Image& out, const KernelTable& t,
                       const std::vector<int32_t>& w, bool premultiply) {
  if (!cpu_has_avx2() || (in.channels != 1 && in.channels != 3 && in.channels != 4)) return false;
  run(in, y0, out, t, pack(t, w, in.channels), premultiply);
  return true;
}

#else

bool horizontal_8_avx2(const Image&, int, Image&, const KernelTable&, const std::vector<int32_t>&,
                       bool) {
  return false;
}

#endif

}  // namespace app::image::detail
