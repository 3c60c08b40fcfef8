#include "app/common/worker_pool.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/common/cores.h"
#include "app/common/error.h"
#include "app/common/text.h"

namespace app {
namespace {

// One caller's batch while it has items left to start or running.
struct Batch {
  const std::function<void(size_t)>* fn = nullptr;
  size_t count = 0;
  size_t next = 0;  // the next item to start
  size_t ended = 0;
  std::exception_ptr failure;
  std::condition_variable all_ended;
};

thread_local bool on_pool_worker = false;

class Pool {
 public:
  void run(size_t n, const std::function<void(size_t)>& fn) {
    Batch batch;
    batch.fn = &fn;
    batch.count = n;
    std::unique_lock lock(mutex_);
    start_workers(lock);
    queue_.push_back(&batch);
    work_ready_.notify_all();
    batch.all_ended.wait(lock, [&] { return batch.ended == batch.count; });
    if (batch.failure) std::rethrow_exception(batch.failure);
  }

 private:
  // Tops the pool up to its size; throws when it has no worker and cannot start one.
  void start_workers(std::unique_lock<std::mutex>&) {
    while (workers_ < batch_pool_size()) {
      try {
        std::thread([this] { work(); }).detach();
      } catch (const std::system_error&) {
        break;  // the workers already running take the items
      }
      ++workers_;
    }
    if (workers_ == 0)
      throw AppError(ErrorCode::kUnavailable, kNoWorkerThreadText, nlohmann::json::object(),
                     "no batch worker thread could be started");
  }

  void work() {
    on_pool_worker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_ready_.wait(lock, [&] { return !queue_.empty(); });
      Batch& batch = *queue_.front();
      const size_t item = batch.next++;
      if (batch.next == batch.count) queue_.pop_front();
      lock.unlock();
      std::exception_ptr failure;
      try {
        (*batch.fn)(item);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      if (failure && !batch.failure) batch.failure = failure;
      if (++batch.ended == batch.count) batch.all_ended.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::deque<Batch*> queue_;  // batches with items not yet started, oldest first
  size_t workers_ = 0;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: detached workers use it until exit
  return *p;
}

}  // namespace

size_t batch_pool_size() {
  static const size_t size = [] {
    long long n = 0;
    if (const char* v = std::getenv("ZELVOR_BATCH_WORKERS"); v && parse_int(v, n) && n > 0)
      return static_cast<size_t>(std::min<long long>(n, 1024));
    return static_cast<size_t>(usable_cores());
  }();
  return size;
}

void run_batch(size_t n, const std::function<void(size_t)>& fn) {
  if (n == 0) return;
  if (on_pool_worker) {
    std::exception_ptr failure;
    for (size_t i = 0; i < n; ++i) {
      try {
        fn(i);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    }
    if (failure) std::rethrow_exception(failure);
    return;
  }
  pool().run(n, fn);
}

}  // namespace app
