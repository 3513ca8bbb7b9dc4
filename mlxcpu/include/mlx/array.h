#pragma once
#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <vector>

#include "mlx/dtype.h"
#include "mlx/small_vector.h"

namespace mlx::core {

namespace detail {
struct ArrayDesc;
struct ArrayAccess;

// The dtype a C++ source value is read as: doubles keep their precision until they are converted to the
// array's dtype (which for a double is float32 unless asked otherwise).
template <typename T>
Dtype sourceDtype() {
  if constexpr (std::is_same_v<T, double>) {
    return Dtype(Dtype::Val::float64, 8);
  } else {
    return TypeToDtype<T>();
  }
}
}  // namespace detail

// A shared handle to an n-dimensional array. Copies alias the same data. Ops are lazy: they record how their
// result is computed, and nothing is computed until eval(), mlx::core::eval or item(). Until then shape(),
// dtype() and size() are known; data() of an unevaluated array throws, and strides(), flags() and offset()
// evaluate it first.
class array {
 public:
  template <typename T, typename = std::enable_if_t<!std::is_same_v<std::decay_t<T>, array>>>
  explicit array(T val, Dtype dtype = TypeToDtype<T>()) {
    init(&val, detail::sourceDtype<T>(), Shape{}, dtype);
  }

  explicit array(const std::complex<float>& val, Dtype dtype = complex64);

  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  explicit array(It data, Shape shape,
                 Dtype dtype = TypeToDtype<typename std::iterator_traits<It>::value_type>()) {
    using T = std::remove_cv_t<typename std::iterator_traits<It>::value_type>;
    size_t n = 1;
    for (auto d : shape) n *= size_t(d < 0 ? 0 : d);
    if constexpr (std::is_pointer_v<It>) {
      init(data, detail::sourceDtype<T>(), std::move(shape), dtype);
    } else {
      std::unique_ptr<T[]> tmp(new T[n]);
      for (size_t i = 0; i < n; ++i, ++data) tmp[i] = *data;
      init(tmp.get(), detail::sourceDtype<T>(), std::move(shape), dtype);
    }
  }

  template <typename T>
  explicit array(std::initializer_list<T> data, Dtype dtype = TypeToDtype<T>()) {
    init(data.begin(), detail::sourceDtype<T>(), Shape{static_cast<ShapeElem>(data.size())}, dtype);
  }

  // array({}) is an empty float32 vector.
  explicit array(std::initializer_list<float> data);

  // array({}, t) is empty of dtype t; array({1, 2}, float32) converts the integers.
  explicit array(std::initializer_list<int> data, Dtype dtype);

  template <typename T>
  explicit array(std::initializer_list<T> data, Shape shape, Dtype dtype = TypeToDtype<T>()) {
    checkCount(data.size(), shape);
    init(data.begin(), detail::sourceDtype<T>(), std::move(shape), dtype);
  }

  // Wraps an existing buffer without copying; deleter runs when the last array using it goes away.
  explicit array(void* data, Shape shape, Dtype dtype, const std::function<void(void*)>& deleter);

  array(const array& other) = default;
  array(array&& other) = default;
  array& operator=(const array& other) & = default;
  array& operator=(array&& other) & = default;
  array& operator=(const array& other) && = delete;
  array& operator=(array&& other) && = delete;
  ~array();

  size_t itemsize() const;
  size_t size() const;
  size_t nbytes() const;
  size_t ndim() const;
  const Shape& shape() const;
  // Negative dims count from the end; out-of-range throws std::out_of_range.
  int shape(int dim) const;
  const Strides& strides() const;
  int64_t strides(int dim) const;
  Dtype dtype() const;

  void eval();
  void wait() {}
  bool is_available() const;

  // The single element, read as T without conversion (T must be the dtype's C type), evaluating the array
  // first. Throws unless size()==1.
  template <typename T>
  T item() {
    return *static_cast<const T*>(itemPtr());
  }
  template <typename T>
  T item() const {
    return *static_cast<const T*>(itemPtr());
  }

  struct Flags {
    bool contiguous : 1;
    bool row_contiguous : 1;
    bool col_contiguous : 1;
  };
  Flags flags() const;

  // Where this view starts in its storage, in bytes.
  int64_t offset() const;
  std::uintptr_t id() const;

  // Raw pointer at the view's first element. Neither evaluates (an unevaluated array throws) nor honours
  // strides: read linearly only when flags().row_contiguous.
  template <typename T>
  T* data() {
    return static_cast<T*>(rawData());
  }
  template <typename T>
  const T* data() const {
    return static_cast<const T*>(rawData());
  }

  // Iterates over axis 0, yielding sub-arrays.
  struct ArrayIterator {
    using iterator_category = std::random_access_iterator_tag;
    using difference_type = size_t;
    using value_type = const array;
    using reference = value_type;

    explicit ArrayIterator(const array& arr, int idx = 0);
    reference operator*() const;
    ArrayIterator& operator+(difference_type diff) {
      idx += diff;
      return *this;
    }
    ArrayIterator& operator++() {
      idx++;
      return *this;
    }
    friend bool operator==(const ArrayIterator& a, const ArrayIterator& b) {
      return a.arr.id() == b.arr.id() && a.idx == b.idx;
    }
    friend bool operator!=(const ArrayIterator& a, const ArrayIterator& b) { return !(a == b); }

   private:
    const array& arr;
    int idx;
  };
  ArrayIterator begin() const { return ArrayIterator(*this); }
  ArrayIterator end() const { return ArrayIterator(*this, shape(0)); }

 private:
  friend struct detail::ArrayAccess;
  explicit array(std::shared_ptr<detail::ArrayDesc> desc);
  void init(const void* src, Dtype srcType, Shape shape, Dtype dtype);
  static void checkCount(size_t count, const Shape& shape);
  const void* itemPtr() const;
  void* rawData() const;

  std::shared_ptr<detail::ArrayDesc> desc_;
};

}  // namespace mlx::core
