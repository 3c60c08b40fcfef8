#include "app/http/worker_pool.h"

#include <chrono>
#include <thread>

namespace app::http::detail {

void WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Every queued job needs an idle worker of its own; otherwise start one.
    if (static_cast<int>(jobs_.size()) <= idle_) {
      cv_.notify_one();
      return;
    }
  }
  std::thread([self = shared_from_this()] { self->worker_loop(); }).detach();
}

void WorkerPool::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (jobs_.empty()) {
      ++idle_;
      bool got = cv_.wait_for(lock, std::chrono::seconds(60), [&] { return !jobs_.empty(); });
      --idle_;
      if (!got && idle_ >= keep_idle_) return;
      if (!got) continue;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

}  // namespace app::http::detail
