#include "app/common/worker_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace {

// Each test runs in a process of its own, so the pool size set here is the one read.
class WorkerPool : public ::testing::Test {
 protected:
  testsupport::ScopedEnv size_{"ZELVOR_BATCH_WORKERS", "3"};
};

TEST_F(WorkerPool, ManyCallersShareThreeWorkers) {
  ASSERT_EQ(app::batch_pool_size(), 3u);
  std::mutex m;
  std::condition_variable cv;
  int in_flight = 0, most = 0;
  bool full_once = false;
  std::atomic<int> ran{0};
  auto item = [&](size_t) {
    std::unique_lock lock(m);
    most = std::max(most, ++in_flight);
    if (in_flight == 3) full_once = true;
    cv.notify_all();
    // The first items hold their worker until the pool has been full once, which shows
    // that three run at the same time; the bound says never more.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return full_once; }));
    --in_flight;
    ++ran;
  };
  std::vector<std::thread> callers;
  for (int c = 0; c < 8; ++c) callers.emplace_back([&] { app::run_batch(20, item); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ran.load(), 160);
  EXPECT_EQ(most, 3);
}

TEST_F(WorkerPool, AFailureIsRethrownAfterEveryItemRan) {
  std::atomic<int> ran{0};
  try {
    app::run_batch(10, [&](size_t i) {
      ++ran;
      if (i == 2) throw std::runtime_error("item 2");
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 2");
  }
  EXPECT_EQ(ran.load(), 10);
  app::run_batch(0, [](size_t) { ADD_FAILURE() << "ran an item of an empty batch"; });
}

TEST_F(WorkerPool, ABatchInsideAnItemRunsOnThatWorker) {
  // Three outer items take all three workers; their inner batches would wait for ever
  // for a free worker if they were queued.
  std::atomic<int> inner{0};
  app::run_batch(3, [&](size_t) {
    const auto me = std::this_thread::get_id();
    app::run_batch(4, [&](size_t) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      ++inner;
    });
  });
  EXPECT_EQ(inner.load(), 12);
}

}  // namespace
