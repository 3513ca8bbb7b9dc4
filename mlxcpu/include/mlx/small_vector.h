/*
 * Implements a growable array of trivially copyable elements that starts in the inline_ buffer and
 * moves to one malloc block once it outgrows it. data_ always points at whichever storage is live.
 * onHeap compares it with inline_, and release frees any heap block and points back inline. Every
 * path that grows the vector goes through reserve: the constructors, push_back, resize, assign,
 * and insert through open. Elements move only by memcpy, std::copy and fill, so no constructor or
 * destructor ever runs. A move steals a heap block but copies inline elements byte for byte.
 */
#pragma once
// Shape and Strides container. Deliberately has no implicit conversion from std::vector, so code written
// against it also compiles against real mlx, where the same holds.
//
// Up to kInline elements live inside the object, as in mlx: every array op copies a shape and strides or two,
// and a heap allocation for each would cost more than many of the ops themselves. Longer ones move to the heap.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
#include <type_traits>

namespace mlx::core {

template <typename T>
class SmallVector {
  // malloc, memcpy and free never run constructors or destructors, so only types whose byte copy
  // is a valid copy can be stored.
  static_assert(std::is_trivially_copyable_v<T>, "elements are moved as bytes");

 public:
  using value_type = T;
  using size_type = std::size_t;
  using iterator = T*;
  using const_iterator = const T*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;
  using reference = T&;
  using const_reference = const T&;

  // For example, a rank 10 shape stays inline, while an 11th push_back calls reserve(11), which
  // allocates max(11, 20) = 20 slots.
  static constexpr size_type kInline = 10;

  SmallVector() = default;
  SmallVector(std::initializer_list<T> values) { assign(values.begin(), values.end()); }
  explicit SmallVector(size_type n) : SmallVector(n, T()) {}
  SmallVector(size_type n, const T& value) {
    reserve(n);
    std::fill_n(data_, n, value);
    size_ = n;
  }
  // The iterator_category constraint drops this template for integer arguments, so SmallVector(3,
  // 5) picks the count-and-value constructor.
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  SmallVector(It first, It last) {
    assign(first, last);
  }
  SmallVector(const SmallVector& other) { assign(other.begin(), other.end()); }
  SmallVector(SmallVector&& other) noexcept { take(other); }
  // Resetting size_ and then assigning reuses the current storage whenever it is large enough, so
  // no reallocation happens.
  SmallVector& operator=(const SmallVector& other) {
    if (this != &other) {
      size_ = 0;
      assign(other.begin(), other.end());
    }
    return *this;
  }
  SmallVector& operator=(SmallVector&& other) noexcept {
    if (this != &other) {
      // Frees this vector's own heap block before take overwrites data_; take expects inline
      // storage here.
      release();
      take(other);
    }
    return *this;
  }
  ~SmallVector() { release(); }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T& operator[](size_type i) { return data_[i]; }
  const T& operator[](size_type i) const { return data_[i]; }
  T& at(size_type i) { return data_[checked(i)]; }
  const T& at(size_type i) const { return data_[checked(i)]; }
  T& front() { return data_[0]; }
  const T& front() const { return data_[0]; }
  T& back() { return data_[size_ - 1]; }
  const T& back() const { return data_[size_ - 1]; }
  iterator begin() { return data_; }
  iterator end() { return data_ + size_; }
  const_iterator begin() const { return data_; }
  const_iterator end() const { return data_ + size_; }
  const_iterator cbegin() const { return data_; }
  const_iterator cend() const { return data_ + size_; }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void push_back(const T& x) {
    const T value = x;  // x may be an element of this vector
    reserve(size_ + 1);
    data_[size_++] = value;
  }
  template <typename... Args>
  void emplace_back(Args&&... args) {
    push_back(T(std::forward<Args>(args)...));
  }
  // Only lowers size_; capacity and storage stay.
  void pop_back() { --size_; }
  void clear() { size_ = 0; }
  // Never shrinks, and grows to at least double, so repeated push_back is amortised. From capacity
  // 20, reserve(21) gives 40, while reserve(100) gives 100.
  void reserve(size_type n) {
    if (n <= capacity_) return;
    const size_type capacity = std::max(n, 2 * capacity_);
    T* heap = static_cast<T*>(std::malloc(capacity * sizeof(T)));
    // Throwing here leaves the vector untouched, because release has not yet run.
    if (!heap) throw std::bad_alloc();
    if (size_) std::memcpy(heap, data_, size_ * sizeof(T));
    // Only size_ elements are copied across; release then frees the old block, and the next lines
    // overwrite the inline pointer and capacity it sets.
    release();
    data_ = heap;
    capacity_ = capacity;
  }
  void resize(size_type n) { resize(n, T()); }
  void resize(size_type n, const T& value) {
    if (n > size_) {
      // Copied first because value may refer into this vector, and reserve may free that storage.
      const T v = value;
      reserve(n);
      std::fill(data_ + size_, data_ + n, v);
    }
    // Shrinking only lowers size_.
    size_ = n;
  }
  iterator insert(const_iterator pos, const T& x) { return insert(pos, size_type(1), x); }
  iterator insert(const_iterator pos, size_type n, const T& x) {
    // Copied before open, which may shift or reallocate the element x refers to.
    const T value = x;
    const size_type at = open(pos, n);
    std::fill_n(data_ + at, n, value);
    return data_ + at;
  }
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  iterator insert(const_iterator pos, It first, It last) {
    const SmallVector values(first, last);  // the range may lie in this vector
    const size_type at = open(pos, values.size());
    std::copy(values.begin(), values.end(), data_ + at);
    return data_ + at;
  }
  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    // Example: with size 5, erasing [1,3) copies elements 3 and 4 down to 1 and 2, leaving size 3.
    // A forward copy is correct here because the destination lies before the source.
    const size_type at = size_type(first - data_), n = size_type(last - first);
    std::copy(data_ + at + n, data_ + size_, data_ + at);
    size_ -= n;
    return data_ + at;
  }

