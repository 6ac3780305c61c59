/*
 * Converts between the two request styles and the engine's records. Legacy payloads are copied out
 * at fixed offsets; typed requests are read field by field, and for the soundboard are first
 * written into the same byte block, so Record serves both styles. Text goes through fixed fields
 * of 260 UTF-16 units. The path check and the call log are separate helpers for handlers.
 */
#include "HandlerRecords.h"

#include <sys/stat.h>

#include <cstring>

#include "common/Log.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "rudadazo.pb.h"

namespace engine {

namespace {

// The offsets and raw copies below hold only with these sizes.
static_assert(sizeof(float) == 4 && sizeof(char16_t) == 2);

// 520 bytes are 260 units: 259 of text and the terminator.
constexpr std::size_t kTextBytes = 520;
constexpr std::size_t kTextUnits = kTextBytes / 2;

// A text of the byte form into a field, always terminated.
template <std::size_t N>
void TextFromBytes(char16_t (&field)[N], const char* bytes) {
  static_assert(N == kTextUnits);
  std::memcpy(field, bytes, kTextBytes);
  // The payload may fill all 260 units, so the last one is overwritten to end the text.
  field[N - 1] = 0;
}

// Copies instead of casting the pointer, because a payload need not be aligned for T. The bytes
// are taken in the machine's own order.
template <class T>
T ValueAt(const char* bytes) {
  T v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// A UTF-8 request text into a field: empty leaves it zero, otherwise cut to
// 259 units.
template <std::size_t N>
void TextFromUtf8(char16_t (&field)[N], const std::string& text) {
  if (text.empty()) return;
  qm::platform::CopyToFixed(field, qm::platform::WideFromUtf8(text));
}

}  // namespace

AiVoiceRecord AiVoiceRecordFromPayload(std::string_view payload) {
  AiVoiceRecord r;
  r.volume = 60.0f;
  r.pitch = 0.0f;
  r.sample_rate = 40000;
  r.version = 1;
  r.model_type = 0;
  // All or nothing: 2,619 bytes give the defaults, 2,620 or more replace every field, and extra
  // bytes are ignored.
  if (payload.size() < kAiVoiceRecordBytes) return r;
  const char* p = payload.data();
  TextFromBytes(r.audition, p + 0);
  TextFromBytes(r.model, p + 520);
  TextFromBytes(r.model_qrtvc, p + 1040);
  TextFromBytes(r.model_b2, p + 1560);
  TextFromBytes(r.model_idx, p + 2080);
  // Five texts of 520 bytes end at 2600; five 4-byte values follow, the last at 2616, which ends
  // the record at 2620.
  r.volume = ValueAt<float>(p + 2600);
  r.pitch = ValueAt<float>(p + 2604);
  r.sample_rate = ValueAt<std::uint32_t>(p + 2608);
  r.version = ValueAt<std::uint32_t>(p + 2612);
  r.model_type = ValueAt<std::int32_t>(p + 2616);
  return r;
}

AiVoiceRecord AiVoiceRecordFromRequest(const rudadazo::AiVoiceRequest2& request) {
  AiVoiceRecord r;
  TextFromUtf8(r.audition, request.audition());
  TextFromUtf8(r.model, request.model());
  TextFromUtf8(r.model_qrtvc, request.model_qrtvc());
  TextFromUtf8(r.model_b2, request.model_b2());
  TextFromUtf8(r.model_idx, request.model_idx());
  // Numbers are taken as they come: the legacy defaults of 60 and 40000 do not apply here, so a
  // volume of 0 stays 0.
  r.volume = request.volume();
  r.pitch = request.pitch();
  r.sample_rate = request.samplerate();
  r.version = request.version();
  r.model_type = request.model_type();
  return r;
}

SoundBoardPlayBlock SoundBoardPlayBlock::FromPayload(std::string_view payload) {
  SoundBoardPlayBlock block;
  // Copied unchecked; Record ends the file text when it is read.
  if (payload.size() >= kBytes) std::memcpy(block.bytes_.data(), payload.data(), kBytes);
  return block;
}

SoundBoardPlayBlock SoundBoardPlayBlock::FromRequest(const rudadazo::SoundBoardPlayRequest2& request) {
  SoundBoardPlayBlock block;
  std::uint8_t* b = block.bytes_.data();
  // The value's own type sets how many bytes are written, hence the casts to fixed widths at the
  // calls.
  const auto put = [b](std::size_t offset, const auto& value) { std::memcpy(b + offset, &value, sizeof value); };
  const auto text = [b](std::size_t offset, const std::string& utf8) {
    // The block starts zeroed, so an empty text needs no write.
    if (utf8.empty()) return;
    char16_t field[kTextUnits];
    qm::platform::CopyToFixed(field, qm::platform::WideFromUtf8(utf8));
    std::memcpy(b + offset, field, kTextBytes);
  };
  put(kId, static_cast<std::uint64_t>(request.id()));
  text(kKey, request.key());
  text(kName, request.name());
  put(kVolume, request.volume());
  put(kReserved100, std::uint32_t{100});
  put(kDuration, static_cast<std::uint32_t>(request.duration_ms()));
  put(kRangeStart, std::uint32_t{0});
  // The range covers the whole duration: 5000 ms gives 0 to 5000.
  put(kRangeEnd, static_cast<std::uint32_t>(request.duration_ms()));
  text(kFile, request.file());
  b[kReservedOne] = 1;
  b[kLoop] = request.loop() ? 1 : 0;
  b[kStopOthers] = request.stop_others() ? 1 : 0;
  b[kMuteMic] = request.mute_micphone() ? 1 : 0;
  b[kIsCmu] = request.is_cmu() ? 1 : 0;
  return block;
}

// Key, name and duration are not part of the result; Text reads a text field by its offset.
SoundBoardPlayRecord SoundBoardPlayBlock::Record() const {
  const char* b = reinterpret_cast<const char*>(bytes_.data());
  SoundBoardPlayRecord r;
  r.id = ValueAt<std::uint64_t>(b + kId);
  TextFromBytes(r.file, b + kFile);
  r.volume = ValueAt<float>(b + kVolume);
  r.range_start = ValueAt<std::uint32_t>(b + kRangeStart);
  r.range_end = ValueAt<std::uint32_t>(b + kRangeEnd);
  // Any non-zero byte counts as true, so a legacy payload need not use 1.
  r.loop = b[kLoop] != 0;
  r.stop_others = b[kStopOthers] != 0;
  r.mute_mic = b[kMuteMic] != 0;
  r.is_cmu = b[kIsCmu] != 0;
  return r;
}

// The offset must leave 520 bytes in the block, so 2651 is the highest that fits.
std::u16string SoundBoardPlayBlock::Text(std::size_t offset) const {
  char16_t field[kTextUnits];
  std::memcpy(field, bytes_.data() + offset, kTextBytes);
  return std::u16string(qm::platform::FixedView(field));
}

EngineResultCode CheckOutputPath(std::u16string_view path, std::uint32_t line, const char* file) {
  // Without a zero unit, find gives npos and the whole path is kept.
  path = path.substr(0, path.find(u'\0'));
  if (path.empty()) return 0;
  bool ok = path.front() == u'/';
  if (ok) {
    const std::string utf8 = qm::platform::WideToUtf8(path);
    const std::size_t slash = utf8.find_last_of('/');
    // "/tmp/a.wav" gives "/tmp"; "/a.wav" has its slash at 0, where the cut would leave nothing,
    // so the root folder is used.
    const std::string folder = slash == 0 ? std::string(1, '/') : utf8.substr(0, slash);
    struct stat st {};
    // Only the folder is examined, so the file itself may or may not exist. stat follows links, so
    // a link to a folder passes.
    ok = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  if (ok) return 0;
  return ReportFailure(1, qm::platform::LastError(), line, EngineResultKind::INVALID_PARAMS, SourceTag(file));
}

EngineResultCode LogFailedCall(EngineResultCode code, std::uint32_t line, const char* file) {
  if (ResultLow(code) != 0) LogFailureLine('L', ResultLow(code), ResultOsError(code), line, SourceTag(file));
  return code;
}

}  // namespace engine
