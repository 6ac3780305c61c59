/*
 * Turns a voice id into the request the engine takes, and sends it. An id is matched against the
 * catalog's rows first, then against the compiled-in voices; a row's settings become effect
 * entries, while compiled-in voices are put together from fixed parameter sets. Both ways end in
 * MakeVst and MakeVoiceRequest, so value order and field filling are settled in one place. No
 * state is kept between calls, and a resolution error ends a command before the engine is called.
 * The number parsers at the top decide which catalog texts fail a voice and with what reason.
 */
#include "shell/engine/Presets.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>

#include "platform/Paths.h"
#include "shell/base/TaskPool.h"
#include "shell/commands/Table.h"
#include "shell/downloads/Listing.h"
#include "shell/engine/RequestRules.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::engine::realtime {
namespace {

using rudadazo::RealtimeValueWithin2;
constexpr auto kInner = rudadazo::REALTIME_VALUE_WITHIN2_INNER;
constexpr auto kCommon = rudadazo::REALTIME_VALUE_WITHIN2_COMMON;

// Number and boolean parameters with a higher key are passed over without an error: key 200 still
// reaches the request, 201 does not. ResolveSetting handles the file and preset texts before it
// applies this limit.
constexpr std::uint32_t kHighestPlainKey = 200;
// The kinds of a parameter text besides kTextKind.
constexpr std::int32_t kBoolKind = 0;
constexpr std::int32_t kIntKind = 1;
constexpr std::int32_t kFloatKind = 2;
constexpr std::string_view kBuiltinDisplayName = "MaleToFemale";
constexpr std::string_view kBuiltinCategory = "Human";
constexpr std::string_view kBuiltinIcon = "b335909fcd4f47e19d5a6a4fbb9a33c1";
constexpr std::string_view kOriginalName = "Original";
constexpr std::string_view kOriginalIcon = "5b4e10dd4e4de689db6fe845919983c2";

// A number parse: the value, or our short reason.
template <class T>
struct Parsed {
  // Empty on failure, and only then does reason hold text. The reasons are string literals, so the
  // view stays valid after the parser returns.
  std::optional<T> value;
  std::string_view reason;
};

// A signed 32-bit decimal: an optional sign, digits only.
Parsed<std::int32_t> ParseInt32(std::string_view text) {
  if (text.empty()) return {std::nullopt, "empty text"};
  // from_chars takes a leading minus but no plus, so the plus is cut off here.
  const bool plus = text[0] == '+';
  if (plus) text.remove_prefix(1);
  // Without the second sign test "+-5" would shrink to "-5" and pass as a number.
  if (text.empty() || (plus && (text[0] == '+' || text[0] == '-'))) return {std::nullopt, "invalid digit"};
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The range is tested before trailing text, so "3000000000x" reports "number too large" and not
  // "invalid digit".
  if (error == std::errc::result_out_of_range) {
    return {std::nullopt, text[0] == '-' ? "number too small" : "number too large"};
  }
  // A parse that stops early is refused as a whole: "12a" gives no value rather than 12.
  if (error != std::errc() || end != text.data() + text.size()) return {std::nullopt, "invalid digit"};
  return {value, {}};
}

// Whether a decimal literal (digits, an optional fraction and exponent, no
// sign) with a non-zero digit names a magnitude below 1: the power of ten of
// its first significant digit, with the exponent, lies below 0.
bool BelowOne(std::string_view literal) {
  // For 0.05 the zero after the point takes this to -1 and the 5 leaves it there, as 0.05 lies in
  // [0.01, 0.1). For 12.5 the two digits before the point make it 2.
  std::int64_t order = 0;  // |value| lies in [10^(order-1), 10^order) before the exponent
  bool significant = false;
  bool fraction = false;
  std::size_t i = 0;
  for (; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '.') {
      fraction = true;
    } else if (c < '0' || c > '9') {
      break;
    } else if (!significant && c == '0') {
      if (fraction) --order;
    } else {
      if (!fraction) ++order;
      significant = true;
    }
  }
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    constexpr std::int64_t kFar = std::int64_t{1} << 40;  // beyond any text's digit count
    // Reading stops once the exponent reaches kFar, so the 64-bit sum cannot overflow. The digits
    // left unread could not change the side of 1 on which the value lies.
    for (; i < literal.size() && literal[i] >= '0' && literal[i] <= '9' && exponent < kFar; ++i) {
      exponent = exponent * 10 + (literal[i] - '0');
    }
  }
  // 12.5e-2 has order 2 and exponent -2, which makes 0: the value is 0.125, below 1. 1e0 has order
  // 1 and is not below 1.
  return order + (negative ? -exponent : exponent) <= 0;
}

