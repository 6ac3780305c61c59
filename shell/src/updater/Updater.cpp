/*
 * Asks HTTPS endpoints for a newer version, fetches its package into memory, checks the signature
 * and hands the bytes to InstallPackage. Check gives a found update a rid and stores it in
 * pending_; Download and Install look it up by that rid, so the calls must come in that order.
 * mutex_ guards pending_ and next_rid_ and is held for short lookups and stores, not during
 * network or disk work. UpdaterFacilities wraps these calls as JSON operations, and RunPumping
 * moves their blocking work to a worker thread while the caller turns GLib's main context.
 */
#include "shell/updater/Updater.h"

#include <glib.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <limits>
#include <thread>
#include <utility>

#include "shell/updater/Minisign.h"
#include "shell/updater/Package.h"
#include "shell/commands/Decode.h"
#include "shell/http/Http.h"

namespace qm::shell::updater {
namespace {

using base::Json;

// Rewrites in place and moves on past the inserted text, so a replacement that contains the
// pattern is not scanned again. The pattern must not be empty, since find would then match at
// every position.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// major.minor.patch, a leading "v" and a pre-release or build suffix allowed.
std::optional<std::array<std::uint64_t, 3>> ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // The suffix is dropped, not compared: "v1.2.3-rc.1" gives 1, 2, 3, the same as "1.2.3".
  const auto suffix = text.find_first_of("-+");
  text = text.substr(0, suffix);
  std::array<std::uint64_t, 3> parts{};
  std::size_t index = 0;
  bool digit = false;
  for (char c : text) {
    if (c == '.') {
      if (!digit || ++index > 2) return std::nullopt;
      digit = false;
    } else if (c >= '0' && c <= '9') {
      const auto value = static_cast<std::uint64_t>(c - '0');
      // Tests for overflow before multiplying. With 1844674407370955161 read so far, a further 5
      // still fits in 64 bits, while a 6 is refused because (UINT64_MAX - 6) / 10 is
      // 1844674407370955160.
      if (parts[index] > (UINT64_MAX - value) / 10) return std::nullopt;
      parts[index] = parts[index] * 10 + value;
      digit = true;
    } else {
      return std::nullopt;
    }
  }
  // Refuses too few parts ("1.2" ends with index 1) and a trailing dot ("1.2." ends without a
  // digit).
  if (index != 2 || !digit) return std::nullopt;
  return parts;
}

// A missing key and a value that is not a text both come out as "", so callers test for empty
// instead of handling types.
std::string TextOf(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Shared by the check and the download. The timeout is the caller's and may be absent, while the
// connect timeout is 30 seconds in either case.
base::Result<std::shared_ptr<http::Client>> MakeClient(const UpdaterConfig& config,
                                                       std::optional<std::chrono::milliseconds> timeout) {
  http::ClientSettings settings;
  settings.timeout = timeout;
  settings.connect_timeout = std::chrono::milliseconds(30000);
  settings.ca_file = config.ca_file;
  settings.user_agent = "quillmere-desk/" + config.current_version;
  return http::Client::Build(std::move(settings));
}

}  // namespace

// Checks the shape of the configuration up front: one endpoint that is not a text rejects the
// whole list. ca_file is left unset, and the https rule is applied later, in CheckOne, to the
// filled address.
base::Result<UpdaterConfig> ConfigFromFacility(const Json& updater, std::string current_version,
                                               std::string install_dir) {
  if (!updater.is_object()) return base::Fail("The updater is not configured");
  UpdaterConfig config;
  const auto endpoints = updater.find("endpoints");
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty()) {
    return base::Fail("The updater has no endpoints");
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return base::Fail("The updater's endpoints must be texts");
    config.endpoints.push_back(e.get<std::string>());
  }
  config.pubkey = TextOf(updater, "pubkey");
  if (config.pubkey.empty()) return base::Fail("The updater has no public key");
  config.current_version = std::move(current_version);
  config.install_dir = std::move(install_dir);
  return config;
}

// Follows the kernel's link to the running program and takes its folder. The link follows a
// renamed tree, so after a swap the running process would get the ".old" path here; read it before
// installing.
std::string RunningInstallTree() {
  std::error_code error;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : exe.parent_path().string();
}

