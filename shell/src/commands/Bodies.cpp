/*
 * Builds the function that each shell command runs. Every factory returns a lambda that reads its
 * decoded arguments by position and answers with a JSON value or a failure text. Where a factory
 * takes a service, the lambda keeps only a reference to it, so the service must outlive the
 * returned body. Argument positions must match the order declared in the command's entry.
 */
#include "shell/commands/Bodies.h"

#include <filesystem>
#include <system_error>

#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Decode.h"
#include "shell/logging/LogFile.h"
#include "shell/logging/Throttle.h"

namespace qm::shell::commands::bodies {
namespace {

using base::Json;
using services::CommandCall;

constexpr std::size_t kPageMessageChars = 4000;
constexpr std::string_view kPageTarget = "webview";

bool IsControl(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029;
}

// The next scalar value of valid UTF-8 `text` at `i`, advancing `i`.
char32_t NextChar(std::string_view text, std::size_t& i) {
  // The lead byte alone gives the length, with no check of bounds or continuation bytes; this is
  // why the text must be valid already.
  const unsigned char lead = static_cast<unsigned char>(text[i]);
  const int length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  // The shifted mask drops the length bits of the lead byte: 0x7f >> 2 is 0x1f for two bytes. For
  // c3 a9, 0xc3 & 0x1f is 3, and (3 << 6) | 0x29 gives 0xe9.
  char32_t c = length == 1 ? lead : lead & (0x7f >> length);
  for (int k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  i += static_cast<std::size_t>(length);
  return c;
}

}  // namespace

std::string EscapeControls(std::string_view raw) {
  // The repair must come first, since NextChar relies on complete sequences.
  const std::string text = base::ToValidUtf8(raw);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t c = NextChar(text, i);
    if (!IsControl(c)) {
      // Copies the character's own bytes, so nothing has to be encoded again.
      out.append(text, start, i - start);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += UnicodeEscape(c);
    }
  }
  return out;
}

bool UpdaterConfigured(const std::optional<Json>& plugin_settings) {
  if (!plugin_settings || !plugin_settings->is_object()) return false;
  const auto entry = plugin_settings->find("updater");
  if (entry == plugin_settings->end()) return false;
  // Stays empty when the entry is not an object or the key is missing or not a string, so the one
  // blank test below refuses all of these.
  std::string pubkey;
  if (entry->is_object()) {
    const auto key = entry->find("pubkey");
    if (key != entry->end() && key->is_string()) pubkey = key->get<std::string>();
  }
  if (base::IsBlank(pubkey)) return false;
  if (!entry->is_object()) return false;
  const auto endpoints = entry->find("endpoints");
  if (endpoints == entry->end() || !endpoints->is_array() || endpoints->empty()) return false;
  // One unfit endpoint refuses the whole list. The prefix is compared with case, and a text
  // shorter than eight characters simply compares unequal.
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string()) return false;
    const std::string& url = endpoint.get_ref<const std::string&>();
    if (url.compare(0, 8, "https://") != 0) return false;
  }
  return true;
}

services::CommandBody Log() {
  return [](const CommandCall& call) -> base::Result<Json> {
    const std::string& level = call.args.Get<std::string>(0);
    const std::string& message = call.args.Get<std::string>(1);
    // Any level text other than "error" and "warn" is logged as information, not refused.
    const logging::Level chosen = level == "error"  ? logging::Level::Error
                                  : level == "warn" ? logging::Level::Warn
                                                    : logging::Level::Info;
    // Cut to the page's limit first, then escaped: the escaped text is both
    // the line and its throttle key, so a page cannot break a line.
    const std::string text = EscapeControls(base::TruncateChars(base::ToValidUtf8(message), kPageMessageChars));
    logging::WriteThrottled(chosen, kPageTarget, text, text);
    return Json(nullptr);
  };
}

services::CommandBody LogTelemetry(services::UsageRecorder& usage) {
  return [&usage](const CommandCall& call) -> base::Result<Json> {
    const auto params = call.args.Optional<Json>(1);
    // An omitted second argument is passed on as JSON null.
    usage.TrackEvent(call.args.Get<std::string>(0), params ? *params : Json(nullptr));
    return Json(nullptr);
  };
}

services::CommandBody OpenLogsFolder() {
  return [](const CommandCall& call) -> base::Result<Json> {
    auto dir = logging::ResolveLogDir();
    if (!dir) return base::Fail(dir.error());
    std::error_code error;
    // An existing directory is no error here. The check that follows catches a path that is there
    // but is something else; a lookup that fails also makes is_directory return false and ends as
    // the same not_a_directory error.
    std::filesystem::create_directories(dir.value(), error);
    if (!error && !std::filesystem::is_directory(dir.value(), error)) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) return base::Fail("Cannot create " + dir.value() + ": " + error.message());
    const base::Status opened = call.app.OpenPath(dir.value());
    if (!opened) return base::Fail("Cannot open " + dir.value() + ": " + opened.error());
    return Json(nullptr);
  };
}

services::CommandBody GetTelemetryEnabled(services::TelemetryStore& telemetry) {
  return [&telemetry](const CommandCall&) -> base::Result<Json> {
    if (!telemetry.Initialised()) return Json(false);
    const base::Result<bool> enabled = telemetry.ReadEnabled();
    // A failed read answers false, just as an uninitialised store does; the page gets no error.
    return Json(enabled.ok() && enabled.value());
  };
}

services::CommandBody UpdatesConfigured() {
  return [](const CommandCall& call) -> base::Result<Json> { return Json(UpdaterConfigured(call.app.PluginSettings())); };
}

services::CommandBody StartEventStream(EventStream& events) {
  return [&events](const CommandCall& call) -> base::Result<Json> {
    // A call while the reader already runs is no failure: EventStream::Start then posts nothing
    // and returns {false, true}.
    auto started = events.Start(call.app);
    if (!started) return base::Fail(started.error());
    return services::ToJson(started.value());
  };
}

services::CommandBody CancelDownload(services::Downloads& downloads) {
  return [&downloads](const CommandCall& call) -> base::Result<Json> {
    const std::string& id = call.args.Get<std::string>(0);
    // The id goes back beside the outcome, so the page can match the answer to its request.
    return services::ToJson(services::DownloadCancelResult{id, downloads.CancelDownload(id)});
  };
}

services::CommandBody CancelAiDownloads(services::Downloads& downloads) {
  return [&downloads](const CommandCall&) -> base::Result<Json> {
    // Created as an array so that an empty result is written as [] and not as null.
    Json list = Json::array();
    for (const auto& result : downloads.CancelAiDownloads()) list.push_back(services::ToJson(result));
    return list;
  };
}

services::CommandBody ListDownloadManifests(services::Downloads& downloads) {
  return [&downloads](const CommandCall&) -> base::Result<Json> {
    // The job's panic arrives as the future's error text, unprefixed.
    auto job = base::BlockingPool().Spawn([&downloads] { return downloads.ListManifests(); });
    // Waits for the job, so the thread running this command is held until the listing ends; the
    // reference captured by the job stays valid meanwhile.
    auto listed = job.get();
    if (!listed) return base::Fail(listed.error());
    Json list = Json::array();
    for (const auto& entry : listed.value()) list.push_back(services::ToJson(entry));
    return list;
  };
}

}  // namespace qm::shell::commands::bodies
