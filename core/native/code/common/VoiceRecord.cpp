/*
 * Converts voice records to and from their byte form and edits the texts kept inside the raw
 * header block. Reading goes through Reader, a cursor over the caller's bytes:
 * VoiceRecord::Deserialize takes the fixed fields, then hands each length-prefixed slice to
 * VCVST::Deserialize, which puts its own Reader on it. Writing appends the same fields in the same
 * order, so a change to one direction must be made in the other too. Texts are split into bytes
 * low byte first, while Reader copies numbers with memcpy and so relies on a little-endian host.
 */
#include "VoiceRecord.h"

#include "platform/Text.h"

#include <cstring>

namespace {

constexpr std::uint64_t kTextBytes = VoiceRecord::kTextUnits * 2;

// Reads fixed-size fields from a byte range; a field that does not fit is
// skipped and the position stays.
class Reader {
 public:
  Reader(const std::uint8_t* bytes, std::uint64_t size) : bytes_(bytes), size_(bytes ? size : 0) {}
  std::uint64_t Remaining() const { return size_ - pos_; }
  bool AtEnd() const { return pos_ >= size_; }
  const std::uint8_t* Here() const { return bytes_ + pos_; }
  void Skip(std::uint64_t n) { pos_ += n; }  // callers check Remaining() first

  bool Raw(void* dst, std::uint64_t n) {
    // Compares with what is left instead of pos_ + n, which could wrap for a huge n. pos_ never
    // passes size_, so the subtraction in Remaining() cannot wrap.
    if (Remaining() < n) return false;
    std::memcpy(dst, bytes_ + pos_, static_cast<std::size_t>(n));
    pos_ += n;
    return true;
  }
  template <typename V>
  bool Value(V& v) {
    return Raw(&v, sizeof v);
  }
  // A UTF-16 text field, kept as stored except that its last unit is made a
  // terminator.
  bool Text(char16_t (&field)[VoiceRecord::kTextUnits]) {
    if (Remaining() < kTextBytes) return false;
    for (std::size_t i = 0; i < VoiceRecord::kTextUnits; ++i) {
      // The low byte comes first: AC 20 gives 0x20AC. Going by bytes also works at odd addresses,
      // which do occur: category starts at offset 2,657 + 4 = 2,661.
      field[i] = static_cast<char16_t>(bytes_[pos_ + 2 * i] | (bytes_[pos_ + 2 * i + 1] << 8));
    }
    field[VoiceRecord::kTextUnits - 1] = 0;
    pos_ += kTextBytes;
    return true;
  }

 private:
  const std::uint8_t* bytes_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
};

bool AppendText(eu_buffer_setter& out, const char16_t (&field)[VoiceRecord::kTextUnits]) {
  std::uint8_t bytes[kTextBytes];
  for (std::size_t i = 0; i < VoiceRecord::kTextUnits; ++i) {
    bytes[2 * i] = static_cast<std::uint8_t>(field[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(field[i] >> 8);
  }
  return out.append(bytes, sizeof bytes);
}

// Stops at the first zero unit or after 259 units. The bound matters because Deserialize copies
// the header as it is and puts no terminator into its text slots.
std::u16string HeaderText(const std::uint8_t* header, std::size_t offset) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < VoiceRecord::kTextUnits; ++i) {
    const char16_t u = static_cast<char16_t>(header[offset + 2 * i] | (header[offset + 2 * i + 1] << 8));
    if (u == 0) break;
    text.push_back(u);
  }
  return text;
}

void SetHeaderText(std::uint8_t* header, std::size_t offset, std::u16string_view text) {
  char16_t field[VoiceRecord::kTextUnits];
  qm::platform::CopyToFixed(field, text);
  for (std::size_t i = 0; i < VoiceRecord::kTextUnits; ++i) {
    header[offset + 2 * i] = static_cast<std::uint8_t>(field[i] & 0xFF);
    header[offset + 2 * i + 1] = static_cast<std::uint8_t>(field[i] >> 8);
  }
}

}  // namespace

std::int32_t VoiceParamValue::AsInt() const noexcept {
  std::int32_t v;
  std::memcpy(&v, value, 4);
  return v;
}
float VoiceParamValue::AsFloat() const noexcept {
  float v;
  std::memcpy(&v, value, 4);
  return v;
}
void VoiceParamValue::SetBool(bool v) noexcept {
  // Clears all four bytes, so nothing of an earlier int or float stays behind in the three bytes
  // that get serialized after the bool.
  std::memset(value, 0, 4);
  value[0] = v ? 1 : 0;
}
void VoiceParamValue::SetInt(std::int32_t v) noexcept { std::memcpy(value, &v, 4); }
void VoiceParamValue::SetFloat(float v) noexcept { std::memcpy(value, &v, 4); }

