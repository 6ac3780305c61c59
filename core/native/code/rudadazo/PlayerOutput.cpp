/*
 * Opens an audio system for a player and points it at the speaker the user stored.
 * InitPlayerOutput tries the real output first and turns to silence only for output errors.
 * SelectStoredSpeaker loads the settings, walks the drivers comparing ids and sets one driver.
 */
#include "PlayerOutput.h"

#include "common/GlobalSettings.h"
#include "common/Log.h"

using qmaudio::Result;

namespace engine {

namespace {

EngineResultCode FmodFail(Result r, std::uint32_t line) {
  return ReportFailure(static_cast<std::uint32_t>(r), ::qm::platform::LastError(), line,
                       EngineResultKind::FMOD_FAILED, SourceTag(__FILE__));
}

// Only these four results lead to the silent fallback; InitPlayerOutput hands any other failure
// straight back, unlogged.
bool OutputUnavailable(Result r) {
  return r == Result::ErrOutputInit || r == Result::ErrOutputAllocated || r == Result::ErrOutputNoDrivers ||
         r == Result::ErrOutputDeviceLost;
}

}  // namespace

Result InitPlayerOutput(qmaudio::System* system, int channels, std::string_view tag) {
  Result r = system->init(channels, qmaudio::InitNormal, nullptr);
  if (r == Result::Ok || !OutputUnavailable(r)) return r;
  // Logged before setOutput, which overwrites r with its own result.
  LogFailureLine('L', static_cast<std::uint32_t>(r), ::qm::platform::LastError(), __LINE__, tag);
  LogMessageUtf8("[Output] %s; playing on no sound", qmaudio::resultString(r));
  r = system->setOutput(qmaudio::OutputType::NoSound);
  if (r != Result::Ok) return r;
  return system->init(channels, qmaudio::InitNormal, nullptr);
}

EngineResultCode SelectStoredSpeaker(qmaudio::System* system, const eu_ptr<ResourceTools>& tools) {
  if (!system) return ReportFailure(1, ::qm::platform::LastError(), __LINE__, EngineResultKind::FAIL,
                                    SourceTag(__FILE__));
  GlobalSettings settings(tools);
  settings.Load();
  const std::uint64_t speaker = settings.GetSpeaker();
  int count = 0;
  Result r = system->getNumDrivers(&count);
  if (r != Result::Ok) return FmodFail(r, __LINE__);
  EngineResultCode result = 0;
  // Stays 0 when no id matches. With three drivers and the match at index 2, the loop ends with
  // chosen = 2.
  int chosen = 0;
  for (int i = 0; i < count; ++i) {
    char name[260] = {};
    qmaudio::Guid guid{};
    r = system->getDriverInfo(i, name, sizeof(name), &guid, nullptr, nullptr, nullptr);
    // A failed query ends the search but not the function: driver 0 is still set, and the failure
    // is returned unless setDriver fails too and replaces it.
    if (r != Result::Ok) {
      result = FmodFail(r, __LINE__);
      break;
    }
    if (qm::platform::Crc64Guid(&guid) == speaker) {
      chosen = i;
      break;
    }
  }
  r = system->setDriver(chosen);
  if (r != Result::Ok) result = FmodFail(r, __LINE__);
  return result;
}

}  // namespace engine
