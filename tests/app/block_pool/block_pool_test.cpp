#include "app/block_pool/block_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "app/platform/system_info.h"

namespace {

using app::block_pool::MIN_BLOCK;
using app::block_pool::Pool;

constexpr size_t MiB = size_t(1) << 20;

// A block from malloc with its usable size, as operator delete hands it to the pool.
struct Block {
  void* p;
  size_t size;
};
Block block(size_t n) {
  void* p = std::malloc(n);
  const size_t usable = app::platform::allocation_size(p);
  return {p, usable ? usable : n};
}

TEST(BlockPool, ReusesAFittingBlockAndNoneFarLarger) {
  Pool pool(64 * MiB);
  const Block b = block(8 * MiB);
  ASSERT_TRUE(pool.keep(b.p, b.size));
  EXPECT_EQ(pool.held(), b.size);
  EXPECT_EQ(pool.take(8 * MiB), b.p);
  EXPECT_EQ(pool.held(), 0u);
  EXPECT_EQ(pool.take(8 * MiB), nullptr);  // handed out once
  // A much smaller request would waste the block: it gets none, and since it is then
  // allocated afresh, the kept block goes back to the system.
  ASSERT_TRUE(pool.keep(b.p, b.size));
  EXPECT_EQ(pool.take(4 * MiB), nullptr);
  EXPECT_EQ(pool.held(), 0u);
}

// A buffer that grows by doubling frees a block of every size on its way; none of them
// fits the next request, so a miss hands back as many kept bytes as it allocates afresh
// (the longest kept first): the process does not grow by what the pool keeps.
TEST(BlockPool, AMissGivesBackWhatItAllocates) {
  Pool pool(64 * MiB);
  for (size_t mib : {1, 2, 4}) {
    const Block b = block(mib * MiB);
    ASSERT_TRUE(pool.keep(b.p, b.size));
  }
  const Block kept = block(3 * MiB);
  ASSERT_TRUE(pool.keep(kept.p, kept.size));
  EXPECT_EQ(pool.take(6 * MiB), nullptr);
  // 1 + 2 + 4 MiB went (at least 6 MiB, oldest first); the 3 MiB block kept last stays.
  EXPECT_EQ(pool.held(), kept.size);
  EXPECT_EQ(pool.take(3 * MiB), kept.p);
  std::free(kept.p);
}

TEST(BlockPool, TakesTheSmallestBlockThatFits) {
  Pool pool(64 * MiB);
  const Block large = block(9 * MiB + MiB / 2), small = block(8 * MiB + 4096);
  ASSERT_TRUE(pool.keep(large.p, large.size));
  ASSERT_TRUE(pool.keep(small.p, small.size));
  EXPECT_EQ(pool.take(8 * MiB), small.p);
  EXPECT_EQ(pool.take(8 * MiB), large.p);  // 9.5 MiB is within a quarter of 8 MiB
  std::free(small.p);
  std::free(large.p);
}

// Small blocks are never kept, nor one over the cap; past the cap or the slots the
// longest-kept blocks are freed, so the pool never holds more than its cap.
TEST(BlockPool, KeepsLargeBlocksUpToItsCapAndSlots) {
  Pool pool(20 * MiB);
  const Block tiny = block(MIN_BLOCK / 2), huge = block(21 * MiB);
  EXPECT_FALSE(pool.keep(tiny.p, tiny.size));
  EXPECT_FALSE(pool.keep(huge.p, huge.size));
  std::free(tiny.p);
  std::free(huge.p);

  std::vector<Block> kept;
  for (int i = 0; i < 3; ++i) {
    kept.push_back(block(8 * MiB));
    ASSERT_TRUE(pool.keep(kept.back().p, kept.back().size));
    EXPECT_LE(pool.held(), 20 * MiB);
  }
  // The first went to make room for the third (the pool freed it).
  EXPECT_EQ(pool.held(), kept[1].size + kept[2].size);
  void* a = pool.take(8 * MiB);
  void* b = pool.take(8 * MiB);
  EXPECT_TRUE((a == kept[1].p && b == kept[2].p) || (a == kept[2].p && b == kept[1].p));
  EXPECT_EQ(pool.take(8 * MiB), nullptr);
  std::free(a);
  std::free(b);

  Pool many(size_t(Pool::SLOTS + 8) * 2 * MiB);
  for (int i = 0; i < Pool::SLOTS + 8; ++i) {
    const Block b = block(MIN_BLOCK);
    ASSERT_TRUE(many.keep(b.p, b.size));
  }
  EXPECT_LE(many.held(), size_t(Pool::SLOTS) * 2 * MiB);
  many.release_all();
}

// Through the global operator new once the process pool is on: a plane freed by one
// image is the next image's plane, and what is kept is counted.
TEST(BlockPool, GlobalNewReusesFreedPlanes) {
  if (!app::block_pool::REPLACES_GLOBAL_NEW) GTEST_SKIP() << "a sanitizer's operator new";
  void* probe = std::malloc(MIN_BLOCK);
  const size_t known = app::platform::allocation_size(probe);
  std::free(probe);
  if (known == 0) GTEST_SKIP() << "the C library does not tell block sizes: nothing is kept";
  app::block_pool::enable();
  auto* first = new float[3 * 1000 * 1000];
  first[0] = 1;
  delete[] first;
  EXPECT_GE(app::block_pool::pooled_bytes(), 12u * 1000 * 1000);
  auto* second = new float[3 * 1000 * 1000];
  EXPECT_EQ(second, first);
  EXPECT_EQ(app::block_pool::pooled_bytes(), 0u);
  delete[] second;
  // Small allocations pass through.
  auto small = std::make_unique<int[]>(16);
  EXPECT_NE(small.get(), nullptr);
}

}  // namespace
