// The process's pool of large blocks: every operator new of 1 MiB or more (decoded images,
// grey and colour planes, masks, network tensors) takes a block that an earlier image freed
// when one of a fitting size is kept, so a batch faults its working set once instead of
// once per image. Freed large blocks are kept up to a cap instead of going back to the
// system. Off until enable() is called (the server does at start); linking this library
// replaces the global operator new and delete (a plain malloc and free while off).
#pragma once

#include <atomic>
#include <cstddef>

// Sanitizer builds keep their own operator new, which checks every use of the memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define APP_BLOCK_POOL_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define APP_BLOCK_POOL_OFF 1
#endif
#endif

namespace app::block_pool {

#ifdef APP_BLOCK_POOL_OFF
inline constexpr bool REPLACES_GLOBAL_NEW = false;
#else
inline constexpr bool REPLACES_GLOBAL_NEW = true;
#endif

// Smallest block the pool keeps.
inline constexpr size_t MIN_BLOCK = size_t(1) << 20;

// Large blocks kept for reuse (blocks from std::malloc). Thread-safe; allocates nothing
// itself, so that operator new may use it.
class Pool {
 public:
  explicit constexpr Pool(size_t cap_bytes) : cap_(cap_bytes) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A kept block of at least `n` bytes and at most a quarter more (the smallest such),
  // removed from the pool; null when none fits, after freeing the longest-kept blocks
  // up to n bytes (the caller allocates afresh, and the process should not grow by
  // blocks that no request fits).
  void* take(size_t n);
  // Keeps `block` of `size` usable bytes, freeing the longest-kept blocks when the cap or
  // the slots would be passed; false (the caller frees it) when it is smaller than
  // MIN_BLOCK or larger than the cap.
  bool keep(void* block, size_t size);
  // Bytes kept now.
  size_t held() const;
  // Frees every kept block.
  void release_all();

  static constexpr int SLOTS = 64;

 private:
  // Frees the longest-kept block (lock held); its size, 0 when the pool is empty.
  size_t free_oldest();

  struct Slot {
    void* block = nullptr;
    size_t size = 0;
    unsigned long long order = 0;  // when it was kept
  };
  // A spin lock: constant-initialised everywhere (std::mutex is not with every thread
  // library), so the pool works before any constructor has run; held for a slot scan.
  class SpinLock {
   public:
    void lock();
    void unlock() { flag_.clear(std::memory_order_release); }

   private:
    std::atomic_flag flag_;
  };
  mutable SpinLock lock_;
  Slot slots_[SLOTS] = {};
  size_t held_ = 0;
  unsigned long long kept_ = 0;
  size_t cap_;
};

// Turns the process pool on (global operator new and delete use it from now on).
void enable();
// Bytes the process pool keeps (freed blocks waiting for reuse).
size_t pooled_bytes();

}  // namespace app::block_pool
