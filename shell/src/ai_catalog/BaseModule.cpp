/*
 * Makes sure the AI base module is unpacked in its folder, downloading it when its probe file is
 * missing. DownloadAiBaseModule checks for the probe, has BaseModuleItem describe the download,
 * runs the task and checks the probe again, all under one process-wide lock. BaseModuleItem
 * settles URL, hash and size separately, preferring environment variables, then the record in the
 * cache folder, then built-in values. Failures, and successes that were not cache hits, are
 * reported as usage events.
 */
#include "shell/ai_catalog/BaseModule.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include "platform/Paths.h"
#include "shell/ai_catalog/Folders.h"
#include "shell/ai_catalog/Refresh.h"
#include "shell/base/Clock.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/downloads/Task.h"
#include "shell/logging/Log.h"
#include "shell/paths/Lookup.h"

#ifndef QM_AI_BASE_MODULE_HOST
#error "QM_AI_BASE_MODULE_HOST is set by the build"
#endif
#ifndef QM_AI_BASE_MODULE_MD5
#error "QM_AI_BASE_MODULE_MD5 is set by the build"
#endif

namespace qm::shell::ai_catalog {
namespace {

using base::Json;

constexpr const char* kSizeVariable = "QUILLMERE_AI_BASE_MODULE_SIZE";

// The text in double quotes with quotes, backslashes and control
// characters escaped.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct BaseModuleRecord {
  std::string url;
  std::optional<std::string> backup_url, md5;
  std::uint64_t size = 0;
};

// Every failure, from a missing folder to broken JSON or an absent url, gives no record, and the
// caller falls back to built-in values. Only url is required.
std::optional<BaseModuleRecord> ReadRecord(const std::optional<std::string>& cache_dir) {
  if (!cache_dir) return std::nullopt;
  auto bytes = base::ReadFileBytes(platform::JoinPath(*cache_dir, kBaseModuleFile));
  if (!bytes) return std::nullopt;
  // With exceptions switched off, malformed text yields a discarded value instead of a throw.
  const Json value = Json::parse(bytes.value(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto url = paths::JsonStringField(value, "url");
  if (!url) return std::nullopt;
  BaseModuleRecord record{*url, paths::JsonStringField(value, "backup_url"), paths::JsonStringField(value, "md5"), 0};
  auto size = value.find("size");
  // A negative, fractional or text size is ignored and leaves 0; the rest of the record still
  // counts.
  if (size != value.end() && size->is_number_unsigned()) record.size = size->get<std::uint64_t>();
  return record;
}

std::mutex& BaseModuleLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string BuiltinBaseModuleMd5() {
  std::string md5 = QM_AI_BASE_MODULE_MD5;
  for (char& c : md5) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return md5;
}

std::string DefaultBaseModuleUrl() {
  // The URL carries the hash in lower case, while BuiltinBaseModuleMd5 returns it in upper case.
  return std::string("https://") + QM_AI_BASE_MODULE_HOST + "/ai/base-module/" + base::AsciiLower(QM_AI_BASE_MODULE_MD5) +
         "/ai_onnx_v2.zip";
}

base::Status CheckBaseModuleFiles(const std::string& module_dir) {
  const std::string probe = platform::JoinPath(module_dir, kBaseModuleProbe);
  struct stat st {};
  // stat follows links, so a link to a regular file passes. Only the presence of the probe is
  // tested, not its content.
  if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return base::Done{};
  return base::Fail(std::string("AI base module unpacked without ") + kBaseModuleProbe + ": " + base::ToValidUtf8(probe));
}

// Surrounding space and one leading plus are accepted, so " +42 " gives 42; a lone "+" or "-1" is
// an invalid digit.
base::Result<std::uint64_t> ParseSizeText(std::string_view text) {
  std::string_view digits = base::TrimSpace(text);
  if (digits.empty()) return base::Fail("cannot parse integer from empty string");
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return base::Fail("invalid digit found in string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return base::Fail("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit would exceed 18446744073709551615. At
    // 1844674407370955161 a next digit 5 still fits and 6 does not. Overflow is only noted here,
    // so a later non-digit is still the error reported; the wrapped value is never returned.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return base::Fail("number too large to fit in target type");
  return value;
}

base::Result<downloads::DownloadItem> BaseModuleItem(const std::optional<std::string>& cache_dir,
                                                     const std::string& module_dir) {
  const auto record = ReadRecord(cache_dir);
  downloads::DownloadItem item;
  item.id = kBaseModuleId;
  // Trailing slashes are stripped first: "/m/ai/" must give "/m/ai.zip", not "/m/ai/.zip" inside
  // the module folder.
  std::string target = module_dir;
  while (target.size() > 1 && target.back() == '/') target.pop_back();
  item.target = target + ".zip";
  item.unpack = true;

  std::string primary = DefaultBaseModuleUrl();
  if (auto env = UrlFromEnv("QUILLMERE_AI_BASE_MODULE_URL")) {
    primary = *env;
  } else if (record) {
    primary = record->url;
  }
  // Chosen independently of the primary, so a primary from the environment can be paired with the
  // record's backup.
  std::optional<std::string> backup = UrlFromEnv("QUILLMERE_AI_BASE_MODULE_BACKUP_URL");
  if (!backup && record) backup = record->backup_url;
  item.sources = {primary};
  // A backup equal to the primary would only list the same URL twice.
  if (backup && *backup != primary) item.sources.push_back(*backup);

  if (auto md5 = base::EnvText("QUILLMERE_AI_BASE_MODULE_MD5")) {
    const std::string_view trimmed = base::TrimSpace(*md5);
    // A variable that is set but blank leaves the hash unset; it does not fall back to the record
    // or the built-in value.
    if (!trimmed.empty()) item.md5 = std::string(trimmed);
  } else if (record) {
    // Copied even when the record has no hash, because the built-in hash belongs to the built-in
    // archive and not to the one the record names.
    item.md5 = record->md5;
  } else {
    item.md5 = BuiltinBaseModuleMd5();
  }

  if (auto size = base::EnvText(kSizeVariable)) {
    auto parsed = ParseSizeText(*size);
    if (!parsed) {
      return base::Fail(std::string("Invalid ") + kSizeVariable + " value " + Quoted(*size) + ": " + parsed.error());
    }
    item.size = parsed.value();
  } else {
    // A record without a usable size gives 0 here, not the built-in size.
    item.size = record ? record->size : kBuiltinBaseModuleSize;
  }
  return item;
}

base::Result<Json> DownloadAiBaseModule(services::AppHandle& app, services::UsageRecorder& usage) {
  // Taken before the lock, so the reported duration includes time spent waiting for another
  // caller's download.
  const base::Instant start = base::GetClock().Now();
  const auto cache_dir = AiCacheDir();
  // A placeholder, since a Result must hold something; each branch below replaces it.
  base::Result<downloads::DownloadResult> result = base::Fail("");
  {
    // Held until the task has finished, so a second caller does not unpack into the same folder at
    // the same time but waits and then finds the probe.
    std::lock_guard<std::mutex> hold(BaseModuleLock());
    const std::string module_dir = ResolvedAiModuleDir();
    if (CheckBaseModuleFiles(module_dir)) {
      const std::string probe = platform::JoinPath(module_dir, kBaseModuleProbe);
      struct stat st {};
      // If the file disappears between the check and this call, the size is given as 0.
      const std::uint64_t bytes = ::stat(probe.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      result = downloads::DownloadResult{kBaseModuleId, "ready", base::ToValidUtf8(probe), bytes, "", true};
    } else if (auto item = BaseModuleItem(cache_dir, module_dir); !item) {
      result = base::Fail(item.error());
    } else {
      result = downloads::RunDownloadTask(std::move(item.value()), app);
      if (result) {
        // The task can succeed with an archive that lacks the probe; that is turned into a failure
        // here.
        if (auto checked = CheckBaseModuleFiles(module_dir); !checked) result = base::Fail(checked.error());
      }
    }
  }
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(base::GetClock().Now() - start);
  Json properties = Json::object();
  if (!result) {
    const std::string& error = result.error();
    logging::Log(logging::Level::Warn, logging::kShellTarget, "AI base module download failed: {}", error);
    // A prefix test on the message text: rewording the "Download cancelled" error would make
    // cancellations count as errors.
    properties["result"] = error.rfind("Download cancelled", 0) == 0 ? "cancelled" : "error";
    properties["error"] = error;
    properties["duration_ms"] = static_cast<std::uint64_t>(elapsed.count());
    usage.TrackEvent("ai_base_module_download", properties);
    return base::Fail(error);
  }
  // A module that was already there is no download, so it sends no event.
  if (!result.value().cache_hit) {
    properties["result"] = "success";
    properties["bytes"] = result.value().bytes;
    properties["duration_ms"] = static_cast<std::uint64_t>(elapsed.count());
    usage.TrackEvent("ai_base_module_download", properties);
  }
  return downloads::DownloadResultJson(result.value());
}

}  // namespace qm::shell::ai_catalog