std::string FillEndpoint(std::string_view endpoint, std::string_view version) {
  std::string url(endpoint);
  for (const auto& [name, value] : {std::pair<std::string_view, std::string_view>{"target", kTarget},
                                    {"arch", kArch},
                                    {"current_version", version}}) {
    // Three spellings are replaced for each name: plain braces and braces percent-encoded in upper
    // or in lower case. A mix such as "%7B%7b" stays as it is.
    ReplaceAll(url, "{{" + std::string(name) + "}}", value);
    ReplaceAll(url, "%7B%7B" + std::string(name) + "%7D%7D", value);
    ReplaceAll(url, "%7b%7b" + std::string(name) + "%7d%7d", value);
  }
  return url;
}

Json UpdateJson(const UpdateInfo& update) {
  Json json = Json::object();
  json["rid"] = update.rid;
  json["version"] = base::JsonText(update.version);
  json["currentVersion"] = base::JsonText(update.current_version);
  // An absent date or body was stored as "", which the page gets as null.
  json["date"] = update.date.empty() ? Json(nullptr) : base::JsonText(update.date);
  json["body"] = update.body.empty() ? Json(nullptr) : base::JsonText(update.body);
  json["rawJson"] = update.raw;
  return json;
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {}

// An endpoint that fails in any way passes the turn to the next, and the last error is reported if
// none answers. "No update" counts as an answer: it ends the search and leaves an update found
// earlier in place.
base::Result<std::optional<UpdateInfo>> Updater::Check(std::chrono::milliseconds timeout) {
  std::string last_error = "The updater has no endpoints";
  for (const auto& endpoint : config_.endpoints) {
    auto found = CheckOne(FillEndpoint(endpoint, config_.current_version), timeout);
    if (!found) {
      last_error = found.error();
      continue;
    }
    if (found.value()) {
      std::lock_guard lock(mutex_);
      // The rid is set before the copy into pending_, so the stored update and the returned one
      // carry the same number.
      found.value()->rid = next_rid_++;
      pending_.clear();  // the page holds only the newest update
      pending_[found.value()->rid] = Pending{*found.value(), std::nullopt};
    }
    return found;
  }
  return base::Fail(last_error);
}

// Returns an error when the answer cannot be used, an empty optional when there is nothing newer,
// and otherwise an update whose rid Check still has to assign.
base::Result<std::optional<UpdateInfo>> Updater::CheckOne(const std::string& url, std::chrono::milliseconds timeout) {
  if (url.rfind("https://", 0) != 0) return base::Fail("The update endpoint is not https: " + url);
  auto client = MakeClient(config_, timeout);
  if (!client) return base::Fail(client.error());
  http::Request request = http::RequestForUrl(client.value(), http::Method::Get, url);
  request.SetHeader("Accept", "application/json");
  auto response = http::Fetch(request, 1024 * 1024);
  if (!response) return base::Fail("Update check failed: " + response.error());
  const int status = response.value().head.status;
  if (status == 204) return std::optional<UpdateInfo>();
  if (status != 200) return base::Fail("Update check failed: the server answered " + http::StatusText(status));
  // With exceptions turned off, malformed text parses to a discarded value, which is not an object
  // and so falls into the same error as a wrong type.
  Json json = Json::parse(response.value().body, nullptr, false);
  if (!json.is_object()) return base::Fail("Update check failed: the server's answer is not a JSON object");
  UpdateInfo info;
  info.version = TextOf(json, "version");
  info.current_version = config_.current_version;
  info.date = TextOf(json, "date");
  // "notes" is read only when there is no "body" key; a body that is not a text gives an empty
  // one.
  info.body = json.contains("body") ? TextOf(json, "body") : TextOf(json, "notes");
  const Json* source = &json;
  // Two answer shapes are accepted: url and signature at the top level, or under
  // platforms["linux-x86_64"]. The version, date and body come from the top level in both. A
  // platforms object without this entry is an error, not "no update".
  if (const auto platforms = json.find("platforms"); platforms != json.end() && platforms->is_object()) {
    const auto entry = platforms->find(std::string(kTarget) + "-" + std::string(kArch));
    if (entry == platforms->end() || !entry->is_object()) {
      return base::Fail("Update check failed: no package for " + std::string(kTarget) + "-" + std::string(kArch));
    }
    source = &*entry;
  }
  info.url = TextOf(*source, "url");
  info.signature = TextOf(*source, "signature");
  // The version and the package fields are checked before the comparison, so an incomplete answer
  // is an error even when it offers nothing newer.
  const auto remote = ParseVersion(info.version);
  if (!remote) return base::Fail("Update check failed: the version \"" + info.version + "\" is not a version");
  if (info.url.empty() || info.signature.empty()) {
    return base::Fail("Update check failed: the answer lacks the package's url or signature");
  }
  const auto current = ParseVersion(config_.current_version);
  // Arrays compare part by part as numbers, so 1.10.0 is above 1.9.0, and an equal version is no
  // update. If the running version does not parse, a valid remote version is offered whatever its
  // number.
  if (current && *remote <= *current) return std::optional<UpdateInfo>();
  // source may point into json, so url and signature have to be copied out before this move.
  info.raw = std::move(json);
  return std::optional<UpdateInfo>(std::move(info));
}

// Works on a copy of the update, so Check and Release can run during the transfer. The package is
// stored only after its signature matched; a failed repeat leaves an earlier verified package in
// place.
base::Status Updater::Download(std::uint32_t rid, const ProgressSink& progress,
                               std::optional<std::chrono::milliseconds> timeout) {
  UpdateInfo info;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(rid);
    if (it == pending_.end()) return base::Fail("No update with rid " + std::to_string(rid));
    info = it->second.info;
  }
  // The key is parsed before the request, so an unusable key fails without any traffic.
  const auto key = ParsePublicKey(config_.pubkey);
  if (!key) return base::Fail(key.error());
  auto client = MakeClient(config_, timeout);
  if (!client) return base::Fail(client.error());
  http::Request request = http::RequestForUrl(client.value(), http::Method::Get, info.url);
  request.SetHeader("Accept", "application/octet-stream");
  std::string package;
  int status = 0;
  http::Hooks hooks;
  hooks.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // The body of an error answer is not collected; the saved status produces the message after
    // Send returns.
    if (status != 200) return http::HeadAction::Stop;
    Json length = head.content_length ? Json(*head.content_length) : Json(nullptr);
    if (progress) progress(Json{{"event", "Started"}, {"data", {{"contentLength", length}}}});
    return http::HeadAction::Stream;
  };
  hooks.on_body = [&](const char* data, std::size_t size) {
    package.append(data, size);
    if (progress) progress(Json{{"event", "Progress"}, {"data", {{"chunkLength", size}}}});
    return true;
  };
  const http::Exchanged exchanged = http::Send(request, hooks);
  if (exchanged.error) return base::Fail("Update download failed: " + *exchanged.error);
  if (status != 200) return base::Fail("Update download failed: the server answered " + http::StatusText(status));
  if (exchanged.truncated) return base::Fail("Update download failed: the package ended early");
  // Finished means that all bytes arrived. The signature is checked after it, so the call can
  // still fail once the page has seen this event.
  if (progress) progress(Json{{"event", "Finished"}});
  if (auto verified = VerifySignature(key.value(), package, info.signature); !verified) {
    return base::Fail(verified.error());
  }
  std::lock_guard lock(mutex_);
  // Looked up again because the update may have been released or replaced while the lock was free;
  // the fetched package is then dropped.
  const auto it = pending_.find(rid);
  if (it == pending_.end()) return base::Fail("No update with rid " + std::to_string(rid));
  it->second.package = std::move(package);
  return base::Done{};
}

