// The AI voice catalog: entries, the effective AI mode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/services/Records.h"

namespace qm::shell::services {

// The fields of a catalog entry the other subsystems read.
struct AiCatalogEntry {
  std::string name;        // the key of the model table
  std::string model_onnx;  // file name, the same in every model-type folder
  std::optional<std::string> model_onnx_url;   // type 2
  std::optional<std::string> model_qrtvc_url;  // type 3
  std::optional<std::string> model_b2_url;     // type 4
  std::optional<double> pitch, pitch_qrtvc, pitch_b2;
  std::optional<double> samplerate, version;
  std::optional<std::string> sound_url;
};

struct AiModeSettings {
  AiMode preference = AiMode::Auto;
  bool quality = false;  // the effective mode is quality
};

// What the resolution of one voice gives: the engine's AI voice request
// before its defaults. Paths as text.
struct AiVoiceSelection {
  std::string model;  // the type-2 file when it exists, else ""
  std::optional<std::string> model_qrtvc;
  std::optional<std::string> model_b2;
  std::optional<std::string> model_idx;  // <AI module folder>/default.index
  std::optional<std::string> audition;
  std::optional<float> volume;  // never set by the resolution
  std::optional<float> pitch;
  std::optional<std::uint32_t> samplerate;
  std::optional<std::uint32_t> version;
  std::int32_t model_type = 2;
};

class AiCatalog {
 public:
  virtual ~AiCatalog() = default;
  virtual AiModeSettings ModeSettings() = 0;
  virtual base::Result<AiCatalogEntry> FindVoice(std::string_view name) = 0;
  // Blocking: the voice's installed model files for the model type (given,
  // else chosen by the model table and the AI mode), or the sentence that
  // names what is missing.
  virtual base::Result<AiVoiceSelection> ResolveVoice(std::string_view name,
                                                      std::optional<std::int32_t> model_type) = 0;
  // Blocking on first use (the GPU scan runs once per process): the index of
  // the best discrete graphics adapter, none without one.
  virtual std::optional<std::uint32_t> BestGpuIndex() = 0;
};

}  // namespace qm::shell::services
