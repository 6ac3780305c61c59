/*
 * Owns one realloc-managed block and hands it over on a move by leaving the source empty. Length
 * counts the bytes written, capacity the bytes allocated, and length never exceeds capacity. Both
 * ways of resizing update the fields only after realloc has succeeded.
 */
#include "BufferSetter.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

eu_buffer_setter::eu_buffer_setter(eu_buffer_setter&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

eu_buffer_setter& eu_buffer_setter::operator=(eu_buffer_setter&& other) noexcept {
  if (this != &other) {
    free();
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool eu_buffer_setter::append(const void* bytes, std::uint64_t count) noexcept {
  if (count == 0) return true;
  // Subtracting from the limit keeps the check itself from wrapping; once it passes, length_ +
  // count is exact.
  if (count > std::numeric_limits<std::size_t>::max() - length_) return false;
  const std::uint64_t need = length_ + count;
  if (capacity_ < need) {
    std::uint64_t cap = need <= 1048576 ? need * 3 / 2 : need;
    if (cap < 64) cap = 64;
    void* p = std::realloc(data_, static_cast<std::size_t>(cap));
    // A failed realloc leaves the old block allocated, so data_ must stay untouched here.
    if (!p) return false;
    data_ = static_cast<std::uint8_t*>(p);
    capacity_ = cap;
  }
  std::memcpy(data_ + length_, bytes, static_cast<std::size_t>(count));
  length_ = need;
  return true;
}

bool eu_buffer_setter::reserve_exact(std::uint64_t capacity) noexcept {
  if (capacity < length_ || capacity > std::numeric_limits<std::size_t>::max()) return false;
  // realloc to size zero is implementation-defined, so the block is released explicitly instead.
  if (capacity == 0) {
    free();
    return true;
  }
  void* p = std::realloc(data_, static_cast<std::size_t>(capacity));
  if (!p) return false;
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
  std::memset(data_ + length_, 0, static_cast<std::size_t>(capacity - length_));
  return true;
}

void eu_buffer_setter::free() noexcept {
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}
