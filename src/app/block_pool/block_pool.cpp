#include "app/block_pool/block_pool.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "app/platform/system_info.h"

namespace app::block_pool {

void Pool::SpinLock::lock() {
  while (flag_.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
}

void* Pool::take(size_t n) {
  std::lock_guard lock(lock_);
  Slot* best = nullptr;
  for (Slot& s : slots_) {
    if (s.block && s.size >= n && s.size - n <= n / 4 && (!best || s.size < best->size)) best = &s;
  }
  if (!best) {
    // The caller allocates n bytes afresh: as many kept bytes go back first (the longest
    // kept), so that blocks no request fits (a buffer that grows by doubling leaves one of
    // every size) never add to the process's peak.
    for (size_t freed = 0; freed < n;) {
      const size_t size = free_oldest();
      if (!size) break;
      freed += size;
    }
    return nullptr;
  }
  void* block = best->block;
  held_ -= best->size;
  *best = Slot{};
  return block;
}

bool Pool::keep(void* block, size_t size) {
  if (!block || size < MIN_BLOCK || size > cap_) return false;
  std::lock_guard lock(lock_);
  // The longest-kept blocks make room: sizes of an earlier batch that no longer come
  // would otherwise hold the pool.
  for (;;) {
    Slot* free_slot = nullptr;
    for (Slot& s : slots_) {
      if (!s.block) free_slot = &s;
    }
    if (free_slot && held_ + size <= cap_) {
      *free_slot = Slot{block, size, ++kept_};
      held_ += size;
      return true;
    }
    if (!free_oldest()) return false;
  }
}

size_t Pool::free_oldest() {
  Slot* oldest = nullptr;
  for (Slot& s : slots_) {
    if (s.block && (!oldest || s.order < oldest->order)) oldest = &s;
  }
  if (!oldest) return 0;
  const size_t size = oldest->size;
  std::free(oldest->block);
  held_ -= size;
  *oldest = Slot{};
  return size;
}

size_t Pool::held() const {
  std::lock_guard lock(lock_);
  return held_;
}

void Pool::release_all() {
  std::lock_guard lock(lock_);
  for (Slot& s : slots_) {
    std::free(s.block);
    s = Slot{};
  }
  held_ = 0;
}

namespace {

// A batch's working set: a few large planes per image in work, one image per core.
constinit Pool process_pool(size_t(1) << 30);
constinit std::atomic<bool> enabled{false};

}  // namespace

void enable() { enabled.store(true, std::memory_order_release); }

size_t pooled_bytes() { return process_pool.held(); }

}  // namespace app::block_pool

#ifndef APP_BLOCK_POOL_OFF
// The other forms (arrays, nothrow ones) call these by the standard's rules.
void* operator new(size_t n) {
  using namespace app::block_pool;
  if (n >= MIN_BLOCK && enabled.load(std::memory_order_relaxed)) {
    if (void* block = process_pool.take(n)) return block;
  }
  for (;;) {
    if (void* p = std::malloc(n ? n : 1)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* p) noexcept {
  using namespace app::block_pool;
  if (!p) return;
  if (enabled.load(std::memory_order_relaxed) &&
      process_pool.keep(p, app::platform::allocation_size(p))) {
    return;
  }
  std::free(p);
}

void operator delete(void* p, size_t) noexcept { ::operator delete(p); }
#endif