  // Compares sizes and element values only; capacity and inline versus heap storage are ignored.
  friend bool operator==(const SmallVector& a, const SmallVector& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const SmallVector& a, const SmallVector& b) { return !(a == b); }

 private:
  template <typename It>
  void assign(It first, It last) {
    if constexpr (std::is_base_of_v<std::forward_iterator_tag, typename std::iterator_traits<It>::iterator_category>) {
      reserve(size_type(std::distance(first, last)));
      for (; first != last; ++first) data_[size_++] = T(*first);
    } else {
      for (; first != last; ++first) push_back(T(*first));
    }
  }
  // Makes room for n elements at pos; returns its index.
  size_type open(const_iterator pos, size_type n) {
    const size_type at = size_type(pos - data_);
    reserve(size_ + n);
    // copy_backward because the ranges overlap with the destination to the right. For size 4 with
    // n 2 at index 1, elements 1..3 move to 3..5.
    std::copy_backward(data_ + at, data_ + size_, data_ + size_ + n);
    size_ += n;
    return at;
  }
  size_type checked(size_type i) const {
    if (i >= size_) throw std::out_of_range("SmallVector::at");
    return i;
  }
  bool onHeap() const { return data_ != inline_; }
  void release() {
    if (onHeap()) std::free(data_);
    // Leaves size_ alone; each caller sets it afterwards.
    data_ = inline_;
    capacity_ = kInline;
  }
  // Afterwards other is empty and inline, so its destructor frees nothing.
  void take(SmallVector& other) {
    size_ = other.size_;
    if (other.onHeap()) {
      data_ = other.data_;
      capacity_ = other.capacity_;
      other.data_ = other.inline_;
      other.capacity_ = kInline;
    } else {
      std::memcpy(inline_, other.inline_, size_ * sizeof(T));
    }
    other.size_ = 0;
  }

  // Never null: it points either at inline_ or at a block of capacity_ elements.
  T* data_ = inline_;
  size_type size_ = 0;
  size_type capacity_ = kInline;
  // Left uninitialised; only the first size_ slots are ever read.
  T inline_[kInline];
};

using ShapeElem = int32_t;
using Shape = SmallVector<ShapeElem>;
using Strides = SmallVector<int64_t>;

}  // namespace mlx::core
