// Edge replication helpers for window operations.
#pragma once

#include <algorithm>
#include <vector>

namespace app::image::detail {

// Copies `n` pixels of `c` channels from `src` into `dst` with `r` replicated pixels on
// each side; `dst` holds (n + 2r) * c values.
template <typename T>
void pad_row(const T* src, int n, int c, int r, T* dst) {
  for (int i = 0; i < r; ++i) std::copy_n(src, c, dst + size_t(i) * c);
  std::copy_n(src, size_t(n) * c, dst + size_t(r) * c);
  for (int i = 0; i < r; ++i) std::copy_n(src + size_t(n - 1) * c, c, dst + size_t(r + n + i) * c);
}

// Row indices -r .. n-1+r clamped into 0..n-1.
inline std::vector<int> clamped_indices(int n, int r) {
  std::vector<int> idx(size_t(n) + 2 * r);
  for (int i = 0; i < n + 2 * r; ++i) idx[i] = std::clamp(i - r, 0, n - 1);
  return idx;
}

// Odd window size of at least 1 (an even size n becomes n + 1).
inline int odd_size(int size) { return size < 1 ? 1 : (size % 2 == 0 ? size + 1 : size); }

}  // namespace app::image::detail
