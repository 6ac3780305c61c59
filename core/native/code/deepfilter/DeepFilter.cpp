// The C interface: a model archive check, then our spectral suppressor.
#include "deepfilter/deep_filter.h"

#include <charconv>
#include <memory>
#include <string>

#include "ModelArchive.h"
#include "SpectralSuppressor.h"
#include "dsp/StreamFormat.h"

struct DFState {
  explicit DFState(size_t hop, float atten_lim) : suppressor(hop, atten_lim) {}
  qm::deepfilter::SpectralSuppressor suppressor;
};

namespace {

constexpr long kSampleRate = qm::dsp::kSampleRate;
constexpr long kFrameLength = qm::dsp::kNoiseFrames;

// The whole value must be one decimal number. For "48k", from_chars reads 48 and stops at the k,
// short of the end of the text, so the result is false although value was written. Callers may use
// value only after true.
bool Number(const std::map<std::string, std::string>& ini, const char* key, long& value) {
  auto it = ini.find(key);
  if (it == ini.end()) return false;
  const std::string& s = it->second;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

extern "C" DFState* df_create(const char* path, float atten_lim, const char* /*log_level*/) {
  if (!path) return nullptr;
  // A missing file, a damaged archive and a config over 64 KiB all come back as nothing and end in
  // a null state.
  auto config = qm::deepfilter::ReadArchiveMember(path, "config.ini", 64 * 1024);
  if (!config) return nullptr;
  auto df = qm::deepfilter::IniSection(*config, "df");
  long sr = 0, hop = 0, fft = 0;
  if (!Number(df, "sr", sr) || !Number(df, "hop_size", hop) || !Number(df, "fft_size", fft))
    return nullptr;
  // Our transform is fixed to the engine's frame contract.
  if (sr != kSampleRate || hop != kFrameLength || fft != 2 * hop) return nullptr;
  // No exception may cross the C interface. The suppressor's constructor allocates and throws
  // bad_alloc when a transform cannot be planned, so a failure there becomes null.
  try {
    return new DFState(size_t(hop), atten_lim);
  } catch (...) {
    return nullptr;
  }
}

extern "C" size_t df_get_frame_length(DFState* st) { return st ? st->suppressor.hop() : 0; }

extern "C" float df_process_frame(DFState* st, float* input, float* output) {
  return st->suppressor.Process(input, output);
}

extern "C" void df_free(DFState* st) { delete st; }
