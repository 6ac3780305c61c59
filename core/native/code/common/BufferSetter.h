// eu_buffer_setter: a growable byte buffer for event payloads and the binary
// voice record.
//
// Appending may reallocate: keep it off audio threads unless the capacity was
// reserved beforehand (then append only copies).
#pragma once

#include <cstdint>

class eu_buffer_setter {
 public:
  eu_buffer_setter() noexcept = default;
  ~eu_buffer_setter() { free(); }
  eu_buffer_setter(const eu_buffer_setter&) = delete;
  eu_buffer_setter& operator=(const eu_buffer_setter&) = delete;
  eu_buffer_setter(eu_buffer_setter&& other) noexcept;
  eu_buffer_setter& operator=(eu_buffer_setter&& other) noexcept;

  // Appends `count` bytes. Growth: need x 3 / 2 up to 1 MiB, need beyond,
  // at least 64. False (buffer unchanged) when memory runs out or the size
  // would overflow.
  bool append(const void* bytes, std::uint64_t count) noexcept;
  template <typename V>
  bool append_value(const V& v) noexcept {
    return append(&v, sizeof v);
  }
  // Reallocates to exactly `capacity` bytes, zeroing what lies past the
  // current length; a capacity below the length is refused.
  bool reserve_exact(std::uint64_t capacity) noexcept;
  void free() noexcept;

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint8_t* data() noexcept { return data_; }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t capacity() const noexcept { return capacity_; }

 private:
  std::uint8_t* data_ = nullptr;
  std::uint64_t length_ = 0;
  std::uint64_t capacity_ = 0;
};