// A finite 32-bit float: an optional sign, digits with an optional fraction
// and exponent. A value beyond the float range is not finite; one below it
// is a zero of its sign.
Parsed<float> ParseFiniteFloat(std::string_view text) {
  if (text.empty()) return {std::nullopt, "empty text"};
  std::string_view digits = text;
  const bool plus = digits[0] == '+';
  if (plus) digits.remove_prefix(1);
  if (digits.empty() || (plus && (digits[0] == '+' || digits[0] == '-'))) return {std::nullopt, "no float literal"};
  const char* first = digits.data();
  const char* last = first + digits.size();
  float value = 0;
  auto [end, error] = std::from_chars(first, last, value);
  // from_chars reports overflow and underflow with the same error and leaves value untouched. A
  // second parse in a wider type tells them apart: 1e-60 becomes 0, 1e60 is refused.
  if (error == std::errc::result_out_of_range) {
    long double wide = 0;
    const auto [wide_end, wide_error] = std::from_chars(first, last, wide);
    if (wide_end != last) return {std::nullopt, "not a finite number"};
    // Beyond the wide range as well: the literal's digits tell which side.
    const bool tiny = wide_error == std::errc::result_out_of_range
                          ? BelowOne(digits[0] == '-' ? digits.substr(1) : digits)
                          : wide_error == std::errc() && std::fabs(wide) < 1;
    if (!tiny) return {std::nullopt, "not a finite number"};
    return {digits[0] == '-' ? -0.0f : 0.0f, {}};
  }
  if (error != std::errc() || end != last) return {std::nullopt, "no float literal"};
  // from_chars reads "inf" and "nan" without an error, so they have to be refused here.
  if (!std::isfinite(value)) return {std::nullopt, "not a finite number"};
  return {value, {}};
}

// An entry under construction: one parameter per key.
using ParamMap = std::map<std::uint32_t, PresetParam>;

// The last value for a key wins. A parameter listed after a preset reference therefore overrides
// the fixed set, while one listed before it is replaced wherever the set has the same key.
void Insert(ParamMap& params, const PresetParam& param) { params.insert_or_assign(param.key, param); }

std::vector<PresetParam> Values(const ParamMap& params) {
  std::vector<PresetParam> out;
  out.reserve(params.size());
  for (const auto& [key, param] : params) out.push_back(param);
  return out;
}

// Indexing by key works only because RoVeeSet returns keys 0 to 7 in order without gaps. A change
// to that set must keep position and key equal.
std::vector<PresetParam> RoVeeSetWith(float key5, float key6) {
  auto set = RoVeeSet();
  set[5].float_value = key5;
  set[6].float_value = key6;
  return set;
}

bool IsSkippedSetting(std::uint32_t type) {
  return type == kSkippedSetting601 || type == kSceneVolumeSetting || type == kSkippedSetting999;
}

// The first text of a scene volume setting whose remainder is a finite number wins; its key and
// kind are not looked at. Unreadable texts are passed over, so a bad scene volume falls back to
// the default and does not fail the row.
float SceneVolume(const downloads::LegacyVoiceRow& row) {
  for (const auto& setting : row.item_setting) {
    if (setting.type != kSceneVolumeSetting) continue;
    for (const auto& text : setting.values) {
      const auto parts = paths::ParseNumberList(text);
      if (!parts) continue;
      if (const auto volume = ParseFiniteFloat(parts->rest); volume.value) return *volume.value;
    }
  }
  return kDefaultSceneVolume;
}

