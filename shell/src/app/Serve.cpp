/*
 * Answers a page request by trying up to four stored paths in order and returning the first that
 * unpacks. The context's asset pointer must be set beforehand, since it is dereferenced unchecked.
 */
#include "shell/app/Serve.h"

#include "shell/logging/Log.h"

namespace qm::shell::app {
namespace {

constexpr std::string_view kTarget = "quillmere_desk_lib::app";

bool IsHtml(std::string_view path) { return ContentType(path).starts_with("text/html"); }

}  // namespace

AppResponse ServeAppRequest(const AppContext& context, std::string_view request) {
  std::string path(request);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  if (path == "/") path = "/index.html";
  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // "/help/" tries "/help/", "/help.html", "/help/index.html", then "/index.html". For "//" the
  // base shrinks to "/", and the empty prefix avoids "//index.html".
  const std::string candidates[] = {path, base + ".html", (base == "/" ? "" : base) + "/index.html", "/index.html"};

  AppResponse response;
  const AssetStore& store = *context.assets;
  for (std::size_t i = 0; i < std::size(candidates); ++i) {
    const std::string& candidate = candidates[i];
    if (i > 0) {
      // Skips a candidate equal to the one just tried, as happens with the last two for "//".
      if (candidate == candidates[i - 1]) continue;
      logging::Log(logging::Level::Debug, kTarget, "asset {} not found, trying {}", path, candidate);
    }
    auto body = GetAsset(store, candidate);
    if (!body) continue;
    response.path = candidate;
    response.body = std::move(*body);
    response.content_type = std::string(ContentType(candidate));
    // The hashes belong to the document that answered, not to the requested path.
    if (IsHtml(candidate)) response.policy = PolicyText(context, AssetCspHashes(store, candidate).scripts);
    return response;
  }
  response.status = 404;
  response.content_type = "text/plain; charset=utf-8";
  response.body = "not found";
  return response;
}

}  // namespace qm::shell::app
