#pragma once
// Shape and Strides container. Deliberately has no implicit conversion from std::vector, so code written
// against it also compiles against real mlx, where the same holds.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <type_traits>
#include <vector>

namespace mlx::core {

template <typename T>
class SmallVector {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;
  using reverse_iterator = typename std::vector<T>::reverse_iterator;
  using const_reverse_iterator = typename std::vector<T>::const_reverse_iterator;
  using reference = T&;
  using const_reference = const T&;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) : v_(values) {}
  explicit SmallVector(size_type n) : v_(n) {}
  SmallVector(size_type n, const T& value) : v_(n, value) {}
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  SmallVector(It first, It last) : v_(first, last) {}

  size_type size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  T& operator[](size_type i) { return v_[i]; }
  const T& operator[](size_type i) const { return v_[i]; }
  T& at(size_type i) { return v_.at(i); }
  const T& at(size_type i) const { return v_.at(i); }
  T& front() { return v_.front(); }
  const T& front() const { return v_.front(); }
  T& back() { return v_.back(); }
  const T& back() const { return v_.back(); }
  iterator begin() { return v_.begin(); }
  iterator end() { return v_.end(); }
  const_iterator begin() const { return v_.begin(); }
  const_iterator end() const { return v_.end(); }
  const_iterator cbegin() const { return v_.cbegin(); }
  const_iterator cend() const { return v_.cend(); }
  reverse_iterator rbegin() { return v_.rbegin(); }
  reverse_iterator rend() { return v_.rend(); }
  const_reverse_iterator rbegin() const { return v_.rbegin(); }
  const_reverse_iterator rend() const { return v_.rend(); }

  void push_back(const T& x) { v_.push_back(x); }
  template <typename... Args>
  void emplace_back(Args&&... args) { v_.emplace_back(std::forward<Args>(args)...); }
  void pop_back() { v_.pop_back(); }
  void clear() { v_.clear(); }
  void reserve(size_type n) { v_.reserve(n); }
  void resize(size_type n) { v_.resize(n); }
  void resize(size_type n, const T& value) { v_.resize(n, value); }
  iterator insert(iterator pos, const T& x) { return v_.insert(pos, x); }
  iterator insert(iterator pos, size_type n, const T& x) { return v_.insert(pos, n, x); }
  template <typename It>
  iterator insert(iterator pos, It first, It last) { return v_.insert(pos, first, last); }
  iterator erase(iterator pos) { return v_.erase(pos); }
  iterator erase(iterator first, iterator last) { return v_.erase(first, last); }

  friend bool operator==(const SmallVector& a, const SmallVector& b) { return a.v_ == b.v_; }
  friend bool operator!=(const SmallVector& a, const SmallVector& b) { return a.v_ != b.v_; }

 private:
  std::vector<T> v_;
};

using ShapeElem = int32_t;
using Shape = SmallVector<ShapeElem>;
using Strides = SmallVector<int64_t>;

}  // namespace mlx::core
