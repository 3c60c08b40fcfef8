// The one pool of worker threads that every batch job of the process shares (scan, apply,
// instruction edits, cutouts, layer split): however many requests arrive at once, at most
// batch_pool_size() of their items run at a time, and the rest wait in order of arrival.
// So the memory of batch work is bounded by the pool, not by the number of requests.
#pragma once

#include <cstddef>
#include <functional>

namespace app {

inline constexpr const char* kNoWorkerThreadText = "系统资源不足，无法启动处理线程，请稍后重试";

// Workers of the pool: ZELVOR_BATCH_WORKERS when it holds a positive number (tests make the
// pool small with it), else usable_cores(). Read once.
size_t batch_pool_size();

// Runs fn(0) .. fn(n-1) on the pool and waits for all of them. Items are started in index
// order. Called from a pool worker (a batch item that runs a batch of its own), the items
// run right there, one after another, so nesting never waits for a worker it holds.
// The first exception an item throws is rethrown once every item has ended. Workers are
// started when first needed; when not one can be started (the system has no thread to
// spare), throws AppError(kUnavailable, kNoWorkerThreadText). Thread-safe.
void run_batch(size_t n, const std::function<void(size_t)>& fn);

}  // namespace app
