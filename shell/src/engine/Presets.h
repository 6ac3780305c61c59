// Voice presets: the resolver that turns a preset id into the engine's
// complete voice (RealtimeVoiceRequest2), the built-in table, the Original
// voice, the local preset listing and the realtime preset commands.
//
// The resolver reads the voice catalog (downloads/VoiceCatalog.h) afresh at
// every call and checks one marker file; it sends nothing. The realtime
// commands here send its request with SetVoice2; the file voice sends the
// same request with FileSetVoice2. Blocking file work: call it from a
// command task (or the blocking pool), never from the window thread.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rudadazo.pb.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/downloads/VoiceCatalog.h"
#include "shell/engine/Client.h"
#include "shell/paths/AppDirs.h"
#include "shell/services/Commands.h"

namespace qm::shell::engine::realtime {

struct BuiltinVoicePreset {
  std::string_view key;  // the preset id
  std::string_view display_name;
  std::string_view category;
  std::string_view marker_file;  // in <library>/presets
  float key5 = 0;                // parameters 5 and 6 of the RoVee entry
  float key6 = 0;
};

inline constexpr std::array<BuiltinVoicePreset, 7> kBuiltinVoicePresets = {{
    {"young-female", "Young Female Voice", "Human", "YoungFemale.dat", 1.0f, 0.65f},
    {"female-student", "Female Student", "Human", "FemaleStudent.dat", 0.9166667f, 0.65000004f},
    {"gentle-lady", "Gentle Lady Voice", "Human", "GentleLady.dat", 0.8333333f, 0.85f},
    {"girl-speech", "Girl Speech", "Human", "GirlSpeech.dat", 1.0f, 0.75f},
    {"lolita", "Lolita Voice", "Human", "Lolita.dat", 1.0f, 0.95f},
    {"middle-aged-lady", "Middle-Aged Lady", "Human", "MiddleAgedLady.dat", 0.75f, 0.6f},
    {"minions", "Minions", "Character", "Minions.dat", 0.6666667f, 0.895f},
}};

// Effect types and plug-in files (relative to the engine's library folder).
inline constexpr std::uint32_t kRoVeeVst = 901;
inline constexpr std::uint32_t kEqualiserVst = 919;
inline constexpr std::string_view kRoVeeFile = "vst/RoVee.dll";
inline constexpr std::string_view kMutatorFile = "vst/mutatorevo.dll";
inline constexpr std::string_view kEqualiserFile = "vst/geq31v.dll";
// RoVee key 1 of every fixed set: a tiny positive float, not 0.
inline constexpr float kRoVeeKey1 = std::bit_cast<float>(std::uint32_t{0x111E0E30});

// Setting types that are no effect entries; 602 carries the scene volume.
inline constexpr std::uint32_t kSkippedSetting601 = 601;
inline constexpr std::uint32_t kSceneVolumeSetting = 602;
inline constexpr std::uint32_t kSkippedSetting999 = 999;
// Text parameters (kind 3): the plug-in file, the preset reference (type
// 901 only) and a refused key.
inline constexpr std::uint32_t kFileKey = 902;
inline constexpr std::uint32_t kPresetKey = 904;
inline constexpr std::uint32_t kRefusedKey = 905;
inline constexpr std::int32_t kTextKind = 3;

inline constexpr float kDefaultVoiceVolume = 50.0f;  // a catalog row without volume
inline constexpr float kDefaultSceneVolume = 60.0f;  // without a type-602 volume
inline constexpr float kFixedVoiceVolume = 60.0f;    // built-in and Original voices

inline constexpr std::string_view kOriginalId = "original";

// One effect parameter: the value field of its kind is the one used (a
// boolean is int_value 0 or 1).
struct PresetParam {
  std::uint32_t key = 0;
  rudadazo::RealtimeValueKind2 kind = rudadazo::REALTIME_VALUE_KIND2_FLOAT;
  rudadazo::RealtimeValueWithin2 within = rudadazo::REALTIME_VALUE_WITHIN2_INNER;
  std::int32_t int_value = 0;
  float float_value = 0;

