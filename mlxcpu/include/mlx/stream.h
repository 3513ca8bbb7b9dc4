#pragma once
#include <vector>

#include "mlx/device.h"

namespace mlx::core {

// Streams are accepted for compatibility; every op runs eagerly on the calling thread and the thread pool.
struct Stream {
  int index;
  Device device;
  explicit Stream(int index, Device device) : index(index), device(device) {}
};

Stream default_stream(Device d);
void set_default_stream(Stream s);
Stream get_stream(int index);
std::vector<Stream> get_streams();
Stream new_stream(Device d);

inline bool operator==(const Stream& lhs, const Stream& rhs) { return lhs.index == rhs.index; }
inline bool operator!=(const Stream& lhs, const Stream& rhs) { return !(lhs == rhs); }

void synchronize();
void synchronize(Stream s);

}  // namespace mlx::core
