// Kernel-streaming data structures and identifiers the audio driver uses:
// data formats and ranges, wave formats, attributes, properties, stream
// states, and the GUIDs that name them. Layouts match their binary form
// (sizes asserted below), so byte buffers from outside can be checked against
// the same sizes the driver logic states.
//
// Pure data; safe on every thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Guid.h"

namespace qm::vmic::port {

// ---- data formats --------------------------------------------------------

struct alignas(8) KSDATAFORMAT {
  // Total bytes of the format including this 64-byte header, so 82 or 104 when a wave format
  // follows.
  std::uint32_t FormatSize;
  std::uint32_t Flags;
  std::uint32_t SampleSize;
  std::uint32_t Reserved;
  GUID MajorFormat;
  GUID SubFormat;
  GUID Specifier;
};
static_assert(sizeof(KSDATAFORMAT) == 64);
using KSDATARANGE = KSDATAFORMAT;

// Set in Flags when an attribute list follows the format. The list starts at the next 8-byte
// boundary: behind an 82-byte format that is offset 88.
inline constexpr std::uint32_t KSDATAFORMAT_ATTRIBUTES = 0x2;
inline constexpr std::uint32_t KSDATARANGE_ATTRIBUTES = 0x2;
inline constexpr std::uint32_t KSDATARANGE_REQUIRED_ATTRIBUTES = 0x4;

#pragma pack(push, 1)
// Packed, as the compiler would otherwise pad the 18 bytes to 20 and shift the fields that follow
// it in WAVEFORMATEXTENSIBLE.
struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  // Bytes per frame: 2 channels of 16 bits give 4, and at 48000 Hz nAvgBytesPerSec is then 192000.
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  // Bytes that follow this structure: 40 - 18 = 22 for WAVEFORMATEXTENSIBLE.
  std::uint16_t cbSize;
};
struct WAVEFORMATEXTENSIBLE {
  WAVEFORMATEX Format;
  // Significant bits within a container of wBitsPerSample, for example 24 in 32.
  std::uint16_t wValidBitsPerSample;
  std::uint32_t dwChannelMask;
  GUID SubFormat;
};
#pragma pack(pop)
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40);

// A KSDATAFORMAT followed by a WAVEFORMATEX / WAVEFORMATEXTENSIBLE.
inline constexpr std::uint32_t kFormatWithWaveFormatExSize = 82;
inline constexpr std::uint32_t kFormatWithExtensibleSize = 104;

// The wave format begins at offset 64 and ends at 104, a multiple of 8, so no padding is added. A
// matching structure for plain WAVEFORMATEX would be padded from 82 to 88, so its sizeof could not
// stand in for the 82-byte constant.
struct KSDATAFORMAT_WAVEFORMATEXTENSIBLE {
  KSDATAFORMAT DataFormat;
  WAVEFORMATEXTENSIBLE WaveFormatExt;
};
static_assert(sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE) == kFormatWithExtensibleSize);

inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;
inline constexpr std::uint16_t WAVE_FORMAT_IEEE_FLOAT = 3;
// With this tag the actual sample type is named by the SubFormat GUID.
inline constexpr std::uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;
inline constexpr std::uint32_t SPEAKER_FRONT_LEFT = 0x1;
inline constexpr std::uint32_t SPEAKER_FRONT_RIGHT = 0x2;

// The fields end at 84 bytes; the 8-byte alignment pads the size to 88.
struct alignas(8) KSDATARANGE_AUDIO {
  KSDATARANGE DataRange;
  std::uint32_t MaximumChannels;
  std::uint32_t MinimumBitsPerSample;
  std::uint32_t MaximumBitsPerSample;
  std::uint32_t MinimumSampleFrequency;
  std::uint32_t MaximumSampleFrequency;
};
static_assert(sizeof(KSDATARANGE_AUDIO) == 88);

// ---- attributes ----------------------------------------------------------

struct KSMULTIPLE_ITEM {
  // Counts this header too: a list with one signal processing mode attribute has Size 8 + 40 = 48
  // and Count 1.
  std::uint32_t Size;
  std::uint32_t Count;
};
static_assert(sizeof(KSMULTIPLE_ITEM) == 8);

struct KSATTRIBUTE {
  // Size of the whole attribute, including what follows this header: 40 for a signal processing
  // mode, not 24.
  std::uint32_t Size;
  std::uint32_t Flags;
  GUID Attribute;
};
static_assert(sizeof(KSATTRIBUTE) == 24);

struct KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE {
  KSATTRIBUTE AttributeHeader;
  GUID SignalProcessingMode;
};
static_assert(sizeof(KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE) == 40);

inline constexpr std::uint32_t KSATTRIBUTE_REQUIRED = 0x1;

// An in-memory list of pointers, unlike the flat KSMULTIPLE_ITEM form. It frees nothing, so the
// attributes must outlive it.
struct KSATTRIBUTE_LIST {
  std::uint32_t Count;
  const KSATTRIBUTE* const* Attributes;
};

