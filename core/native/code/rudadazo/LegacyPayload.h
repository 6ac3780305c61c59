// Readers and writers of the legacy byte payloads (Request.data / Reply.data).
//
// Fields are read in order; a field is taken only when all of its bytes remain
// from the current position. A field that cannot be taken reads as zero and
// leaves the position where it was. Numbers are little-endian; texts UTF-16LE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// Code units of a path field, the terminating zero included.
inline constexpr size_t kPathFieldUnits = 260;
inline constexpr size_t kPathFieldBytes = kPathFieldUnits * 2;

class PayloadReader {
 public:
  // The reader keeps a view: the bytes must outlive it.
  explicit PayloadReader(std::string_view data) : data_(data) {}
  explicit PayloadReader(const std::string& data) : data_(data) {}
  explicit PayloadReader(std::string&&) = delete;

  uint32_t U32();
  int32_t I32();
  float F32();
  uint64_t U64();
  bool Bool();
  // Copies `n` bytes when all remain; otherwise zero-fills `out`.
  bool Record(void* out, size_t n);
  // A fixed 520-byte text field, taken only when all of it remains.
  std::u16string FixedText();

  // A path field whose text runs from `offset` to the end of the payload. At
  // most 259 code units are kept and the result is always terminated; text
  // after an embedded zero unit is dropped. Does not move the position.
  std::u16string PathAt(size_t offset) const;

  size_t position() const { return pos_; }
  size_t size() const { return data_.size(); }

 private:
  bool Take(void* out, size_t n);

  std::string_view data_;
  size_t pos_ = 0;
};

// Appends little-endian values to a reply payload.
class PayloadWriter {
 public:
  void U32(uint32_t v) { Raw(&v, 4); }
  void I32(int32_t v) { Raw(&v, 4); }
  void F32(float v) { Raw(&v, 4); }
  void U64(uint64_t v) { Raw(&v, 8); }
  void Bool(bool v) { const uint8_t b = v ? 1 : 0; Raw(&b, 1); }
  void Raw(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  const std::string& data() const { return out_; }
  std::string& data() { return out_; }

 private:
  std::string out_;
};

}  // namespace engine
