/*
 * Works out whether the quality or the performance mode applies, from a stored preference and the
 * hardware snapshot. LoadAiModeSettings reads and parses the preference file, then ResolveAiMode
 * adds the recommendation, its reason and the effective mode, which AiModeSettingsJson turns into
 * a reply. The file is read again at each load, while the snapshot comes from the probe, which
 * keeps it.
 */
#include "shell/ai_catalog/Mode.h"

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/base/JsonReader.h"
#include "shell/paths/AppFolders.h"

namespace qm::shell::ai_catalog {

using services::AiMode;

base::Result<AiMode> ParseAiMode(std::string_view text) {
  if (text == "auto") return AiMode::Auto;
  if (text == "performance") return AiMode::Performance;
  if (text == "quality") return AiMode::Quality;
  return base::Fail("unknown variant `" + std::string(text) + "`, expected one of `auto`, `performance`, `quality`");
}

base::Result<AiMode> ParsePreferenceFile(std::string text) {
  base::JsonReadOptions options;
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  auto document = base::JsonDocument::Read(std::move(text), options);
  if (!document) return base::Fail(document.error());
  base::JsonView root(document.value());
  if (auto object = root.ExpectObject(); !object) return base::Fail(object.error());
  auto member = root.Required("preference");
  if (!member) return base::Fail(member.error());
  auto value = member.value().String();
  if (!value) return base::Fail(value.error());
  return ParseAiMode(value.value());
}

std::string_view AiModePreferenceText(AiMode preference) {
  switch (preference) {
    case AiMode::Auto: return "auto";
    case AiMode::Performance: return "performance";
    case AiMode::Quality: return "quality";
  }
  return "quality";
}

std::string PreferenceFileText(AiMode preference) {
  return "{\n  \"preference\": \"" + std::string(AiModePreferenceText(preference)) + "\"\n}";
}

// The checks run in order and the first that fails gives the reason, so a machine with no discrete
// GPU and 2 cores is told only about the GPU. Quality is recommended only when all three pass.
AiModeSettings ResolveAiMode(AiMode preference, const HardwareSnapshot& hardware) {
  AiModeSettings s;
  s.hardware = hardware;
  s.preference = preference;
  if (!hardware.best_gpu_index) {
    s.reason = "No discrete GPU detected";
  } else if (hardware.cpu_cores < 4) {
    s.reason = std::to_string(hardware.cpu_cores) + " CPU cores is below 4";
  } else if (hardware.memory_gb < 8) {
    s.reason = std::to_string(hardware.memory_gb) + " GB memory is below 8 GB";
  } else {
    const GpuAdapter* best = nullptr;
    for (const GpuAdapter& gpu : hardware.gpus) {
      // best_gpu_index holds an adapter's own index, which counts skipped cards, so it can't be
      // used as a position in gpus.
      if (gpu.index == *hardware.best_gpu_index) best = &gpu;
    }
    const std::uint64_t mb = best ? best->dedicated_memory_mb : 0;
    // Rounds to the nearest GiB: 8188 MB gives 8700 / 1024 = 8, where plain division would give 7.
    s.reason = (best ? best->name : std::string()) + " with " + std::to_string((mb + 512) / 1024) + " GB video memory";
    s.recommended_quality = true;
  }
  // Only auto follows the recommendation; an explicit quality preference holds even on hardware
  // that fails the checks.
  s.effective_quality = preference == AiMode::Auto ? s.recommended_quality : preference == AiMode::Quality;
  return s;
}

AiModeSettings LoadAiModeSettings(const std::optional<std::string>& config_dir, HardwareProbe& hardware) {
  // Stays in force when there is no folder, the file can't be read or its text is refused; the
  // parse error is dropped.
  AiMode preference = AiMode::Performance;
  if (config_dir) {
    if (auto text = base::ReadFileBytes(platform::JoinPath(*config_dir, kAiModeFile))) {
      if (auto parsed = ParsePreferenceFile(std::move(text.value()))) preference = parsed.value();
    }
  }
  return ResolveAiMode(preference, hardware.Snapshot());
}

bool AiModeQuality(HardwareProbe& hardware) {
  return LoadAiModeSettings(paths::AppConfigDir(), hardware).effective_quality;
}

base::Json AiModeSettingsJson(const AiModeSettings& s) {
  base::Json out = base::Json::object();
  out["preference"] = std::string(AiModePreferenceText(s.preference));
  out["effective"] = s.effective_quality ? "quality" : "performance";
  out["recommended"] = s.recommended_quality ? "quality" : "performance";
  out["reason"] = base::JsonText(s.reason);
  out["hardware"] = HardwareJson(s.hardware);
  return out;
}

}  // namespace qm::shell::ai_catalog