bool VCVST::Serialize(eu_buffer_setter& out) const {
  const std::uint64_t need = out.length() + Length();
  if (out.capacity() < need && !out.reserve_exact(need)) return false;
  if (!out.append_value(type) || !AppendText(out, file) || !AppendText(out, presets)) return false;
  // The map's ascending order makes the output independent of insertion order. The map key and
  // v.key are written separately, giving 5 x 4 = 20 bytes per parameter.
  for (const auto& [key, v] : params) {
    if (!out.append_value(key) || !out.append_value(v.kind) || !out.append_value(v.within) ||
        !out.append_value(v.key) || !out.append(v.value, 4)) {
      return false;
    }
  }
  return true;
}

bool VCVST::Deserialize(const std::uint8_t* bytes, std::uint64_t size) {
  Reader r(bytes, size);
  r.Value(type);
  r.Text(file);
  r.Text(presets);
  // Whatever the fields above left over counts as parameters. An entry of 1,100 bytes leaves 56,
  // so 2 are read and 16 bytes ignored; one of 100 bytes skips both texts and reads 96 / 20 = 4
  // parameters.
  const std::uint64_t count = r.Remaining() / kParamBytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    std::uint32_t key = 0;
    VoiceParamValue v;
    r.Value(key);
    r.Value(v.kind);
    r.Value(v.within);
    r.Value(v.key);
    r.Raw(v.value, 4);
    params[key] = v;
  }
  return true;
}

std::u16string VoiceRecord::Name() const { return HeaderText(header, kNameOffset); }
std::u16string VoiceRecord::DisplayName() const { return HeaderText(header, kDisplayNameOffset); }
void VoiceRecord::SetName(std::u16string_view text) { SetHeaderText(header, kNameOffset, text); }
void VoiceRecord::SetDisplayName(std::u16string_view text) {
  SetHeaderText(header, kDisplayNameOffset, text);
}

bool VoiceRecord::Deserialize(const std::uint8_t* bytes, std::uint64_t size) {
  Reader r(bytes, size);
  r.Raw(header, kHeaderBytes);
  r.Value(reserved);
  r.Text(category);
  r.Text(icon_digest);
  r.Value(volume);
  r.Value(scene_volume);
  // Each pass uses up at least the four length bytes or breaks, so the loop ends even when every
  // length is 0.
  while (!r.AtEnd() && entries.size() < kMaxEntries) {
    std::uint32_t length = 0;
    if (!r.Value(length)) break;  // 1 to 3 bytes left: ignored
    entries.emplace_back();
    if (r.Remaining() >= length) {  // both 64-bit: no overflow
      entries.back().Deserialize(r.Here(), length);
      r.Skip(length);
    }
  }
  return true;
}

// The fixed part is 2,657 + 4 + 520 + 520 + 4 + 4 = 3,709 bytes. One entry with two parameters
// adds 4 + 1,044 + 40, giving 4,797.
std::uint64_t VoiceRecord::SerializedSize() const noexcept {
  std::uint64_t size = kFixedBytes;
  for (const auto& e : entries) size += 4 + static_cast<std::uint64_t>(e.Length());
  return size;
}

bool SerializeVoice(const VoiceRecord& record, eu_buffer_setter& out) {
  // One allocation for the whole record (24 bytes of slack, as the readers
  // of this form have always been given).
  const std::uint64_t want = record.SerializedSize() + 24;
  if (out.capacity() < want && !out.reserve_exact(out.length() + want)) return false;
  if (!out.append(record.header, VoiceRecord::kHeaderBytes) || !out.append_value(record.reserved) ||
      !AppendText(out, record.category) || !AppendText(out, record.icon_digest) ||
      !out.append_value(record.volume) || !out.append_value(record.scene_volume)) {
    return false;
  }
  for (const auto& e : record.entries) {
    // The entry is built in its own buffer first, because its length goes in front and is taken
    // from the bytes really written.
    eu_buffer_setter entry;
    if (!e.Serialize(entry)) return false;
    const std::uint32_t length = static_cast<std::uint32_t>(entry.length());
    if (!out.append_value(length) || !out.append(entry.data(), entry.length())) return false;
  }
  return true;
}
