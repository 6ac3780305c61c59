/*
 * Works out folders from environment variables and fallbacks, and creates the private ones. Values
 * enter through Env, which treats an empty variable like an unset one, and are put together by
 * JoinPath. Failure travels upwards as an empty string, which callers have to test before adding a
 * name to it. RuntimeDir and PrivateTempDir pass their folder through EnsurePrivateDir before
 * returning it, while the data folders are only computed, not created. Nothing is cached, so a
 * changed environment shows in the next call.
 */
#include "Paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qm::platform {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : std::string();
}

// The size test keeps a lone "/" intact, so the root folder does not turn into an empty, unknown
// path.
std::string StripTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string UidText() { return std::to_string(static_cast<unsigned long>(getuid())); }

}  // namespace

std::string ExecutablePath() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long target silently and adds no terminator. Only a count below the buffer
    // size proves the path is whole; a full buffer is doubled and read again.
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

std::string ExecutableDir() {
  std::string exe = ExecutablePath();
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return "/";
  return exe.substr(0, slash);
}

// Cuts two components off the text without touching the disk: "/opt/q/core/runtime/" becomes
// "/opt/q/core", then "/opt/q", and gives "/opt/q/resources/library". A path too short for two
// cuts, such as "core/runtime", gets "../../resources/library" appended instead.
std::string LibraryDirOf(std::string_view runtime_dir) {
  std::string dir(runtime_dir);
  for (int up = 0; up < 2; ++up) {
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const std::size_t cut = dir.find_last_of('/');
    if (cut == std::string::npos || dir == "/") return JoinPath(runtime_dir, "../../resources/library");
    dir.resize(cut == 0 ? 1 : cut);
  }
  return JoinPath(dir, "resources/library");
}

std::string JoinPath(std::string_view base, std::string_view rel) {
  std::string r(rel);
  for (char& c : r) {
    if (c == '\\') c = '/';
  }
  if (base.empty()) return r;
  std::string out(base);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  std::size_t start = 0;
  while (start < r.size() && r[start] == '/') ++start;
  // A `rel` that is empty or only slashes adds nothing, so the base comes back without a trailing
  // slash.
  if (start == r.size()) return out;
  if (out.back() != '/') out.push_back('/');
  out.append(r, start, std::string::npos);
  return out;
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b", where npos
    // ends the loop. EEXIST is accepted because a parent may exist already or be made by another
    // process meanwhile; the closing stat catches a plain file in that place.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
  }
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EnsurePrivateDir(const std::string& path) {
  if (path.empty()) return false;
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    // Parent may be missing (a private runtime root below a fresh folder).
    auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    if (!MakeDirs(path.substr(0, slash), 0700)) return false;
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  // lstat does not follow a symlink, so a link to a folder fails the S_ISDIR test. The checks also
  // run on a folder just created, since EEXIST above leads here too.
  if (lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
  // Any group or world bit refuses the folder: 0750 & 077 is 050, 0700 & 077 is 0.
  if ((st.st_mode & 077) != 0) return false;
  return true;
}

std::string RuntimeDir() {
  std::string root = StripTrailingSlashes(Env("XDG_RUNTIME_DIR"));
  if (root.empty()) {
    root = "/tmp/quillmere-" + UidText();
    // The fallback root lies in /tmp, where other users can create names too, so it must pass the
    // check before anything is placed below it.
    if (!EnsurePrivateDir(root)) return std::string();
  }
  std::string dir = JoinPath(root, "quillmere");
  if (!EnsurePrivateDir(dir)) return std::string();
  return dir;
}

std::string TempDir() {
  std::string t = StripTrailingSlashes(Env("TMPDIR"));
  return t.empty() ? std::string("/tmp") : t;
}

std::string PrivateTempDir() {
  std::string dir = JoinPath(TempDir(), "Quillmere-" + UidText());
  return EnsurePrivateDir(dir) ? dir : std::string();
}

std::string HomeDir() {
  std::string h = Env("HOME");
  if (!h.empty()) return StripTrailingSlashes(h);
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // A user without an entry gives return value 0 with a null `res`, hence both tests. pw_dir
  // points into `buf`, so it is copied to a string before returning.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
    return StripTrailingSlashes(res->pw_dir);
  }
  return std::string();
}

std::string XdgDataHome() {
  std::string v = StripTrailingSlashes(Env("XDG_DATA_HOME"));
  if (!v.empty()) return v;
  std::string home = HomeDir();
  return home.empty() ? std::string() : JoinPath(home, ".local/share");
}

std::string XdgStateHome() {
  std::string v = StripTrailingSlashes(Env("XDG_STATE_HOME"));
  if (!v.empty()) return v;
  std::string home = HomeDir();
  return home.empty() ? std::string() : JoinPath(home, ".local/state");
}

namespace {
// Joins only when the base is known, so that an unknown base never becomes a
// path at the filesystem root.
std::string Below(const std::string& base, std::string_view rel) {
  return base.empty() ? std::string() : JoinPath(base, rel);
}
}  // namespace

std::string ProgramDataDir() {
  std::string pd = Env("ProgramData");
  return Below(pd.empty() ? XdgDataHome() : pd, "orvena/Quillmere");
}

std::string ProgramDataCacheDir() { return Below(ProgramDataDir(), "cache"); }

std::string MaterialsDir() {
  std::string ad = Env("APPDATA");
  return Below(ad.empty() ? XdgDataHome() : ad, "orvena Quillmere/Materials");
}

std::string LocalAppDataBase() {
  std::string la = StripTrailingSlashes(Env("LOCALAPPDATA"));
  return la.empty() ? XdgStateHome() : la;
}

std::string LocalDataDir() { return Below(LocalAppDataBase(), "orvena/Quillmere"); }

std::string LocalLogsDir() { return Below(LocalDataDir(), "logs"); }

}  // namespace qm::platform
