/*
 * Turns a library folder and a requested file text into a checked real path, and loads plug-ins
 * through that check. ResolvePluginPath tests the text first, then lets the file system resolve
 * links, and compares the resolved forms. OpenLibraryPlugin runs it and passes an accepted path to
 * LoadLibraryPlugin, which reports load failures.
 */
#include "PluginPath.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "common/Log.h"

namespace qm::vst {
namespace {

bool RealPath(const std::string& path, std::string* out) {
  // With a null buffer realpath allocates the result itself, hence the free below. It fails when
  // the path does not exist.
  char* r = ::realpath(path.c_str(), nullptr);
  if (!r) return false;
  *out = r;
  std::free(r);
  return true;
}

PluginPathCheck Refuse(std::string reason) {
  PluginPathCheck c;
  c.reason = std::move(reason);
  return c;
}

}  // namespace

PluginPathCheck ResolvePluginPath(std::string_view libraryDir, std::string_view file) {
  if (libraryDir.empty()) return Refuse("no library folder");
  if (file.empty()) return Refuse("empty file name");
  if (file.find('\0') != std::string_view::npos || libraryDir.find('\0') != std::string_view::npos)
    return Refuse("NUL in path");

  std::string rel(file);
  for (char& c : rel)
    if (c == '\\') c = '/';
  // Compares whole components: "a/../b" is refused at its second one, while "a..b" passes. The <=
  // bound lets a trailing slash end in an empty component, which is harmless to compare.
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = rel.find('/', at);
    if (end == std::string::npos) end = rel.size();
    if (rel.compare(at, end - at, "..") == 0 && end - at == 2) return Refuse("parent folder in path");
    at = end + 1;
  }

  std::string base;
  if (!RealPath(std::string(libraryDir), &base)) return Refuse("library folder not found");
  struct stat st {};
  if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Refuse("library folder not found");

  const std::string candidate = rel.front() == '/' ? rel : base + "/" + rel;
  std::string real;
  if (!RealPath(candidate, &real)) return Refuse("no such file");
  // The closing slash keeps sibling folders out: for base "/lib" the prefix is "/lib/", which
  // "/library/x.so" does not match. The root folder already ends in one.
  const std::string prefix = base == "/" ? base : base + "/";
  if (real.size() <= prefix.size() || real.compare(0, prefix.size(), prefix) != 0)
    return Refuse("outside the library folder");
  if (::stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Refuse("not a regular file");

  PluginPathCheck c;
  c.ok = true;
  c.path = std::move(real);
  return c;
}

std::unique_ptr<VstPlugin> OpenLibraryPlugin(std::string_view libraryDir, std::string_view file,
                                             std::string* error, PluginPathCheck* checked) {
  PluginPathCheck check = ResolvePluginPath(libraryDir, file);
  if (!check.ok) {
    QM_REPORT_FAILURE(1, EngineResultKind::PATH_INVALID);
    // The view need not be NUL-terminated, so the log gets its own copy, cut at the first NUL if
    // there is one.
    const std::string name(file.substr(0, file.find('\0')));
    LogMessageUtf8("vst plug-in path refused: %s (%s)", name.c_str(), check.reason.c_str());
    if (error) *error = check.reason;
    if (checked) *checked = std::move(check);
    return nullptr;
  }
  auto plugin = LoadLibraryPlugin(check.path, error);
  // Moved out only after the load, which still needs check.path.
  if (checked) *checked = std::move(check);
  return plugin;
}

std::unique_ptr<VstPlugin> LoadLibraryPlugin(const std::string& checkedPath, std::string* error) {
  std::string why;
  auto plugin = VstPlugin::Load(checkedPath, &why);
  if (!plugin) {
    QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
    LogMessageUtf8("vst plug-in not loaded: %s", why.c_str());
    if (error) *error = why;
  }
  return plugin;
}

}  // namespace qm::vst
