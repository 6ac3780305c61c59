/*
 * Decodes payload fields by copying bytes in host order, with each sequential read passing through
 * Take, which checks the bounds.
 */
#include "LegacyPayload.h"

#include <cstring>

#include "platform/Text.h"

namespace engine {

static_assert(sizeof(float) == 4 && sizeof(char16_t) == 2);

bool PayloadReader::Take(void* out, size_t n) {
  // pos_ never passes the size, so the subtraction cannot wrap, whereas pos_ + n could for a huge
  // n.
  if (n > data_.size() - pos_) {
    std::memset(out, 0, n);
    return false;
  }
  std::memcpy(out, data_.data() + pos_, n);
  pos_ += n;
  return true;
}

uint32_t PayloadReader::U32() { uint32_t v; Take(&v, 4); return v; }
int32_t PayloadReader::I32() { int32_t v; Take(&v, 4); return v; }
float PayloadReader::F32() { float v; Take(&v, 4); return v; }
uint64_t PayloadReader::U64() { uint64_t v; Take(&v, 8); return v; }
bool PayloadReader::Bool() { uint8_t b; Take(&b, 1); return b != 0; }
bool PayloadReader::Record(void* out, size_t n) { return Take(out, n); }

std::u16string PayloadReader::FixedText() {
  char16_t field[kPathFieldUnits];
  if (!Take(field, sizeof(field))) return {};
  // A field without a zero unit loses its 260th unit and comes back with 259.
  field[kPathFieldUnits - 1] = 0;
  return std::u16string(qm::platform::FixedView(field));
}

std::u16string PayloadReader::PathAt(size_t offset) const {
  char16_t field[kPathFieldUnits] = {};
  // An offset at or past the end gives an empty text.
  if (offset < data_.size()) {
    size_t n = data_.size() - offset;
    if (n > kPathFieldBytes - 2) n = kPathFieldBytes - 2;  // keep the terminator
    std::memcpy(field, data_.data() + offset, n);
  }
  return std::u16string(qm::platform::FixedView(field));
}

}  // namespace engine