// Builds one effect entry from a setting's texts, each split into key, kind and remaining value.
// Texts that do not split are ignored, but a bad number, a refused file or a refused reference
// fails the entry and, through ResolveCatalogRow, the whole voice. Parameters gather in a map so
// that a repeated key ends up in the entry once.
base::Result<rudadazo::RealtimeVst2> ResolveSetting(const downloads::LegacyVoiceSetting& setting) {
  const std::uint32_t type = setting.type;
  const RealtimeValueWithin2 within = type == kMutatorVst ? kCommon : kInner;
  std::string file;
  std::string presets;
  ParamMap params;
  for (const auto& text : setting.values) {
    const auto parts = paths::ParseNumberList(text);
    if (!parts) continue;
    const std::uint32_t key = parts->first;
    const std::int32_t kind = parts->second;
    const std::string& value = parts->rest;
    if (kind == kTextKind && (key == kPresetKey || key == kRefusedKey)) {
      // The refused key fails for each type; the preset key passes for the RoVee type alone, since
      // the set merged in below consists of RoVee parameters.
      if (key == kRefusedKey || type != kRoVeeVst) {
        return base::Fail(fmt::format("Unsupported preset reference on VST {} key {}: {}", type, key, value));
      }
      presets = value;
      for (const auto& param : RoVeeSet()) Insert(params, param);
      continue;
    }
    if (kind == kTextKind && key == kFileKey) {
      // The engine loads this file as a library: only a plain path below its
      // library folder goes.
      if (!paths::ResolveLibraryRelativePath(paths::AppDirs{}, value)) {
        return base::Fail(fmt::format("Unsupported plug-in file on VST {} key {}: {}", type, key, value));
      }
      // The entry gets the text as the catalog has it; the resolved path served only as a test.
      // With several file texts the last one stays, and with none the file is empty.
      file = value;
      continue;
    }
    if (key > kHighestPlainKey) continue;
    switch (kind) {
      case kFloatKind: {
        const auto parsed = ParseFiniteFloat(value);
        if (!parsed.value) {
          return base::Fail(
              fmt::format("Invalid float value for VST {} key {}: {} ({})", type, key, value, parsed.reason));
        }
        Insert(params, PresetParam::Float(key, *parsed.value, within));
        break;
      }
      case kIntKind: {
        const auto parsed = ParseInt32(value);
        if (!parsed.value) {
          return base::Fail(
              fmt::format("Invalid integer value for VST {} key {}: {} ({})", type, key, value, parsed.reason));
        }
        Insert(params, PresetParam::Int(key, *parsed.value, within));
        break;
      }
      // Unlike the two number kinds, a boolean never fails the entry: "2" is true, while "0" and
      // unreadable text such as "true" are false.
      case kBoolKind: {
        const auto parsed = ParseInt32(value);
        Insert(params, PresetParam::Bool(key, parsed.value && *parsed.value != 0, within));
        break;
      }
      // Unknown kinds are dropped in silence, as is a text parameter under a plain key.
      default:
        break;
    }
  }
  return MakeVst(type, file, presets, Values(params));
}

// Matches the key exactly and returns null when no row has it. The pointer leads into a constant
// table with static storage, so it stays valid.
const BuiltinVoicePreset* FindBuiltin(std::string_view id) {
  for (const auto& row : kBuiltinVoicePresets) {
    if (row.key == id) return &row;
  }
  return nullptr;
}

}  // namespace

PresetParam PresetParam::Float(std::uint32_t key, float value, RealtimeValueWithin2 within) {
  PresetParam p;
  p.key = key;
  p.kind = rudadazo::REALTIME_VALUE_KIND2_FLOAT;
  p.within = within;
  p.float_value = value;
  return p;
}

PresetParam PresetParam::Int(std::uint32_t key, std::int32_t value, RealtimeValueWithin2 within) {
  PresetParam p;
  p.key = key;
  p.kind = rudadazo::REALTIME_VALUE_KIND2_INT;
  p.within = within;
  p.int_value = value;
  return p;
}

PresetParam PresetParam::Bool(std::uint32_t key, bool value, RealtimeValueWithin2 within) {
  PresetParam p;
  p.key = key;
  p.kind = rudadazo::REALTIME_VALUE_KIND2_BOOL;
  p.within = within;
  p.int_value = value ? 1 : 0;
  return p;
}

std::vector<PresetParam> RoVeeSet() {
  const float values[8] = {0.5f, kRoVeeKey1, 0.0f, 0.0f, 1.0f, 0.5f, 0.5f, 0.0f};
  std::vector<PresetParam> set;
  // Keys are pushed in ascending order, which RoVeeSetWith relies on when it indexes the result.
  for (std::uint32_t key = 0; key < 8; ++key) set.push_back(PresetParam::Float(key, values[key], kInner));
  return set;
}

std::vector<PresetParam> EqualiserSet() {
  std::vector<PresetParam> set;
  for (std::uint32_t key = 1; key <= 28; key += 3) set.push_back(PresetParam::Float(key, 0.5f, kInner));
  return set;
}