// Copies the package out under the lock and installs from the copy, so a Release meanwhile does
// not disturb it. The entry stays in pending_ afterwards.
base::Status Updater::Install(std::uint32_t rid) {
  std::string package;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(rid);
    if (it == pending_.end()) return base::Fail("No update with rid " + std::to_string(rid));
    if (!it->second.package) return base::Fail("The update has not been downloaded");
    package = *it->second.package;
  }
  return InstallPackage(package, config_.install_dir);
}

// An unknown rid is ignored. A download still running for this rid goes on and then fails at its
// second lookup.
void Updater::Release(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  pending_.erase(rid);
}

namespace {

// Runs `work` on a thread of its own; meanwhile the calling thread keeps
// GLib's default main context going (when it can own it).
base::Result<Json> RunPumping(std::function<base::Result<Json>()> work) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::packaged_task<base::Result<Json>()> task([work = std::move(work), done] {
    auto result = work();
    // The flag is set before the wakeup: the loop below may be blocked in an iteration, and must
    // find the flag true once it is woken.
    done->store(true);
    g_main_context_wakeup(nullptr);
    return result;
  });
  auto future = task.get_future();
  std::thread worker(std::move(task));
  GMainContext* context = g_main_context_default();
  // Fails when another thread owns the context. That thread then serves it, and this one merely
  // waits in steps of up to 20 ms.
  const bool owned = g_main_context_acquire(context);
  while (!done->load()) {
    if (owned) {
      g_main_context_iteration(context, TRUE);
    } else {
      future.wait_for(std::chrono::milliseconds(20));
    }
  }
  if (owned) g_main_context_release(context);
  // The flag is set from inside the task, slightly before its result is stored; joining waits for
  // the thread's real end, which must come before worker is destroyed.
  worker.join();
  return future.get();
}

