/*
 * Keeps device ids and the soundboard volume in a JSON settings file. Load works out the path from
 * the resource table and must succeed before a setter can store anything. No values are cached:
 * each getter reads the file again under the named lock, and each setter goes through SetMember,
 * which loads the document, changes one member and saves the whole.
 */
#include "GlobalSettings.h"

#include "JsonFile.h"
#include "Log.h"
#include "platform/Error.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// An empty environment variable counts as unset.
std::string SettingsMutexName() {
  const char* v = std::getenv("QUILLMERE_DESK_SETTINGS_MUTEX");
  return (v && *v) ? std::string(v) : std::string("Global\\orvena_quillmere_desk_settings");
}

// A stored id as u64: integers unchanged (negative ones as two's complement),
// floating-point numbers truncated, anything else (and a float outside the
// 64-bit range) 0.
std::uint64_t IdFromJson(const nlohmann::json& v) {
  // Unsigned must be tested first: the library's is_number_integer is also true for unsigned
  // values, and those above the signed range would not fit the int64 read.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // The range is checked before the cast because converting an out-of-range double is undefined.
    // NaN fails both comparisons and ends as 0; -1.5 truncates to -1 and becomes the largest u64.
    if (d >= 0 && d < 18446744073709551616.0) return static_cast<std::uint64_t>(d);
    if (d < 0 && d >= -9223372036854775808.0) return static_cast<std::uint64_t>(static_cast<std::int64_t>(d));
  }
  return 0;
}

}  // namespace

GlobalSettings::GlobalSettings(eu_ptr<ResourceTools> tools)
    : tools_(std::move(tools)), mutex_(SettingsMutexName()) {}

EngineResultCode GlobalSettings::Load() {
  const std::string tag = SourceTag(__FILE__);
  if (!tools_.valid()) return ReportFailure(1, qm::platform::LastError(), 27, EngineResultKind::FAIL, tag);
  eu_ptr<TResource> table = tools_->Table();
  if (!table.valid()) return ReportFailure(1, qm::platform::LastError(), 29, EngineResultKind::FAIL, tag);
  const std::string dir = TResource::Utf8(table->ProgramDataDir);
  // No program-data folder must not become a file at the filesystem root.
  if (dir.empty()) return QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
  path_ = dir.back() == '/' ? dir + "settings.json" : dir + "/settings.json";
  return 0;
}

// A missing section or member yields kNoDevice, but a member that is present and not a number
// yields 0 through IdFromJson.
std::uint64_t GlobalSettings::GetDevice(const char* member) {
  LockGuard lock(mutex_);
  const nlohmann::json root = LoadJsonFile(path_);
  if (!root.is_object()) return kNoDevice;
  auto section = root.find("rudadazo");
  if (section == root.end() || !section->is_object()) return kNoDevice;
  auto value = section->find(member);
  if (value == section->end()) return kNoDevice;
  return IdFromJson(*value);
}

std::uint64_t GlobalSettings::GetSpeaker() { return GetDevice("speaker"); }
std::uint64_t GlobalSettings::GetMicphone() { return GetDevice("micphone"); }

float GlobalSettings::GetSoundBoardVolume() {
  LockGuard lock(mutex_);
  const nlohmann::json root = LoadJsonFile(path_);
  if (!root.is_object()) return kDefaultSoundBoardVolume;
  auto section = root.find("soundboard");
  if (section == root.end() || !section->is_object()) return kDefaultSoundBoardVolume;
  auto value = section->find("volume");
  if (value == section->end()) return kDefaultSoundBoardVolume;
  // A value of the wrong type means silence, unlike a missing one, which means the default.
  if (!value->is_number()) return 0.0f;
  const double v = value->get<double>();
  return static_cast<float>(v < 0 ? 0 : (v > 200 ? 200 : v));
}

bool GlobalSettings::SetSpeaker(std::uint64_t id) { return SetMember("rudadazo", "speaker", id); }
bool GlobalSettings::SetMicphone(std::uint64_t id) { return SetMember("rudadazo", "micphone", id); }
// Stored as given; the limit of 0 to 200 is applied on reading, where 250 comes back as 200.
bool GlobalSettings::SetSoundBoardVolume(float percent) {
  return SetMember("soundboard", "volume", static_cast<double>(percent));
}

// The lock spans load, change and save, so no other holder of it can write in between and have its
// change lost. Members other than the target are written back as loaded.
bool GlobalSettings::SetMember(const char* section, const char* member, const nlohmann::json& value) {
  LockGuard lock(mutex_);
  if (path_.empty()) {
    QM_LOG_FAILURE('B', 1);
    return false;
  }
  JsonLoadStatus status = JsonLoadStatus::Ok;
  nlohmann::json root = LoadJsonFile(path_, &status);
  switch (status) {
    case JsonLoadStatus::Ok:
    case JsonLoadStatus::NotFound:
    case JsonLoadStatus::Empty:
      break;
    case JsonLoadStatus::ParseError: {
      // Keep the unreadable file for the user instead of writing over it.
      const std::string aside = path_ + ".bad";
      // On POSIX, rename replaces an earlier .bad file, so only the latest one is kept.
      if (std::rename(path_.c_str(), aside.c_str()) != 0) {
        QM_LOG_FAILURE('B', 1);
        return false;
      }
      LogMessage(u"Unparsable settings file moved aside: %hs", aside.c_str());
      break;
    }
    default:
      // Exists but cannot be read: replacing it would lose its content.
      QM_LOG_FAILURE('B', 1);
      return false;
  }
  // Lets the first write start from an empty document.
  if (root.is_null()) root = nlohmann::json::object();
  if (!root.is_object()) {
    QM_LOG_FAILURE('B', 1);
    return false;
  }
  // operator[] inserts null for a missing section, which the next line turns into an object; an
  // existing section of another type is refused, not overwritten.
  nlohmann::json& target = root[section];
  if (target.is_null()) target = nlohmann::json::object();
  if (!target.is_object()) {
    QM_LOG_FAILURE('B', 1);
    return false;
  }
  target[member] = value;
  return SaveJsonFile(root, path_);
}
