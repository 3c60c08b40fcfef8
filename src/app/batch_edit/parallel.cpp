#include <exception>
#include <mutex>
#include <new>

#include "app/batch_edit/detail/internal.h"
#include "app/common/worker_pool.h"

namespace app::batch_edit::detail {

void parallel_for(size_t n, const std::function<void(size_t)>& fn) {
  // A bad file never ends the batch, but running out of memory does: its files would
  // otherwise vanish from the answer without a word.
  std::mutex failure_lock;
  std::exception_ptr out_of_memory;
  run_batch(n, [&](size_t i) {
    try {
      fn(i);
    } catch (const std::bad_alloc&) {
      std::lock_guard lock(failure_lock);
      if (!out_of_memory) out_of_memory = std::current_exception();
    } catch (...) {
    }
  });
  if (out_of_memory) std::rethrow_exception(out_of_memory);
}

}  // namespace app::batch_edit::detail