std::optional<std::uint32_t> Rid(const Json& args) {
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  const auto value = args["rid"].get<std::uint64_t>();
  // Refused instead of cut down: 4294967297 would otherwise turn into rid 1 and name a different
  // update.
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

std::optional<std::chrono::milliseconds> Timeout(const Json& args) {
  if (!args.is_object() || !args.contains("timeout") || !args["timeout"].is_number()) return std::nullopt;
  const double ms = args["timeout"].get<double>();
  // Written as a negation so that NaN is turned away together with zero and negative numbers; the
  // caller then uses its own default.
  if (!(ms > 0)) return std::nullopt;
  // Longer times are waited as the longest a page timer can wait (2^31 - 1 ms).
  constexpr double kLongest = std::numeric_limits<std::int32_t>::max();
  // The limit is applied before the cast, because converting a double such as 1e300 to a 64-bit
  // integer is undefined.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, kLongest)));
}

}  // namespace

std::map<std::string, FacilityExecutor, std::less<>> UpdaterFacilities(std::shared_ptr<Updater> updater,
                                                                       std::shared_ptr<services::Page> page) {
  // Turns the channel marker in the arguments into a ProgressSink. A missing or malformed marker
  // is an error, but without a page or a matching channel the messages are dropped and the
  // download still runs.
  auto sink = [page](const Json& args) -> base::Result<ProgressSink> {
    const auto marker = args.is_object() && args.contains("channel") ? commands::ParseChannelMarker(args["channel"])
                                                                      : std::nullopt;
    if (!marker) return base::Fail("updater.download needs a channel");
    auto channel = page ? page->Channel(*marker) : nullptr;
    return ProgressSink([channel](const Json& message) {
      if (channel) channel->Send(message);
    });
  };
  // Common body of both download operations. The rid and the channel are checked on the calling
  // thread, before a worker starts; progress is then sent from the worker.
  auto download = [updater, sink](const Json& args, bool install) -> base::Result<Json> {
    const auto rid = Rid(args);
    if (!rid) return base::Fail("The update's rid is missing");
    auto progress = sink(args);
    if (!progress) return base::Fail(progress.error());
    const auto timeout = Timeout(args);
    return RunPumping([updater, rid, progress = progress.value(), timeout, install]() -> base::Result<Json> {
      if (auto fetched = updater->Download(*rid, progress, timeout); !fetched) return base::Fail(fetched.error());
      if (install) {
        if (auto installed = updater->Install(*rid); !installed) return base::Fail(installed.error());
      }
      return Json(nullptr);
    });
  };
  std::map<std::string, FacilityExecutor, std::less<>> ops;
  ops["updater.check"] = [updater](const Json& args) {
    const auto timeout = Timeout(args).value_or(kDefaultCheckTimeout);
    return RunPumping([updater, timeout]() -> base::Result<Json> {
      auto found = updater->Check(timeout);
      if (!found) return base::Fail(found.error());
      // No update reaches the page as null, a failed check as an error.
      if (!found.value()) return Json(nullptr);
      return UpdateJson(*found.value());
    });
  };
  ops["updater.download"] = [download](const Json& args) { return download(args, false); };
  ops["updater.downloadAndInstall"] = [download](const Json& args) { return download(args, true); };
  ops["updater.install"] = [updater](const Json& args) -> base::Result<Json> {
    const auto rid = Rid(args);
    if (!rid) return base::Fail("The update's rid is missing");
    return RunPumping([updater, rid]() -> base::Result<Json> {
      if (auto installed = updater->Install(*rid); !installed) return base::Fail(installed.error());
      return Json(nullptr);
    });
  };
  return ops;
}

}  // namespace qm::shell::updater
