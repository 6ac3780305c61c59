/*
 * Fetches the AI catalog over HTTP and splits it into cache files: voices, voice order, featured
 * rows, built-in lists and base module. RefreshCatalog sends the cached ETag along; a 304 keeps
 * the files, a 2xx reply goes through ParseAiCatalog, and either way the summary is built from the
 * catalog file on disk. The ETag is removed before the first write and stored after the last, so a
 * refresh that breaks off between them leaves none and the next one asks for the full catalog. A
 * process-wide lock runs refreshes one at a time.
 */
#include "shell/ai_catalog/Refresh.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/Paths.h"
#include "shell/ai_catalog/Lists.h"
#include "shell/base/Env.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"
#include "shell/http/Http.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppDirs.h"
#include "shell/paths/Lookup.h"

namespace qm::shell::ai_catalog {
namespace {

using base::JsonValue;
using logging::Level;
using platform::JoinPath;

// With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default handler
// would throw.
std::string Dump(const JsonValue& value) { return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace); }

base::Status CacheBytes(const std::string& path, std::string_view bytes) {
  if (auto written = base::ReplaceFile(path, bytes); !written) {
    return base::Fail("Failed to cache " + base::ToValidUtf8(path) + ": " + written.error());
  }
  return base::Done{};
}

void Warn(std::string message) {
  logging::Log(Level::Warn, kLogTarget, "[ai_catalog] {}", message);
}

// A copy of one voice entry as the cache keeps it.
JsonValue NormalisedVoice(const JsonValue& entry) {
  if (!entry.is_object()) return entry;
  JsonValue out = entry;
  if (!paths::JsonStringField(out, "name")) {
    if (auto key = paths::JsonStringField(out, "sound_key")) out["name"] = *key;
  }
  auto model = out.find("model_onnx");
  if (model != out.end() && model->is_string()) {
    const std::string trimmed(base::TrimSpace(model->get_ref<const std::string&>()));
    // A slash marks a path or URL, which is cut to its file name, or dropped when it yields none.
    // Trimming serves this test only: a value with no slash is kept as it came, spaces included.
    if (!trimmed.empty() && trimmed.find('/') != std::string::npos) {
      if (auto name = paths::UrlFileName(trimmed)) {
        *model = *name;
      } else {
        out.erase(model);
      }
    }
  }
  return out;
}

// Members whose value is a non-empty string.
JsonValue StringMembers(const JsonValue& object) {
  JsonValue out = JsonValue::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    // One value of another type would make ParseBuiltinList refuse the whole cached file, so such
    // members are left out here: {"a":"u","b":7,"c":""} gives {"a":"u"}.
    if (it->is_string() && !it->get_ref<const std::string&>().empty()) out[it.key()] = *it;
  }
  return out;
}

std::optional<std::string> CachedEtag(const std::string& cache_dir) {
  // Without the catalog file a 304 would leave nothing to build the summary from, so the tag is
  // withheld and the request goes out unconditional.
  if (!paths::IsRegularFile(JoinPath(cache_dir, kCatalogCacheFile))) return std::nullopt;
  auto text = base::ReadFileText(JoinPath(cache_dir, kEtagFile));
  if (!text) return std::nullopt;
  std::string_view tag = base::TrimSpace(text.value());
  if (tag.empty()) return std::nullopt;
  return std::string(tag);
}

bool ValidHeaderValue(std::string_view value) {
  // unsigned char matters: where char is signed, bytes from 0x80 up would be negative and fail the
  // control-character test. Tab is the one control character let through; a line break would end
  // the header early.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::mutex& RefreshLock() {
  // Never deleted, so a refresh still running while statics are destroyed at exit finds a live
  // mutex.
  static auto* lock = new std::mutex();
  return *lock;
}

}  // namespace

