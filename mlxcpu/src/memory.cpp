#include "mlx/memory.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "Internal.h"

namespace mlx::core {

namespace {

std::atomic<size_t> activeBytes{0};
std::atomic<size_t> peakBytes{0};
std::atomic<size_t> memoryLimit{std::numeric_limits<size_t>::max()};
std::atomic<size_t> cacheLimit{0};
std::atomic<size_t> wiredLimit{0};

void track(size_t bytes) {
  size_t now = activeBytes.fetch_add(bytes) + bytes;
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

constexpr size_t kAlignment = 64;

}  // namespace

namespace detail {

Storage::~Storage() {
  if (deleter) {
    deleter(ptr);
  } else if (ptr) {
    ::operator delete(ptr, std::align_val_t(kAlignment));
  }
  activeBytes.fetch_sub(bytes);
}

std::shared_ptr<Storage> allocateStorage(size_t bytes) {
  auto s = std::make_shared<Storage>();
  // Never hand out a null pointer, even for empty arrays, so data<T>() is always a valid address.
  s->ptr = ::operator new(bytes == 0 ? kAlignment : bytes, std::align_val_t(kAlignment));
  s->bytes = bytes;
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
size_t get_cache_memory() { return 0; }
size_t set_memory_limit(size_t limit) { return memoryLimit.exchange(limit); }
size_t get_memory_limit() { return memoryLimit.load(); }
size_t set_cache_limit(size_t limit) { return cacheLimit.exchange(limit); }
void clear_cache() {}
size_t set_wired_limit(size_t limit) { return wiredLimit.exchange(limit); }

}  // namespace mlx::core
