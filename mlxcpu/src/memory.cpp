#include "mlx/memory.h"

#include <sys/mman.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <new>

#include "Internal.h"

namespace mlx::core {

namespace {

constexpr size_t kAlignment = 64;
// Blocks from this size up are kept for reuse when freed. Touching fresh pages is expensive (each first
// write faults), and a forward pass allocates the same sizes over and over.
constexpr size_t kCacheMinBytes = detail::kSmallBlockBytes;
constexpr size_t kPage = 4096;
// Blocks from this size up are mappings of their own (so zero-filled ones read as zeros without a page being
// touched, and a cached one can be cut down to a smaller request).
constexpr size_t kMapMinBytes = 256 * 1024;
constexpr bool ownMapping(size_t capacity) { return capacity >= kMapMinBytes; }
// The cache may always hold this much, and beyond it no more than the active memory: enough to recycle the
// temporaries of an encoder pass over a 30 s chunk, never a multiple of the working set.
constexpr size_t kCacheFloorBytes = size_t(256) << 20;

std::atomic<size_t> activeBytes{0};
std::atomic<size_t> peakBytes{0};
// Bytes of the owned blocks behind live arrays, and their highest value so far. Beyond the floor, the cache
// holds no more than the difference: blocks kept for reuse then raise the process's footprint at most by the
// floor above a peak it has already reached, however long it runs. Without the floor, the blocks freed near
// the peak of a pass were unmapped and faulted in again later in the same pass (an encoder pass ran at less
// than half its speed).
std::atomic<size_t> liveBlockBytes{0};
std::atomic<size_t> peakBlockBytes{0};
std::atomic<size_t> memoryLimit{std::numeric_limits<size_t>::max()};
std::atomic<size_t> wiredLimit{0};

void raisePeak(std::atomic<size_t>& peak, size_t now) {
  size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void track(size_t bytes) { raisePeak(peakBytes, activeBytes.fetch_add(bytes) + bytes); }

// The kernel's huge page size, or 0 where it offers none.
size_t hugePageBytes() {
  static const size_t bytes = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
    size_t value = 0;
    return (in >> value) && std::has_single_bit(value) ? value : size_t(0);
  }();
  return bytes;
}

// Asks for huge pages over the whole huge pages inside the first `bytes` of a fresh mapping: the part its
// producer writes, so resident memory stays what it would be. Mapping a page costs far more than writing it
// on some virtual machines (an encoder pass after the cache was cleared ran at two thirds of its speed), and
// one huge page replaces 512 of those.
void preferHugePages(void* p, size_t bytes) {
  const size_t huge = hugePageBytes();
  if (!huge) return;
  const auto begin = (reinterpret_cast<uintptr_t>(p) + huge - 1) & ~(huge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Large blocks are mappings of their own, so a block the cache lets go of leaves the process at once instead
// of staying resident in the C library's heap. `bytes` of the `capacity` are about to be written.
void* rawAllocate(size_t capacity, size_t bytes) {
  if (ownMapping(capacity)) {
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    preferHugePages(p, bytes);
    return p;
  }
  // Blocks too small for the buffer cache (a decoding step's vectors) are the calling thread's recycled small
  // blocks, with the C library's plain alignment: its aligned allocation path costs several times its plain
  // one, and no kernel needs more than 16 bytes.
  if (capacity < kCacheMinBytes) return detail::takeSmallBlock(capacity);
  return ::operator new(capacity, std::align_val_t(kAlignment));
}
void rawFree(void* p, size_t capacity) {
  if (ownMapping(capacity))
    ::munmap(p, capacity);
  else if (capacity < kCacheMinBytes)
    detail::giveSmallBlock(p, capacity);
  else
    ::operator delete(p, std::align_val_t(kAlignment));
}

// Cached sizes come in classes, eight per power of two, so a buffer that grows a little every step (a
// key-value cache rebuilt by concatenation) lands in a block freed a few steps earlier instead of needing
// fresh pages each time. The rounding wastes at most an eighth, and untouched tail pages cost nothing.
size_t blockCapacity(size_t bytes) {
  if (bytes < kCacheMinBytes) return detail::smallBlockCapacity(bytes);
  const size_t pages = (bytes + kPage - 1) / kPage * kPage;
  const size_t step = std::max(kPage, std::bit_floor(pages) / 8);
  return (pages + step - 1) / step * step;
}

// Freed blocks by size, evicted oldest first once the cache would exceed its bound.
class BufferCache {
 public:
  static BufferCache& instance() {
    static BufferCache* cache = new BufferCache();  // never destroyed: storages may outlive static teardown
    return *cache;
  }

  // The smallest cached block of at least `capacity` bytes, or nullptr; `got` receives its size. A block more
  // than a quarter larger (over two size classes up) is cut down to `capacity` when it is a mapping of its own:
  // its pages are resident already, and the tail given back to the system. Kept whole, a pass's largest
  // temporary (a 30 s chunk's first convolution output) stayed cached beside every smaller block made after
  // it, and the process's peak grew by its size.
  void* take(size_t capacity, size_t& got) {
    void* p;
    size_t found;
    bool cut;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = bySize_.lower_bound(capacity);
      if (it == bySize_.end()) return nullptr;
      found = it->first;
      cut = found > capacity + capacity / 4;
      if (cut && !ownMapping(capacity)) return nullptr;
      p = it->second->ptr;
      cached_ -= found;
      lru_.erase(it->second);
      bySize_.erase(it);
    }
    // Outside the lock: the system call need not hold up other threads' allocations.
    if (cut) ::munmap(static_cast<char*>(p) + capacity, found - capacity);
    got = cut ? capacity : found;
    return p;
  }

  void give(void* p, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t bound = boundLocked();
    if (capacity > bound) {
      rawFree(p, capacity);
      trimLocked(bound);
      return;
    }
    trimLocked(bound - capacity);
    lru_.push_back({p, capacity, {}});
    auto node = std::prev(lru_.end());
    node->pos = bySize_.insert({capacity, node});
    cached_ += capacity;
  }

  size_t cached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cached_;
  }

  size_t setLimit(size_t limit) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t old = limit_;
    limit_ = limit;
    trimLocked(boundLocked());
    return old;
  }

