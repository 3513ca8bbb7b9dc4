/*
 * Keeps CPU-only device and stream bookkeeping: the default device and stream are function-local
 * statics, and only the CPU counts as available. Streams are plain values, and synchronize does
 * nothing. StreamContext installs a stream and its device as the defaults and restores the
 * previous ones when destroyed, so nested contexts must end in reverse order.
 */
#include <mutex>
#include <stdexcept>

#include "mlx/device.h"
#include "mlx/stream.h"
#include "mlx/utils.h"

namespace mlx::core {

namespace {

Device& defaultDevice() {
  static Device d(Device::cpu);
  return d;
}

Stream& defaultStream() {
  static Stream s(0, Device(Device::cpu));
  return s;
}

}  // namespace

const Device& default_device() { return defaultDevice(); }

void set_default_device(const Device& d) {
  if (!is_available(d)) throw std::invalid_argument("[set_default_device] Device is not available.");
  defaultDevice() = d;
}

bool is_available(const Device& d) { return d.type == Device::cpu; }

int device_count(Device::DeviceType type) { return type == Device::cpu ? 1 : 0; }

bool operator==(const Device& lhs, const Device& rhs) { return lhs.type == rhs.type && lhs.index == rhs.index; }
bool operator!=(const Device& lhs, const Device& rhs) { return !(lhs == rhs); }

Stream default_stream(Device d) { return Stream(0, d); }
void set_default_stream(Stream s) { defaultStream() = s; }
Stream get_stream(int index) { return Stream(index, Device(Device::cpu)); }
std::vector<Stream> get_streams() { return {defaultStream()}; }
Stream new_stream(Device d) { return Stream(0, d); }
void synchronize() {}
void synchronize(Stream) {}

Stream to_stream(StreamOrDevice s) {
  if (auto* st = std::get_if<Stream>(&s)) return *st;
  if (auto* d = std::get_if<Device>(&s)) return default_stream(*d);
  // An empty argument means the current default stream.
  return defaultStream();
}

Stream to_stream(StreamOrDevice s, Device default_) {
  // An empty argument here means the given device's stream rather than the current default.
  if (std::holds_alternative<std::monostate>(s)) return default_stream(default_);
  return to_stream(s);
}

StreamContext::StreamContext(StreamOrDevice s) : stream_(defaultStream()), device_(defaultDevice()) {
  Stream st = to_stream(s);
  defaultStream() = st;
  defaultDevice() = st.device;
}

StreamContext::~StreamContext() {
  defaultStream() = stream_;
  defaultDevice() = device_;
}

}  // namespace mlx::core
