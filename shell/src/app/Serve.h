// Requests of the page's origin, answered from the asset store: the exact
// path, else the path with ".html", the path's "/index.html", and finally
// "/index.html" (each fallback logged at debug level), so every address of
// the origin shows the page. HTML documents carry the security policy.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app/AppContext.h"

namespace qm::shell::app {

struct AppResponse {
  int status = 200;          // 404 only when the store has no "/index.html"
  std::string path;          // the stored file that answered
  std::string content_type;
  std::string body;          // decompressed
  std::optional<std::string> policy;  // the Content-Security-Policy header, HTML only
};

// `path`: the request's path ("" and "index.html" mean "/index.html").
AppResponse ServeAppRequest(const AppContext& context, std::string_view path);

}  // namespace qm::shell::app
