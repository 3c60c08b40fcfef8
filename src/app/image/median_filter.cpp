// Square median filter with edge replication, per channel. The 3 x 3 window runs as a
// branch-free 19-exchange sorting network over whole rows (vectorised by the compiler);
// larger windows keep a sliding 256-bin histogram per channel (Huang's method).
#include <algorithm>
#include <array>
#include <vector>

#include "app/image/detail/bands.h"
#include "app/image/detail/cpu.h"
#include "app/image/detail/edge_rows.h"
#include "app/image/image.h"

namespace app::image {
namespace {

inline void sort2(uint8_t& a, uint8_t& b) {
  const uint8_t lo = std::min(a, b);
  const uint8_t hi = std::max(a, b);
  a = lo;
  b = hi;
}

// Median of each 3 x 3 neighbourhood of one row from its three padded source rows.
inline void median3_kernel(const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, int c,
                           uint8_t* d, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t p0 = r0[i], p1 = r0[i + c], p2 = r0[i + 2 * c];
    uint8_t p3 = r1[i], p4 = r1[i + c], p5 = r1[i + 2 * c];
    uint8_t p6 = r2[i], p7 = r2[i + c], p8 = r2[i + 2 * c];
    sort2(p1, p2), sort2(p4, p5), sort2(p7, p8);
    sort2(p0, p1), sort2(p3, p4), sort2(p6, p7);
    sort2(p1, p2), sort2(p4, p5), sort2(p7, p8);
    sort2(p0, p3), sort2(p5, p8), sort2(p4, p7);
    sort2(p3, p6), sort2(p1, p4), sort2(p2, p5);
    sort2(p4, p7), sort2(p4, p2), sort2(p6, p4);
    sort2(p4, p2);
    d[i] = p4;
  }
}
APP_IMAGE_DISPATCH(median3_row,
                   (const uint8_t* r0, const uint8_t* r1, const uint8_t* r2, int c, uint8_t* d,
                    size_t len),
                   (r0, r1, r2, c, d, len), median3_kernel)

void median3(const Image& img, Image& out, int threads) {
  const int c = img.channels;
  const size_t len = size_t(img.width) * c;
  const auto rows = detail::clamped_indices(img.height, 1);
  // Each output row reads only its three source rows, so bands of rows run apart.
  detail::in_bands(img.height, threads, [&](int begin, int end) {
    std::array<std::vector<uint8_t>, 3> pad;
    for (auto& p : pad) p.resize(len + 2 * c);
    for (int y = begin; y < end; ++y) {
      for (int j = 0; j < 3; ++j)
        detail::pad_row(img.row(rows[y + j]), img.width, c, 1, pad[j].data());
      median3_row(pad[0].data(), pad[1].data(), pad[2].data(), c, out.row(y), len);
    }
  });
}

// Median by sliding histogram: per output row the histogram of the first window is
// built, then each step right removes one column and adds one.
void median_histogram(const Image& img, Image& out, int k) {
  const int r = k / 2;
  const int c = img.channels;
  const int rank = (k * k) / 2;  // 0-based index of the middle value
  const auto xs = detail::clamped_indices(img.width, r);
  const auto ys = detail::clamped_indices(img.height, r);
  std::vector<const uint8_t*> win_rows(k);
  std::array<int, 256> hist;
  for (int y = 0; y < img.height; ++y) {
    for (int j = 0; j < k; ++j) win_rows[j] = img.row(ys[y + j]);
    uint8_t* d = out.row(y);
    for (int ch = 0; ch < c; ++ch) {
      hist.fill(0);
      for (int j = 0; j < k; ++j) {
        for (int i = 0; i < k; ++i) ++hist[win_rows[j][xs[i] * c + ch]];
      }
      // `below` counts the samples smaller than `med`; keep below <= rank < below + hist[med].
      int med = 0, below = 0;
      for (int x = 0; x < img.width; ++x) {
        if (x > 0) {
          const int gone = xs[x - 1] * c + ch;
          const int come = xs[x + k - 1] * c + ch;
          for (int j = 0; j < k; ++j) {
            const uint8_t a = win_rows[j][gone];
            const uint8_t b = win_rows[j][come];
            --hist[a];
            ++hist[b];
            below += (b < med) - (a < med);
          }
        }
        while (below > rank) below -= hist[--med];
        while (below + hist[med] <= rank) below += hist[med++];
        d[size_t(x) * c + ch] = uint8_t(med);
      }
    }
  }
}

}  // namespace

Image median_filter(const Image& img, int size, int threads) {
  const int k = detail::odd_size(size);
  if (img.empty() || k == 1) return img;
  Image out(img.width, img.height, img.channels, Uninitialized{});  // every sample is written
  if (k == 3) {
    median3(img, out, threads);
  } else {
    median_histogram(img, out, k);
  }
  return out;
}

}  // namespace app::image
