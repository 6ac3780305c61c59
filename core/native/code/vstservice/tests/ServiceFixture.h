// What the service's tests share: a private folder for every folder the
// service uses (library with the test plug-ins under "vst/", program data,
// cache, materials, the log), set in the launch environment before a
// service is made; voice entries and voices; the plug-ins' instance counts.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/EuPtr.h"
#include "common/VoiceRecord.h"
#include "platform/Text.h"
#include "testkit/ScratchDir.h"

namespace servicetest {

class Folders {
 public:
  Folders() : scratch_("qm-vstservice") {
    namespace fs = std::filesystem;
    fs::create_directories(Library() + "/vst");
    for (const char* name : {"gain.dll", "polarity.dll", "delay.dll"})
      fs::copy_file(std::string(QM_CHAIN_FIXTURE_DIR) + "/" + name, Library() + "/vst/" + name);
    setenv("QUILLMERE_DESK_VST_LIBRARY_DIR", Library().c_str(), 1);
    setenv("QUILLMERE_DESK_VST_PROGRAM_DATA_DIR", scratch_.File("programdata").c_str(), 1);
    setenv("QUILLMERE_DESK_VST_CACHE_DIR", scratch_.File("cache").c_str(), 1);
    setenv("QUILLMERE_DESK_VST_MATERIALS_DIR", scratch_.File("materials").c_str(), 1);
    setenv("QUILLMERE_DESK_VST_LOG_DIR", scratch_.File("log").c_str(), 1);
    setenv("APPDATA", scratch_.File("roaming").c_str(), 1);
    unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  }
  std::string Library() const { return scratch_.File("library"); }
  const qm::testkit::ScratchDir& Scratch() const { return scratch_; }

 private:
  qm::testkit::ScratchDir scratch_;
};

// Instances the plug-in file has made so far in this process (0 when it was
// never loaded).
inline int Instances(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return 0;
  auto count = reinterpret_cast<int (*)()>(dlsym(h, "qm_chain_instances"));
  const int n = count ? count() : -1;
  dlclose(h);
  return n;
}

inline VCVST Entry(std::uint32_t type, const std::u16string& file = u"",
                   std::initializer_list<std::pair<std::uint32_t, float>> floats = {}) {
  VCVST e;
  e.type = type;
  qm::platform::CopyToFixed(e.file, file);
  for (const auto& [key, value] : floats) {
    VoiceParamValue v;
    v.kind = kVoiceValueFloat;
    v.key = key;
    v.SetFloat(value);
    e.params[key] = v;
  }
  return e;
}

inline eu_ptr<VoiceRecord> Voice(std::vector<VCVST> entries) {
  auto v = eu_make<VoiceRecord>();
  v->entries = std::move(entries);
  return v;
}

// Plug-in types of the test voices (any number above 37 names a file).
inline constexpr std::uint32_t kGain = 40;
inline constexpr std::uint32_t kPolarity = 41;
inline constexpr std::uint32_t kDelay = 42;
inline const std::u16string kGainFile = u"vst\\gain.dll";
inline const std::u16string kPolarityFile = u"vst\\polarity.dll";
inline const std::u16string kDelayFile = u"vst\\delay.dll";

}  // namespace servicetest
