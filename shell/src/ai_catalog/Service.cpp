/*
 * Turns a voice name into installed model files and playback values, and answers the mode and
 * adapter questions from the hardware probe. ResolveVoice gathers the cache folder, the mode, the
 * catalog record and the model table, then hands them to ResolveAiVoice, which first demands the
 * files of one model type and only then fills the selection. The class keeps no catalog data of
 * its own between calls, and a failed lookup or check comes back as a sentence in the result.
 */
#include "shell/ai_catalog/Service.h"

#include "platform/Paths.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/ai_catalog/Mode.h"
#include "shell/base/Utf8.h"
#include "shell/paths/AppFolders.h"

namespace qm::shell::ai_catalog {

base::Result<services::AiVoiceSelection> ResolveAiVoice(const std::optional<std::string>& cache_dir,
                                                        const AiCatalogVoice& voice, const AiVoicesOrder& order,
                                                        std::optional<std::int32_t> model_type) {
  // The targets are indexed by type minus two: 0 is VVC, 1 is QRTVC and 2 is B2.
  const auto targets = paths::AiVoiceDirs(voice.model_file, AiInstallDir());
  const std::int32_t type = model_type ? *model_type : ChooseModelType(order, voice);
  switch (type) {
    case 4:
      if (!paths::AiModelSetComplete(targets[2])) {
        return base::Fail("AI voice " + voice.name + " B2 model group is incomplete: " + base::ToValidUtf8(targets[2]) +
                          " + .json/.a/.b/.c/.d/.e");
      }
      break;
    case 3:
      if (!paths::AiModelFilesPresent(targets[1])) {
        return base::Fail("AI voice " + voice.name + " QRTVC model group is incomplete: " +
                          base::ToValidUtf8(targets[1]) + " + .json");
      }
      break;
    case 2:
      if (!paths::IsRegularFile(targets[0])) {
        return base::Fail("AI voice " + voice.name + " VVC model is not downloaded yet: " + base::ToValidUtf8(targets[0]));
      }
      break;
    default:
      return base::Fail("Unsupported AI model type " + std::to_string(type) +
                        "; expected 2 (VVC), 3 (QRTVC), or 4 (B2)");
  }
  services::AiVoiceSelection s;
  // Only the chosen type was checked as a group. The paths of the other types are added whenever
  // their main file exists, without a look at its companion files.
  if (paths::IsRegularFile(targets[0])) s.model = base::ToValidUtf8(targets[0]);
  if (paths::IsRegularFile(targets[1])) s.model_qrtvc = base::ToValidUtf8(targets[1]);
  if (paths::IsRegularFile(targets[2])) s.model_b2 = base::ToValidUtf8(targets[2]);
  s.model_idx = base::ToValidUtf8(platform::JoinPath(ResolvedAiModuleDir(), "default.index"));
  if (cache_dir && voice.sound_url) {
    auto sample = AuditionCachePath(*cache_dir, *voice.sound_url);
    if (sample && paths::IsRegularFile(*sample)) s.audition = base::ToValidUtf8(*sample);
  }
  // A type's own pitch wins over the plain one: with pitch 2 and pitch_qrtvc -3, type 3 gets -3,
  // while type 4 without pitch_b2 falls back to 2. With neither, the field stays unset.
  std::optional<double> pitch = type == 3 ? voice.pitch_qrtvc : type == 4 ? voice.pitch_b2 : std::nullopt;
  if (!pitch) pitch = voice.pitch;
  if (pitch) s.pitch = static_cast<float>(*pitch);
  // The cast keeps the low 32 bits, so 4294967297 becomes 1.
  if (voice.samplerate) s.samplerate = static_cast<std::uint32_t>(*voice.samplerate);
  if (voice.version) s.version = static_cast<std::uint32_t>(*voice.version);
  s.model_type = type;
  return s;
}

services::AiModeSettings ShellAiCatalog::ModeSettings() {
  const AiModeSettings settings = LoadAiModeSettings(paths::AppConfigDir(), hardware_);
  return services::AiModeSettings{settings.preference, settings.effective_quality};
}

base::Result<services::AiCatalogEntry> ShellAiCatalog::FindVoice(std::string_view name) {
  auto voice = FindCatalogVoice(AiCacheDir(), name);
  if (!voice) return base::Fail(voice.error());
  return ToEntry(voice.value());
}

base::Result<services::AiVoiceSelection> ShellAiCatalog::ResolveVoice(std::string_view name,
                                                                      std::optional<std::int32_t> model_type) {
  const auto cache_dir = AiCacheDir();
  const bool quality = AiModeQuality(hardware_);
  auto voice = FindCatalogVoice(cache_dir, name);
  if (!voice) return base::Fail(voice.error());
  return ResolveAiVoice(cache_dir, voice.value(), LoadVoicesOrder(cache_dir, quality), model_type);
}

std::optional<std::uint32_t> ShellAiCatalog::BestGpuIndex() { return hardware_.Snapshot().best_gpu_index; }

}  // namespace qm::shell::ai_catalog
