#include "mlx/memory.h"

#include <atomic>
#include <cstdlib>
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
constexpr size_t kCacheMinBytes = 16 * 1024;
constexpr size_t kPage = 4096;

std::atomic<size_t> activeBytes{0};
std::atomic<size_t> peakBytes{0};
std::atomic<size_t> memoryLimit{std::numeric_limits<size_t>::max()};
std::atomic<size_t> wiredLimit{0};

void track(size_t bytes) {
  size_t now = activeBytes.fetch_add(bytes) + bytes;
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void* rawAllocate(size_t capacity) { return ::operator new(capacity, std::align_val_t(kAlignment)); }
void rawFree(void* p) { ::operator delete(p, std::align_val_t(kAlignment)); }

// Freed blocks by size, evicted oldest first once the cache would exceed its limit.
class BufferCache {
 public:
  static BufferCache& instance() {
    static BufferCache* cache = new BufferCache();  // never destroyed: storages may outlive static teardown
    return *cache;
  }

  // A cached block of at least `capacity` bytes and at most 1/8 more, or nullptr.
  void* take(size_t capacity, size_t& got) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = bySize_.lower_bound(capacity);
    if (it == bySize_.end() || it->first > capacity + capacity / 8) return nullptr;
    got = it->first;
    void* p = it->second->ptr;
    cached_ -= got;
    lru_.erase(it->second);
    bySize_.erase(it);
    return p;
  }

  void give(void* p, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity > limit_) {
      rawFree(p);
      return;
    }
    while (cached_ + capacity > limit_) evictOldest();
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
    while (cached_ > limit_) evictOldest();
    return old;
  }

  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!lru_.empty()) evictOldest();
  }

 private:
  struct Block {
    void* ptr;
    size_t capacity;
    std::multimap<size_t, std::list<Block>::iterator>::iterator pos;
  };

  void evictOldest() {
    Block& b = lru_.front();
    rawFree(b.ptr);
    cached_ -= b.capacity;
    bySize_.erase(b.pos);
    lru_.pop_front();
  }

  std::mutex mutex_;
  std::list<Block> lru_;
  std::multimap<size_t, std::list<Block>::iterator> bySize_;
  size_t cached_ = 0;
  size_t limit_ = size_t(1) << 30;
};

}  // namespace

namespace detail {

Storage::~Storage() {
  if (deleter) {
    deleter(ptr);
  } else if (ptr) {
    if (capacity >= kCacheMinBytes) BufferCache::instance().give(ptr, capacity);
    else rawFree(ptr);
  }
  activeBytes.fetch_sub(bytes);
}

std::shared_ptr<Storage> allocateStorage(size_t bytes) {
  auto s = std::make_shared<Storage>();
  size_t capacity = bytes < kCacheMinBytes ? std::max(bytes, kAlignment) : (bytes + kPage - 1) / kPage * kPage;
  void* p = nullptr;
  if (capacity >= kCacheMinBytes) p = BufferCache::instance().take(capacity, capacity);
  // Never hand out a null pointer, even for empty arrays, so data<T>() is always a valid address.
  s->ptr = p ? p : rawAllocate(capacity);
  s->bytes = bytes;
  s->capacity = capacity;
  track(bytes);
  return s;
}

std::shared_ptr<Storage> wrapStorage(void* ptr, size_t bytes, std::function<void(void*)> deleter) {
  auto s = std::make_shared<Storage>();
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
