// The bridge from the engine's side for the end-to-end test and the
// benchmark: the real proxy library (which starts the real service from its
// x86/ folder) and the service processes it runs.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/BufferSetter.h"
#include "common/VoiceRecord.h"
#include "interfaces/VstProxy.h"
#include "platform/DynamicLibrary.h"
#include "platform/Process.h"

namespace servicetest {

// A new proxy from the library at `path` (loaded once per process); null
// when it cannot be loaded.
inline IVstProxy* NewBridgeProxy(const std::string& path) {
  static qm::platform::DynamicLibrary library;
  if (!library.IsLoaded() && !library.Load(path)) return nullptr;
  auto factory = library.Function<CreateVstProxyFn>(kCreateVstProxyName);
  return factory ? factory() : nullptr;
}

// The running service processes below this one (not zombies).
inline std::vector<pid_t> ServicePids() {
  std::vector<pid_t> pids;
  for (pid_t pid : qm::platform::DescendantsOf(getpid())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    const char state = close == std::string::npos || close + 2 >= text.size() ? 'Z' : text[close + 2];
    if (name == "OrveVstSvc" && state != 'Z' && state != 'X') pids.push_back(pid);
  }
  return pids;
}

inline std::vector<char> VoiceBytesOf(const VoiceRecord& v) {
  eu_buffer_setter b;
  if (!SerializeVoice(v, b)) return {};
  return std::vector<char>(reinterpret_cast<const char*>(b.data()), reinterpret_cast<const char*>(b.data()) + b.length());
}

}  // namespace servicetest