  static PresetParam Float(std::uint32_t key, float value,
                           rudadazo::RealtimeValueWithin2 within = rudadazo::REALTIME_VALUE_WITHIN2_INNER);
  static PresetParam Int(std::uint32_t key, std::int32_t value, rudadazo::RealtimeValueWithin2 within);
  static PresetParam Bool(std::uint32_t key, bool value, rudadazo::RealtimeValueWithin2 within);
};

// The fixed sets: RoVee keys 0-7; equaliser keys 1, 4, ... 28 at 0.5;
// mutator keys 0, 2, 3 at 0.5 (COMMON).
std::vector<PresetParam> RoVeeSet();
std::vector<PresetParam> EqualiserSet();
std::vector<PresetParam> MutatorSet();

// One effect entry, its values in ascending key order (a stable sort).
rudadazo::RealtimeVst2 MakeVst(std::uint32_t type, std::string_view file, std::string_view presets,
                               std::vector<PresetParam> params);
rudadazo::RealtimeVoiceRequest2 MakeVoiceRequest(std::string_view name, std::string_view display_name,
                                                 std::string_view category, std::string_view icon_md5, float volume,
                                                 float scene_volume, std::vector<rudadazo::RealtimeVst2> vsts);

// The compiled-in Original voice (mutator and equaliser); touches no file.
rudadazo::RealtimeVoiceRequest2 OriginalVoicePreset();
// A built-in row's voice (RoVee with the row's keys 5 and 6, equaliser).
rudadazo::RealtimeVoiceRequest2 BuiltinVoiceRequest(const BuiltinVoicePreset& row);

// One catalog row's voice. Errors: "Unsupported preset reference on VST
// <type> key <key>: <value>", "Unsupported plug-in file on VST <type> key
// <key>: <value>" (a file the library-path rule refuses), "Invalid float
// value for VST <type> key <key>: <value> (<reason>)" (also for a
// non-finite value), "Invalid integer value ..." the same way.
base::Result<rudadazo::RealtimeVoiceRequest2> ResolveCatalogRow(const downloads::LegacyVoiceRow& row);

// The preset id: a catalog row by slug, a built-in key by its display
// name's compact form in the catalog, "original", a built-in row with its
// marker file. Errors: a row's error, "Unknown local voice preset: <id>",
// "Local voice preset file is missing: <marker path>". A catalog that does
// not load is passed over in silence.
base::Result<rudadazo::RealtimeVoiceRequest2> ResolveVoicePreset(std::string_view id);
base::Result<rudadazo::RealtimeVoiceRequest2> ResolveVoicePreset(
    std::string_view id, const paths::AppDirs& dirs,
    const base::Result<std::vector<downloads::LegacyVoiceRow>>& catalog);

// ---------------------------------------------------------------- listing

struct LocalVoicePreset {
  std::string id;
  std::string name;
  std::string category;
  std::string status;  // "local" or "missing"
  std::string source;
  bool operator==(const LocalVoicePreset&) const = default;
};

// The keyword category of a legacy icon's name.
std::string_view KeywordCategory(std::string_view name);

// The catalog's rows when it loads; else the Original voice, the built-in
// rows and the legacy icons of <library>/icon/voices. Never fails.
std::vector<LocalVoicePreset> ScanLocalVoicePresets();
std::vector<LocalVoicePreset> ScanLocalVoicePresets(
    const paths::AppDirs& dirs, const base::Result<std::vector<downloads::LegacyVoiceRow>>& catalog);
// [{"id", "name", "category", "status", "source"}, ...].
base::Json LocalVoicePresetsJson(const std::vector<LocalVoicePreset>& presets);

// --------------------------------------------------------------- commands

// The preset the id resolves to, sent with SetVoice2; resolution comes first
// and its error is answered unchanged, without connecting.
base::Result<EngineResult> SetVoice(std::string_view preset_id);
// The Original voice with SetVoice2 (connects first).
base::Result<EngineResult> SetOriginalVoice();

inline constexpr std::string_view kFemaleVoiceId = "young-female-voice";

// Binds set_local_voice_preset, set_female_voice, set_original_voice and
// list_local_voice_presets (the scan on the blocking pool); false when one
// is missing.
bool BindPresetCommands(services::CommandTable& table);

}  // namespace qm::shell::engine::realtime