std::vector<PresetParam> MutatorSet() {
  return {PresetParam::Float(0, 0.5f, kCommon), PresetParam::Float(2, 0.5f, kCommon),
          PresetParam::Float(3, 0.5f, kCommon)};
}

rudadazo::RealtimeVst2 MakeVst(std::uint32_t type, std::string_view file, std::string_view presets,
                               std::vector<PresetParam> params) {
  // Parameters with equal keys keep the order they were given in. Those from ResolveSetting arrive
  // sorted and without repeats, so this matters for other callers.
  std::stable_sort(params.begin(), params.end(),
                   [](const PresetParam& a, const PresetParam& b) { return a.key < b.key; });
  rudadazo::RealtimeVst2 vst;
  vst.set_type(type);
  vst.set_file(std::string(file));
  vst.set_presets(std::string(presets));
  for (const auto& param : params) {
    auto* value = vst.add_values();
    value->set_key(param.key);
    value->set_kind(param.kind);
    value->set_within(param.within);
    switch (param.kind) {
      case rudadazo::REALTIME_VALUE_KIND2_BOOL:
        value->set_bool_value(param.int_value != 0);
        break;
      case rudadazo::REALTIME_VALUE_KIND2_INT:
        value->set_int_value(param.int_value);
        break;
      default:
        value->set_float_value(param.float_value);
        break;
    }
  }
  return vst;
}

rudadazo::RealtimeVoiceRequest2 MakeVoiceRequest(std::string_view name, std::string_view display_name,
                                                 std::string_view category, std::string_view icon_md5, float volume,
                                                 float scene_volume, std::vector<rudadazo::RealtimeVst2> vsts) {
  rudadazo::RealtimeVoiceRequest2 request;
  request.set_name(std::string(name));
  request.set_display_name(std::string(display_name));
  request.set_category(std::string(category));
  request.set_icon_md5(std::string(icon_md5));
  request.set_volume(volume);
  request.set_scene_volume(scene_volume);
  // The effects keep the order of the vector, so callers decide the sequence the engine receives.
  for (auto& vst : vsts) *request.add_vsts() = std::move(vst);
  return request;
}

rudadazo::RealtimeVoiceRequest2 OriginalVoicePreset() {
  std::vector<rudadazo::RealtimeVst2> vsts;
  vsts.push_back(MakeVst(kMutatorVst, kMutatorFile, "", MutatorSet()));
  vsts.push_back(MakeVst(kEqualiserVst, kEqualiserFile, "", EqualiserSet()));
  return MakeVoiceRequest(kOriginalName, kOriginalName, kBuiltinCategory, kOriginalIcon, kFixedVoiceVolume,
                          kDefaultSceneVolume, std::move(vsts));
}

// Only the name and keys 5 and 6 come from the row. Display name, category and icon are the same
// constants for all built-in rows, and the row's own category is not read here.
rudadazo::RealtimeVoiceRequest2 BuiltinVoiceRequest(const BuiltinVoicePreset& row) {
  std::vector<rudadazo::RealtimeVst2> vsts;
  vsts.push_back(MakeVst(kRoVeeVst, kRoVeeFile, "", RoVeeSetWith(row.key5, row.key6)));
  vsts.push_back(MakeVst(kEqualiserVst, kEqualiserFile, "", EqualiserSet()));
  return MakeVoiceRequest(row.display_name, kBuiltinDisplayName, kBuiltinCategory, kBuiltinIcon, kFixedVoiceVolume,
                          kDefaultSceneVolume, std::move(vsts));
}

// Skipped types make no effect entry, though SceneVolume has already read the scene volume from
// among them. The first setting that fails ends the work, so a voice with some effects left out is
// never returned.
base::Result<rudadazo::RealtimeVoiceRequest2> ResolveCatalogRow(const downloads::LegacyVoiceRow& row) {
  const float scene_volume = SceneVolume(row);
  const float volume = row.volume.value_or(kDefaultVoiceVolume);
  std::vector<rudadazo::RealtimeVst2> vsts;
  for (const auto& setting : row.item_setting) {
    if (IsSkippedSetting(setting.type)) continue;
    auto vst = ResolveSetting(setting);
    if (!vst) return base::Fail(vst.error());
    vsts.push_back(std::move(vst.value()));
  }
  return MakeVoiceRequest(row.item_name, row.item_name, row.item_class, row.item_hash, volume, scene_volume,
                          std::move(vsts));
}

