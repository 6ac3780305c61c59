/*
 * Turns command values into what the engine expects and sends the mode and parameter requests.
 * Failures come in two kinds: a call that gets no reply becomes an error, while a reply with a
 * non-zero code is still a result whose code the caller must read. The Json variants wrap the
 * plain calls and keep that split.
 */
#include "shell/engine/RequestRules.h"

#include <cmath>
#include <limits>
#include <string>

namespace qm::shell::engine {

base::Result<std::uint64_t> ParseSoundId(std::string_view text) {
  auto fail = [text](std::string_view reason) {
    return base::Fail("Invalid soundboard id " + std::string(text) + ": " + std::string(reason));
  };
  if (text.empty()) return fail("cannot parse integer from empty string");
  std::string_view digits = text;
  // Just one sign is dropped: "++5" fails on its second plus, and a lone "+" is caught by the next
  // check.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. With value 1844674407370955161 a next digit
    // 5 passes and gives exactly 2^64-1, while a 6 lowers the bound to 1844674407370955160 and
    // fails.
    if (value > (kMax - digit) / 10) return fail("number too large to fit in target type");
    value = value * 10 + digit;
  }
  return value;
}

float EngineVolume(float volume) {
  if (std::isnan(volume)) return volume;
  if (volume <= 0.0f) return 0.0f;  // also -0.0
  if (volume > 100.0f) return 100.0f;
  return volume;
}

std::uint32_t NoiseReductionLevel(bool enabled) { return enabled ? 2 : 4; }

base::Result<EngineReply<rudadazo::CommandReply2>> SetMode(std::int32_t mode) {
  rudadazo::ModeRequest2 request;
  request.set_mode(mode);
  return CallEngine("SetMode2", &rudadazo::fmod::Stub::SetMode2, request);
}

base::Result<base::Json> SetModeResult(std::int32_t mode) {
  auto answer = SetMode(mode);
  if (!answer) return base::Fail(answer.error());
  return SerializeEngineResult({answer.value().endpoint, answer.value().reply.code()});
}

base::Result<EngineReply<rudadazo::CommandReply2>> AdjustParamValue(std::uint32_t vst, std::uint32_t key,
                                                                    float value) {
  rudadazo::AdjustParamRequest2 request;
  request.set_vst(vst);
  request.set_key(key);
  request.set_value(value);
  return CallEngine("AdjustParamValue2", &rudadazo::fmod::Stub::AdjustParamValue2, request);
}

base::Result<base::Json> SendTimbre(float t) {
  auto first = AdjustParamValue(kMutatorVst, 2, t);
  if (!first) return base::Fail(first.error());
  // A refused first call ends the pair here, so key 3 keeps its earlier value.
  if (first.value().reply.code() != 0) {
    return SerializeEngineResult({first.value().endpoint, first.value().reply.code()});
  }
  // For t = 0.25 the engine gets 0.25 under key 2 and 0.75 under key 3.
  const float rest = 1.0f - t;
  auto second = AdjustParamValue(kMutatorVst, 3, rest);
  if (!second) return base::Fail(second.error());
  return SerializeEngineResult({second.value().endpoint, second.value().reply.code()});
}

}  // namespace qm::shell::engine
