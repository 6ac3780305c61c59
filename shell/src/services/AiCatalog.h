// The AI voice catalog: entries, the effective AI mode.
#pragma once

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

class AiCatalog {
 public:
  virtual ~AiCatalog() = default;
  virtual AiModeSettings ModeSettings() = 0;
  virtual base::Result<AiCatalogEntry> FindVoice(std::string_view name) = 0;
};

}  // namespace qm::shell::services