base::Result<rudadazo::RealtimeVoiceRequest2> ResolveVoicePreset(std::string_view id) {
  return ResolveVoicePreset(id, paths::ResolveAppDirs(), downloads::LoadVoiceCatalog());
}

base::Result<rudadazo::RealtimeVoiceRequest2> ResolveVoicePreset(
    std::string_view id, const paths::AppDirs& dirs,
    const base::Result<std::vector<downloads::LegacyVoiceRow>>& catalog) {
  // Looked up before the catalog because both the name match below and the last fallback need it.
  const BuiltinVoicePreset* builtin = FindBuiltin(id);
  if (catalog) {
    const auto& rows = catalog.value();
    for (const auto& row : rows) {
      // A matching row is final: if it fails to resolve, its error is returned and no built-in
      // voice takes its place.
      if (paths::SlugifyName(row.item_name) == id) return ResolveCatalogRow(row);
    }
    // A built-in key need not equal a row's slug, so the display name is compared as well, with
    // both sides put through CollectChars. The id "girl-speech", for instance, looks for a row
    // named like "Girl Speech".
    if (builtin) {
      const std::string compact = downloads::CollectChars(builtin->display_name);
      for (const auto& row : rows) {
        if (downloads::CollectChars(row.item_name) == compact) return ResolveCatalogRow(row);
      }
    }
  }
  // Comes after the catalog, so a row whose slug is "original" takes precedence over the
  // compiled-in voice.
  if (id == kOriginalId) return OriginalVoicePreset();
  if (!builtin) return base::Fail(fmt::format("Unknown local voice preset: {}", id));
  const std::string marker = platform::JoinPath(platform::JoinPath(dirs.library_dir, "presets"), builtin->marker_file);
  // Only the marker's presence counts; its content is not read here, as the parameters come from
  // the table.
  if (!paths::IsRegularFile(marker)) return base::Fail(fmt::format("Local voice preset file is missing: {}", marker));
  return BuiltinVoiceRequest(*builtin);
}

base::Result<EngineResult> SetVoice(std::string_view preset_id) {
  auto request = ResolveVoicePreset(preset_id);
  if (!request) return base::Fail(request.error());
  auto answer = CallEngine("SetVoice2", &rudadazo::fmod::Stub::SetVoice2, request.value());
  if (!answer) return base::Fail(answer.error());
  // The engine's reply code is handed on as data. A code that reports a refusal is not turned into
  // a failure here.
  return EngineResult{answer.value().endpoint, answer.value().reply.code()};
}

base::Result<EngineResult> SetOriginalVoice() {
  // A connection failure is answered before the request is built.
  auto connection = ConnectEngine();
  if (!connection) return base::Fail(connection.error());
  auto answer = CallEngine("SetVoice2", &rudadazo::fmod::Stub::SetVoice2, OriginalVoicePreset());
  if (!answer) return base::Fail(answer.error());
  return EngineResult{answer.value().endpoint, answer.value().reply.code()};
}

bool BindPresetCommands(services::CommandTable& table) {
  using commands::BindCommand;
  using services::CommandCall;
  // Shared by the three voice commands and captured by copy, so the handlers do not refer to this
  // function's locals after it returns.
  auto answer = [](base::Result<EngineResult> result) -> base::Result<base::Json> {
    if (!result) return base::Fail(result.error());
    return SerializeEngineResult(result.value());
  };
  bool bound = BindCommand(table, "set_local_voice_preset", [answer](const CommandCall& call) {
    return answer(SetVoice(call.args.Get<std::string>(0)));
  });
  // &= evaluates its right side even when bound is already false, so one failed binding does not
  // keep the later commands from being bound.
  bound &=
      BindCommand(table, "set_female_voice", [answer](const CommandCall&) { return answer(SetVoice(kFemaleVoiceId)); });
  bound &=
      BindCommand(table, "set_original_voice", [answer](const CommandCall&) { return answer(SetOriginalVoice()); });
  bound &= BindCommand(table, "list_local_voice_presets", [](const CommandCall&) -> base::Result<base::Json> {
    // get() makes the command wait for the pool's result, so the handler's own thread is held
    // until the scan ends.
    auto scan = base::BlockingPool().Spawn([] { return ScanLocalVoicePresets(); }).get();
    if (!scan) return base::Fail(scan.error());
    return LocalVoicePresetsJson(scan.value());
  });
  return bound;
}

}  // namespace qm::shell::engine::realtime
