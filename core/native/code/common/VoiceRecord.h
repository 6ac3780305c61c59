// VoiceRecord: one voice preset (header texts, volumes and the chain of
// effect entries) and its binary form, shared by the engine and the VST host
// service.
//
// Binary form (little-endian, no padding): 2,657-byte header block (name at
// 32, display name at 552, text slots at 1072/1592/2112, marker byte at
// 2654), u32 reserved, category and icon digest (520 bytes each), f32 volume,
// f32 scene volume, then per entry: u32 length L = 1,044 + 20 x P, u32 type,
// file and presets (520 bytes each), P x {u32 key, u32 kind, u32 within,
// u32 key, 4-byte value}.
//
// Reading and writing allocate: control and worker threads only. A filled
// record is read-only and may then be read from any thread.
#pragma once

#include "BufferSetter.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

enum VoiceValueKind : std::uint32_t { kVoiceValueBool = 0, kVoiceValueInt = 1, kVoiceValueFloat = 2 };
enum VoiceValueWithin : std::uint32_t { kVoiceWithinInner = 0, kVoiceWithinCommon = 1, kVoiceWithinTune = 2 };

struct VoiceParamValue {
  std::uint32_t kind = kVoiceValueBool;
  std::uint32_t within = kVoiceWithinInner;
  std::uint32_t key = 0;
  std::uint8_t value[4] = {};  // bool in the first byte, or i32, or f32

  bool AsBool() const noexcept { return value[0] != 0; }
  std::int32_t AsInt() const noexcept;
  float AsFloat() const noexcept;
  void SetBool(bool v) noexcept;
  void SetInt(std::int32_t v) noexcept;
  void SetFloat(float v) noexcept;
};

struct VCVST {
  static constexpr std::size_t kTextUnits = 260;
  static constexpr std::uint32_t kFixedLength = 1044;  // L without parameters
  static constexpr std::uint32_t kParamBytes = 20;

  std::uint32_t type = 0;
  char16_t file[kTextUnits] = {};
  char16_t presets[kTextUnits] = {};
  std::map<std::uint32_t, VoiceParamValue> params;  // ascending key

  // Appends the entry from its type on (without the length field).
  bool Serialize(eu_buffer_setter& out) const;
  // Reads an entry of `size` bytes; fields that do not fit keep their value,
  // the remaining bytes are read as parameters (a remainder below 20 is
  // ignored; a later equal key replaces an earlier one).
  bool Deserialize(const std::uint8_t* bytes, std::uint64_t size);
  std::uint32_t Length() const noexcept {
    return kFixedLength + kParamBytes * static_cast<std::uint32_t>(params.size());
  }
};

struct VoiceRecord {
  static constexpr std::size_t kHeaderBytes = 2657;
  static constexpr std::size_t kTextUnits = 260;
  static constexpr std::size_t kFixedBytes = 3709;  // header .. scene volume
  static constexpr std::size_t kNameOffset = 32;
  static constexpr std::size_t kDisplayNameOffset = 552;
  static constexpr std::size_t kMarkerOffset = 2654;
  // A record never holds more entries than this; reading stops there.
  static constexpr std::size_t kMaxEntries = 256;

  std::uint8_t header[kHeaderBytes] = {};
  std::uint32_t reserved = 0;
  char16_t category[kTextUnits] = {};
  char16_t icon_digest[kTextUnits] = {};
  float volume = 0;
  float scene_volume = 0;
  std::vector<VCVST> entries;

  // Texts kept inside the header block.
  std::u16string Name() const;
  std::u16string DisplayName() const;
  void SetName(std::u16string_view text);
  void SetDisplayName(std::u16string_view text);

  // Reads the binary form into a freshly constructed record. Each field is
  // read only when all its bytes remain; an entry whose length points past
  // the end is appended empty and reading goes on right after its length
  // field; 1 to 3 trailing bytes are ignored; at most kMaxEntries entries.
  bool Deserialize(const std::uint8_t* bytes, std::uint64_t size);

  // Size of the binary form.
  std::uint64_t SerializedSize() const noexcept;
};

// Appends the binary form of `record` to `out` (expected empty; sized once
// for the whole record). False when memory runs out.
bool SerializeVoice(const VoiceRecord& record, eu_buffer_setter& out);
