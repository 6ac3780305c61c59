// The records the AI, soundboard and file handlers build from their requests:
// the AI voice record and the soundboard play block in their byte forms, and
// the check of a path the engine is asked to write.
//
// Control code (RPC threads): allocates and, for the path check, asks the
// file system.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "RealtimeChanger.h"
#include "SoundBoardPlayer.h"
#include "common/EngineResult.h"

namespace rudadazo {
class AiVoiceRequest2;
class SoundBoardPlayRequest2;
}  // namespace rudadazo

namespace engine {

// Byte form of the AI voice record: five 520-byte texts (audition, model,
// model_qrtvc, model_b2, model_idx), then volume f32, pitch f32, sample rate
// u32, version u32, model type i32.
inline constexpr std::size_t kAiVoiceRecordBytes = 2620;

// The legacy form: the defaults (texts empty, volume 60, pitch 0, 40000 Hz,
// version 1, model type 0), replaced as a whole when the payload holds at
// least the record. Every text ends within its field.
AiVoiceRecord AiVoiceRecordFromPayload(std::string_view payload);
// The typed form: every field from the request, texts cut to 259 units.
AiVoiceRecord AiVoiceRecordFromRequest(const rudadazo::AiVoiceRequest2& request);

// The soundboard play block: the 3,171-byte record the legacy request
// carries and the typed request is built into.
class SoundBoardPlayBlock {
 public:
  static constexpr std::size_t kBytes = 3171;
  static constexpr std::size_t kId = 0;
  static constexpr std::size_t kKey = 12;
  static constexpr std::size_t kName = 532;
  static constexpr std::size_t kVolume = 2092;
  static constexpr std::size_t kReserved100 = 2096;
  static constexpr std::size_t kDuration = 2100;
  static constexpr std::size_t kRangeStart = 2112;
  static constexpr std::size_t kRangeEnd = 2116;
  static constexpr std::size_t kFile = 2124;
  static constexpr std::size_t kReservedOne = 3165;
  static constexpr std::size_t kLoop = 3166;
  static constexpr std::size_t kStopOthers = 3167;
  static constexpr std::size_t kMuteMic = 3168;
  static constexpr std::size_t kIsCmu = 3170;

  // All zero (id 0, no file).
  SoundBoardPlayBlock() = default;
  // The legacy payload's first kBytes bytes; a shorter payload leaves the
  // block zero.
  static SoundBoardPlayBlock FromPayload(std::string_view payload);
  // Texts cut to 259 units; the range is 0 .. duration_ms (0: whole file).
  static SoundBoardPlayBlock FromRequest(const rudadazo::SoundBoardPlayRequest2& request);

  // What the player reads; the file text ends within its field.
  SoundBoardPlayRecord Record() const;
  // A text field's units up to its first zero (at most 260).
  std::u16string Text(std::size_t offset) const;
  const std::array<std::uint8_t, kBytes>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kBytes> bytes_{};
};

// A file the engine is asked to write (export target, recording): 0 when the
// path is empty (the operation answers that itself) or absolute with an
// existing folder; else kind 0x02 (INVALID_PARAMS) at `line` of `file`,
// logged. The path counts up to its first zero unit.
EngineResultCode CheckOutputPath(std::u16string_view path, std::uint32_t line, const char* file);

// Logs a handler's failed call, "L(c=0x%X, e=%d, l=%d) %S", when the low 32
// bits of `code` are not 0; returns `code`.
EngineResultCode LogFailedCall(EngineResultCode code, std::uint32_t line, const char* file);

}  // namespace engine

#define QM_CHECK_OUTPUT_PATH(path) ::engine::CheckOutputPath((path), __LINE__, __FILE__)
