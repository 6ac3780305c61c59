// The application handle's default opener: GIO's default handler for the
// path's file:// URI.
#include <gio/gio.h>

#include "shell/services/AppHandle.h"

namespace qm::shell::services {

base::Status AppHandle::OpenPath(const std::string& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (uri) {
    g_app_info_launch_default_for_uri(uri, nullptr, &error);
    g_free(uri);
  }
  if (!error) return base::Done{};
  std::string text = error->message ? error->message : "unknown error";
  g_error_free(error);
  return base::Fail(std::move(text));
}

}  // namespace qm::shell::services
