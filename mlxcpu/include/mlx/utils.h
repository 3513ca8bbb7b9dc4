/*
 * Declarations that pick a stream from a stream-or-device choice, swap the default stream for a
 * scope, work out a result dtype and broadcast shape, report the numeric limits of a dtype, and
 * print dtypes and arrays.
 */
#pragma once
#include <ostream>
#include <variant>
#include <vector>

#include "mlx/array.h"
#include "mlx/device.h"
#include "mlx/dtype.h"
#include "mlx/stream.h"

namespace mlx::core {

using StreamOrDevice = std::variant<std::monostate, Stream, Device>;
Stream to_stream(StreamOrDevice s);
Stream to_stream(StreamOrDevice s, Device default_);

// Swaps the default device and stream for a scope.
struct StreamContext {
 public:
  StreamContext(StreamOrDevice s);
  ~StreamContext();

 private:
  Stream stream_;
  Device device_;
};

Dtype result_type(const std::vector<array>& arrays);

Shape broadcast_shapes(const Shape& s1, const Shape& s2);

struct finfo {
  explicit finfo(Dtype dtype);
  Dtype dtype;
  double min;
  double max;
  double eps;
};

struct iinfo {
  explicit iinfo(Dtype dtype);
  Dtype dtype;
  // Signed, so the negative minimum of a signed dtype fits, while the unsigned max below holds
  // even uint64's largest value.
  int64_t min;
  uint64_t max;
};

std::ostream& operator<<(std::ostream& os, const Dtype& d);
std::ostream& operator<<(std::ostream& os, const Dtype::Kind& k);
// Prints the values (numpy-like layout).
std::ostream& operator<<(std::ostream& os, const array& a);

}  // namespace mlx::core
