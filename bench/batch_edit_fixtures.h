// Shared pieces of the batch-edit benchmarks: the fonts the cards are drawn in, the
// grainy product-photo ground, and the all-core floors the edits are measured against.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/block_pool/block_pool.h"
#include "app/common/allocator.h"
#include "app/common/cores.h"
#include "app/common/fs.h"
#include "app/image/image.h"
#include "app/text_toolkit/bitmap_cv.h"
#include "interleave.h"
#include "peak_memory.h"

namespace bench_batch_edit {

inline const std::string kCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc";
inline const std::string kLatin = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

// A smooth colour field plus grain (so the JPEG is not trivially flat); `k` varies the
// colours. Columns [panel_x0, panel_x1) are darkened to a panel (none when empty).
inline app::text_toolkit::ColorPlane grainy_ground(int k, int n, int panel_x0 = 0,
                                                   int panel_x1 = 0) {
  app::text_toolkit::ColorPlane p(n, n);
  uint32_t seed = 2166136261u ^ uint32_t(k * 7919);
  const float base[3] = {200.f + (k * 13) % 50, 180.f + (k * 29) % 70, 160.f + (k * 41) % 90};
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      seed = seed * 1664525u + 1013904223u;
      const float grain = float(seed >> 24) / 255.f * 18.f - 9.f;
      const float shade = x >= panel_x0 && x < panel_x1 ? 0.3f : 1.f;
      float* px = p.px(x, y);
      for (int c = 0; c < 3; ++c)
        px[c] = std::clamp(shade * (base[c] - 0.03f * (x + y) * (c + 1) / 3) + grain, 0.f, 255.f);
    }
  }
  return p;
}

// Calls fn(i) for every i below n on a pool of one thread per usable core.
template <class Fn>
void on_all_cores(size_t n, Fn&& fn) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> pool;
  const size_t workers = std::min<size_t>(n, app::usable_cores());
  for (size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (size_t i = next++; i < n; i = next++) fn(i);
    });
  for (auto& t : pool) t.join();
}

// Reads, decodes, encodes (JPEG 95, 4:4:4) and writes every file into out_dir on all
// cores: the floor an edit that writes every image cannot beat.
inline void rewrite_floor(const std::vector<std::string>& files,
                          const std::filesystem::path& out_dir) {
  on_all_cores(files.size(), [&](size_t i) {
    const app::image::Image img = app::image::to_rgb(app::image::read_image(files[i]));
    app::image::JpegOptions o;
    o.quality = 95;
    o.full_chroma = true;
    app::atomic_write_text(out_dir / std::filesystem::path(files[i]).filename(),
                           app::image::encode_jpeg(img, o));
  });
}

// How a batch job scales, with the allocator settings the server makes at start (register
// it after any benchmark that runs without): `run(n)` does the job on the first n of the
// 50 files. One warm-up run (fonts, banks, the pool's threads), then the peak memory one run of 10
// and one of 50 add, then per-item time of both sizes in alternating rounds. Counters:
// "per_item_ms_10" / "per_item_ms_50" (medians), "per_item_50_over_10" (1 is linear cost),
// "heap_peak_mib_10" / "heap_peak_mib_50" (the heap in use at its peak, above what it was
// before the run: bench::peak_added_mib) and "heap_peak_50_over_10" (1 is memory bounded by
// the files in flight, not by the batch).
template <class Run>
void scale_counters(benchmark::State& state, Run&& run) {
  app::keep_large_buffers();
  app::block_pool::enable();
  run(10);
  const double peak10 = bench::peak_added_mib([&] { run(10); });
  const double peak50 = bench::peak_added_mib([&] { run(50); });
  auto ten = [&] { run(10); };
  auto fifty = [&] { run(50); };
  std::vector<double> t10, t50;
  bool ok = true;
  int round = 0;
  for (auto _ : state) bench::one_round(round++, ten, fifty, t10, t50, ok);
  const double per10 = bench::median(t10) / 10 * 1e3, per50 = bench::median(t50) / 50 * 1e3;
  state.counters["per_item_ms_10"] = per10;
  state.counters["per_item_ms_50"] = per50;
  state.counters["per_item_50_over_10"] = per50 / per10;
  state.counters["heap_peak_mib_10"] = peak10;
  state.counters["heap_peak_mib_50"] = peak50;
  state.counters["heap_peak_50_over_10"] = peak50 / peak10;
}

}  // namespace bench_batch_edit