  void clear() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      trimLocked(0);
    }
    detail::releaseSmallBlocks();
#if defined(__GLIBC__)
    // Blocks below the mapped sizes went back to the C library's heap, which keeps the pages of free chunks
    // resident unless they border the heap's top: hand those pages to the system too. Only here, since it
    // walks every arena, and evictions under the bound are soon followed by allocations the heap reuses.
    ::malloc_trim(0);
#endif
  }

 private:
  struct Block {
    void* ptr;
    size_t capacity;
    std::multimap<size_t, std::list<Block>::iterator>::iterator pos;
  };

  size_t boundLocked() const {
    const size_t live = liveBlockBytes.load(), peak = std::max(peakBlockBytes.load(), live);
    return std::min({limit_, std::max(kCacheFloorBytes, activeBytes.load()), std::max(kCacheFloorBytes, peak - live)});
  }

  void trimLocked(size_t target) {
    while (cached_ > target) {
      Block& b = lru_.front();
      rawFree(b.ptr, b.capacity);
      cached_ -= b.capacity;
      bySize_.erase(b.pos);
      lru_.pop_front();
    }
  }

  std::mutex mutex_;
  std::list<Block> lru_;
  std::multimap<size_t, std::list<Block>::iterator> bySize_;
  size_t cached_ = 0;
  size_t limit_ = size_t(1) << 30;
};

std::shared_ptr<detail::Storage> makeStorage(void* p, size_t bytes, size_t capacity, bool mapped = false) {
  auto s = std::allocate_shared<detail::Storage>(detail::CachedAllocator<detail::Storage>());
  s->ptr = p;
  s->mapped = mapped;
  s->bytes = bytes;
  s->capacity = capacity;
  track(bytes);
  raisePeak(peakBlockBytes, liveBlockBytes.fetch_add(capacity) + capacity);
  return s;
}

}  // namespace

namespace detail {

Storage::~Storage() {
  activeBytes.fetch_sub(bytes);  // first, so the cache bound sees the memory still in use
  liveBlockBytes.fetch_sub(capacity);
  if (deleter) {
    deleter(ptr);
  } else if (mapped) {
    ::munmap(ptr, capacity);  // mostly initial parameter values: the pages go straight back
  } else if (ptr) {
    if (capacity >= kCacheMinBytes) BufferCache::instance().give(ptr, capacity);
    else rawFree(ptr, capacity);
  }
}

std::shared_ptr<Storage> allocateStorage(size_t bytes) {
  size_t capacity = blockCapacity(bytes);
  void* p = nullptr;
  if (capacity >= kCacheMinBytes) p = BufferCache::instance().take(capacity, capacity);
  // Never hand out a null pointer, even for empty arrays, so data<T>() is always a valid address.
  return makeStorage(p ? p : rawAllocate(capacity, bytes), bytes, capacity);
}

std::shared_ptr<Storage> allocateZeroedStorage(size_t bytes) {
  size_t capacity = blockCapacity(bytes);
  void* p = capacity >= kCacheMinBytes ? BufferCache::instance().take(capacity, capacity) : nullptr;
  // Without a cached block (a model being built: its parameters start at zero), a fresh mapping is already
  // zero and its pages only become resident when the weights are written over them.
  if (!p && ownMapping(capacity)) {
    p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return makeStorage(p, bytes, capacity, true);
  }
  auto s = makeStorage(p ? p : rawAllocate(capacity, bytes), bytes, capacity);
  std::memset(s->ptr, 0, bytes);
  return s;
}

std::shared_ptr<Storage> wrapStorage(void* ptr, size_t bytes, std::function<void(void*)> deleter) {
  auto s = std::allocate_shared<Storage>(CachedAllocator<Storage>());
  s->ptr = ptr;
  s->bytes = bytes;
  s->deleter = deleter ? std::move(deleter) : [](void*) {};
  track(bytes);
  return s;
}

}  // namespace detail

size_t get_active_memory() { return activeBytes.load(); }
size_t get_peak_memory() { return peakBytes.load(); }
void reset_peak_memory() { peakBytes.store(activeBytes.load()); }
size_t get_cache_memory() { return BufferCache::instance().cached(); }
size_t set_memory_limit(size_t limit) { return memoryLimit.exchange(limit); }
size_t get_memory_limit() { return memoryLimit.load(); }
size_t set_cache_limit(size_t limit) { return BufferCache::instance().setLimit(limit); }
void clear_cache() { BufferCache::instance().clear(); }
size_t set_wired_limit(size_t limit) { return wiredLimit.exchange(limit); }

}  // namespace mlx::core