// ---- properties ----------------------------------------------------------

struct alignas(8) KSIDENTIFIER {
  GUID Set;
  std::uint32_t Id;
  std::uint32_t Flags;
};
static_assert(sizeof(KSIDENTIFIER) == 24);
using KSPROPERTY = KSIDENTIFIER;

// Single bits that can be combined: get, set and basic support together are 0x203.
inline constexpr std::uint32_t KSPROPERTY_TYPE_GET = 0x1;
inline constexpr std::uint32_t KSPROPERTY_TYPE_SET = 0x2;
inline constexpr std::uint32_t KSPROPERTY_TYPE_BASICSUPPORT = 0x200;

struct alignas(8) KSPROPERTY_DESCRIPTION {
  std::uint32_t AccessFlags;
  std::uint32_t DescriptionSize;
  KSIDENTIFIER PropTypeSet;
  std::uint32_t MembersListCount;
  std::uint32_t Reserved;
};
static_assert(sizeof(KSPROPERTY_DESCRIPTION) == 40);

inline constexpr std::uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT = 14;
inline constexpr std::uint32_t KSPROPERTY_PIN_PROPOSEDATAFORMAT2 = 15;

// ---- pins and streams ----------------------------------------------------

enum KSSTATE : std::uint32_t { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 };

// Direction is seen from the filter that owns the pin: a capture pin delivering samples to a
// client is OUT.
enum KSPIN_DATAFLOW : std::uint32_t { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };

enum KSPIN_COMMUNICATION : std::uint32_t {
  KSPIN_COMMUNICATION_NONE = 0,
  KSPIN_COMMUNICATION_SINK = 1,
  KSPIN_COMMUNICATION_SOURCE = 2,
  KSPIN_COMMUNICATION_BOTH = 3,
  KSPIN_COMMUNICATION_BRIDGE = 4,
};

// Both are byte offsets, not frames: 480 frames of 16-bit stereo are 1920.
struct KSAUDIO_POSITION {
  std::uint64_t PlayOffset;
  std::uint64_t WriteOffset;
};

struct KSRTAUDIO_HWLATENCY {
  // In bytes, while the two delays below are in 100-ns units, where 1 ms is 10000.
  std::uint32_t FifoSize;
  std::uint32_t ChipsetDelay;
  std::uint32_t CodecDelay;
};

struct KSRTAUDIO_HWREGISTER {
  void* Register;
  std::uint32_t Width;
  std::uint64_t Numerator;
  std::uint64_t Denominator;
  std::uint32_t Accuracy;
};

// ---- identifiers ---------------------------------------------------------

inline constexpr GUID KSDATAFORMAT_TYPE_AUDIO{0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// Data1 is the wave format tag, 1 here and 3 for float, and the remaining fields are the same in
// both, so tag and subtype convert through Data1 alone.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM{0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT{0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
inline constexpr GUID KSDATAFORMAT_SUBTYPE_ANALOG{0x6DBA3190, 0x67BD, 0x11CF, {0xA0, 0xF7, 0x00, 0x20, 0xAF, 0xD1, 0x56, 0xE4}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_WAVEFORMATEX{0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
inline constexpr GUID KSDATAFORMAT_SPECIFIER_NONE{0x0F6417D6, 0xC318, 0x11D0, {0xA4, 0x3F, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// Goes in KSATTRIBUTE::Attribute; one of the mode GUIDs below then goes in SignalProcessingMode.
inline constexpr GUID KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE{0xE1F89EB5, 0x5F46, 0x419B, {0x96, 0x7B, 0xFF, 0x67, 0x70, 0xB9, 0x84, 0x01}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_DEFAULT{0xC18E2F7E, 0x933D, 0x4965, {0xB7, 0xD1, 0x1E, 0xEF, 0x22, 0x8D, 0x2A, 0xF3}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_RAW{0x9E90EA20, 0xB493, 0x4FD1, {0xA1, 0xA8, 0x7E, 0x13, 0x61, 0xA9, 0x56, 0xCF}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_SPEECH{0xFC1CFC9B, 0xB9D6, 0x4CFA, {0xB5, 0xE0, 0x4B, 0xB2, 0x16, 0x68, 0x78, 0xB2}};
inline constexpr GUID AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS{0x98951333, 0xB9CD, 0x48B1, {0xA0, 0xA3, 0xFF, 0x40, 0x68, 0x2D, 0x73, 0xF7}};

inline constexpr GUID KSPROPSETID_Pin{0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
inline constexpr GUID KSPROPSETID_Audio{0x45FFAAA0, 0x6E1B, 0x11D0, {0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};
inline constexpr GUID KSPROPTYPESETID_General{0x97E99BA0, 0xBDEA, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

inline constexpr GUID KSNODETYPE_MICROPHONE{0xDFF21BE1, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
inline constexpr GUID KSCATEGORY_AUDIO{0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

}  // namespace qm::vmic::port
