#pragma once

#include <cstdint>

namespace vesk {

// The process's resident memory in whole MiB, or -1 when the system does not tell.
int64_t memoryFootprintMB();

}  // namespace vesk
