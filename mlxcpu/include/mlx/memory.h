#pragma once
// Statistics over the bytes of all live array storages. Freed buffers of 16 KiB and more are kept in a
// cache for reuse (limit 1 GiB by default, oldest evicted first). Buffers of 256 KiB and more are mappings of
// their own and leave the process when evicted; smaller ones return to the C library's heap. clear_cache()
// empties the cache and, with glibc, also gives the heap's free pages back to the system.
#include <cstddef>

namespace mlx::core {

size_t get_active_memory();
size_t get_peak_memory();
void reset_peak_memory();
size_t get_cache_memory();
size_t set_memory_limit(size_t limit);
size_t get_memory_limit();
size_t set_cache_limit(size_t limit);
void clear_cache();
size_t set_wired_limit(size_t limit);

}  // namespace mlx::core
