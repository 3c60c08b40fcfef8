// Threads for connections: an idle worker takes the next job, otherwise a new
// thread is started, so a job never waits behind another. Workers beyond
// `keep_idle` end after a minute without work. All threads are detached and never
// keep the process alive.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace app::http::detail {

class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(int keep_idle) : keep_idle_(keep_idle) {}
  void run(std::function<void()> job);

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  int idle_ = 0;
  int keep_idle_;
};

}  // namespace app::http::detail
