#include "BlockCache.h"

#include <cstdlib>
#include <new>

namespace mlx::core::detail {

namespace {

constexpr size_t kClasses = kSmallBlockBytes / 64;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so it stays usable while the thread's other thread-local objects and, on the main
// thread, the static ones are destroyed: arrays they hold are freed after the lists were released.
struct ThreadBlocks {
  FreeBlock* heads[kClasses];
  size_t bytes;
  bool registered;
  bool closed;
};

thread_local ThreadBlocks blocks{};

void release(ThreadBlocks& b) {
  for (auto& head : b.heads)
    while (head) {
      FreeBlock* block = head;
      head = block->next;
      std::free(block);
    }
  b.bytes = 0;
}

// Releases the lists when the thread exits; from then on blocks go straight back to the C library.
struct Reaper {
  ~Reaper() {
    blocks.closed = true;
    release(blocks);
  }
};

void registerReaper() {
  static thread_local Reaper reaper;
  blocks.registered = true;
}

// The list of blocks of one class, by its capacity.
FreeBlock*& listOf(ThreadBlocks& b, size_t capacity) { return b.heads[capacity / 64 - 1]; }

}  // namespace

void* takeSmallBlock(size_t bytes) {
  ThreadBlocks& b = blocks;
  const size_t capacity = smallBlockCapacity(bytes);
  FreeBlock*& head = listOf(b, capacity);
  if (FreeBlock* block = head) {
    head = block->next;
    b.bytes -= capacity;
    return block;
  }
  if (!b.registered && !b.closed) registerReaper();
  void* p = std::malloc(capacity);
  if (!p) throw std::bad_alloc();
  return p;
}

void giveSmallBlock(void* p, size_t bytes) {
  ThreadBlocks& b = blocks;
  const size_t capacity = smallBlockCapacity(bytes);
  if (b.closed || b.bytes + capacity > kThreadBlockBytes) {
    std::free(p);
    return;
  }
  if (!b.registered) registerReaper();
  FreeBlock*& head = listOf(b, capacity);
  auto* block = static_cast<FreeBlock*>(p);
  block->next = head;
  head = block;
  b.bytes += capacity;
}

void releaseSmallBlocks() { release(blocks); }

}  // namespace mlx::core::detail
