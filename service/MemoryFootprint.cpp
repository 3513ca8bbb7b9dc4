/*
 * Reads the resident page count from /proc/self/statm and turns it into whole MiB with the system
 * page size, or gives -1 on failure.
 */
#include "service/MemoryFootprint.h"

#include <fstream>
#include <unistd.h>

namespace vesk {

int64_t memoryFootprintMB() {
    std::ifstream statm("/proc/self/statm");
    int64_t totalPages = 0;
    int64_t residentPages = 0;
    if (!(statm >> totalPages >> residentPages)) return -1;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return -1;
    return (residentPages * static_cast<int64_t>(pageSize)) >> 20;
}

}  // namespace vesk