std::optional<std::string> UrlFromEnv(const char* name) {
  auto value = base::EnvText(name);
  if (!value) return std::nullopt;
  std::string_view trimmed = base::TrimSpace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string CatalogEndpoint() { return UrlFromEnv("QUILLMERE_AI_OPERATING_URL").value_or(QM_AI_CATALOG_ENDPOINT); }

base::Status WriteJsonCache(const std::string& path, const JsonValue& value) { return CacheBytes(path, Dump(value)); }

// Writes the cache files as well as checking the reply. A reply with no voices array fails before
// any file is touched. Trouble with the model table, or featured rows that are missing, empty or
// malformed, only logs a warning and the refresh goes on; any other failed write is returned.
base::Status ParseAiCatalog(const std::string& cache_dir, const base::JsonDocument& reply,
                            const std::optional<std::string>& etag) {
  const JsonValue& root = reply.root();
  auto voices = root.is_object() ? root.find("voices") : root.end();
  if (!root.is_object() || voices == root.end() || !voices->is_array()) {
    return base::Fail("AI catalog response has no voices array");
  }
  JsonValue normalised = JsonValue::array();
  for (const JsonValue& entry : *voices) normalised.push_back(NormalisedVoice(entry));

  std::error_code ec;
  std::filesystem::create_directories(cache_dir, ec);
  if (ec) return base::Fail("Failed to create AI cache dir " + base::ToValidUtf8(cache_dir) + ": " + base::OsErrorText(ec.value()));
  const std::string etag_path = JoinPath(cache_dir, kEtagFile);
  ::unlink(etag_path.c_str());

  if (auto table = root.find("model_table"); table != root.end()) {
    auto order = table->is_object() ? table->find("VoicesOrder") : table->end();
    if (!table->is_object() || order == table->end()) {
      Warn("model_table has no VoicesOrder; model table not refreshed");
    } else {
      JsonValue wrapper = JsonValue::object();
      wrapper["VoicesOrder"] = *order;
      if (auto written = WriteJsonCache(JoinPath(cache_dir, kVoicesOrderFile), wrapper); !written) Warn(written.error());
    }
  }

  base::JsonView view(reply);
  auto rows_member = view.Member("featured_rows");
  if (rows_member && !rows_member.value()) {
    Warn("catalog has no featured rows; keeping the cached ones");
  } else {
    base::Result<std::vector<services::FeaturedRow>> rows =
        rows_member ? ReadFeaturedRows(*rows_member.value()) : base::Fail(rows_member.error());
    if (!rows) {
      Warn("featured rows not refreshed: " + rows.error());
    } else if (rows.value().empty()) {
      Warn("catalog has no featured rows; keeping the cached ones");
    } else {
      const std::string text = base::CompactJson(services::ToJson(rows.value()));
      if (auto written = CacheBytes(JoinPath(cache_dir, kFeaturedRowsFile), text); !written) return written;
    }
  }

  for (const auto& [member, file] : {std::pair{"builtin_icons", kBuiltinIconsFile}, std::pair{"builtin_sounds", kBuiltinSoundsFile}}) {
    auto list = root.find(member);
    // A missing or non-object list keeps the cached file; an empty object replaces it with {}.
    if (list == root.end() || !list->is_object()) continue;
    if (auto written = WriteJsonCache(JoinPath(cache_dir, file), StringMembers(*list)); !written) return written;
  }

  if (auto module = root.find("base_module"); module != root.end() && paths::JsonStringField(*module, "url")) {
    if (auto written = WriteJsonCache(JoinPath(cache_dir, kBaseModuleFile), *module); !written) return written;
  }

  JsonValue catalog = JsonValue::object();
  catalog["voices"] = std::move(normalised);
  if (auto written = WriteJsonCache(JoinPath(cache_dir, kCatalogCacheFile), catalog); !written) return written;

  // A reply without an ETag stores none, so the next refresh is unconditional.
  if (etag) {
    if (auto written = base::ReplaceFile(etag_path, *etag); !written) {
      return base::Fail("Failed to cache AI catalog ETag " + base::ToValidUtf8(etag_path) + ": " + written.error());
    }
  }
  return base::Done{};
}

base::Result<AiCatalogSummary> RefreshCatalog(const std::string& cache_dir, std::optional<std::uint64_t> limit,
                                              bool quality, const RefreshTimeouts& timeouts) {
  // Held across the request and the writes, so another refresh in this process can't change the
  // cached files between reading the tag and handling the reply.
  std::lock_guard<std::mutex> serial(RefreshLock());
  std::string url = CatalogEndpoint();
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/catalog";
  const std::optional<std::string> tag = CachedEtag(cache_dir);

  http::ClientSettings settings;
  settings.connect_timeout = timeouts.connect;
  settings.timeout = timeouts.total;
  auto client = http::Client::Build(settings);
  if (!client) return base::Fail("Failed to build AI catalog HTTP client: " + client.error());
  const std::string failed = "AI catalog request failed for " + url + ": ";
  http::Request request = http::RequestForUrl(client.value(), http::Method::Get, url);
  if (tag) {
    if (!ValidHeaderValue(*tag)) return base::Fail(failed + "builder error: invalid header value for If-None-Match");
    request.SetHeader("If-None-Match", *tag);
  }

  http::ResponseHead head;
  std::string body;
  http::Hooks hooks;
  hooks.on_head = [&](const http::ResponseHead& h) {
    // Copied out because the status decides the branch after Send returns. Only a 2xx body is
    // read; for others, 304 included, the exchange stops at the head.
    head = h;
    return h.status >= 200 && h.status <= 299 ? http::HeadAction::Stream : http::HeadAction::Stop;
  };
  hooks.on_body = [&](const char* data, std::size_t size) {
    body.append(data, size);
    return true;
  };
  const http::Exchanged done = http::Send(request, hooks);
  // With no head there is no status to judge; once one has arrived, a transfer error matters only
  // for a 2xx body.
  if (!done.head_seen) return base::Fail(failed + done.error.value_or("no response"));

  if (head.status == 304) {
    logging::Log(Level::Info, kLogTarget, "[ai_catalog] catalog not modified; keeping the cached one");
  } else if (head.status >= 200 && head.status <= 299) {
    const std::string parse_failed = "Failed to parse AI catalog response from " + url + ": ";
    // Both tests come before the parse, so a body cut short is reported as such and the cached
    // files stay as they were.
    if (done.error) return base::Fail(parse_failed + *done.error);
    if (done.truncated) return base::Fail(parse_failed + "response body ended before its declared length");
    base::JsonReadOptions options;
    options.repeated_keys = base::RepeatedKeys::kRefuseRead;
    auto reply = base::JsonDocument::Read(std::move(body), options);
    if (!reply) return base::Fail(parse_failed + reply.error());
    if (auto cached = ParseAiCatalog(cache_dir, reply.value(), http::HeaderText(head, "etag")); !cached) {
      return base::Fail(cached.error());
    }
  } else {
    return base::Fail(failed + "HTTP " + http::StatusText(head.status));
  }

  const std::string catalog_path = JoinPath(cache_dir, kCatalogCacheFile);
  // Read back from disk so that a 304 and a fresh reply give the summary in the same way.
  auto catalog = base::ReadFileText(catalog_path);
  if (!catalog) return base::Fail("Failed to read cached AI catalog " + base::ToValidUtf8(catalog_path) + ": " + catalog.error());
  return BuildCatalogSummary(std::move(catalog.value()), base::ToValidUtf8(catalog_path), "operating_voices_ai", limit,
                             LoadVoicesOrder(cache_dir, quality));
}

}  // namespace qm::shell::ai_catalog
