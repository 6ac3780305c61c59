/*
 * Loads a JSON file into memory and saves one by replacing the whole file. A load checks that the
 * file exists, opens and has content before parsing; a failed parse comes back as null with a
 * status, not as an exception. A save runs temporary file, fsync, rename and folder sync in that
 * order. No lock is taken here, so callers that read, change and write back must keep others out
 * themselves.
 */
#include "JsonFile.h"

#include "Log.h"
#include "platform/Text.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Thrown by the parser callback when a value opens past kMaxJsonDepth: the
// writer, copies and comparisons recurse, and a deep file would overflow
// the stack in them.
struct TooDeep {};

// nlohmann passes 0 for the outermost value, so level 128 arrives as depth 127 and passes, while
// level 129 arrives as 128 and throws. Returning false would only discard the value and let
// parsing go on.
bool RefuseDeepNesting(int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
  // `depth` counts the values already open around the one that starts.
  if ((event == nlohmann::json::parse_event_t::object_start ||
       event == nlohmann::json::parse_event_t::array_start) &&
      depth >= kMaxJsonDepth)
    throw TooDeep{};
  return true;
}

}  // namespace

nlohmann::json LoadJsonFile(const std::string& path, JsonLoadStatus* status) {
  JsonLoadStatus dummy;
  JsonLoadStatus& st = status ? *status : dummy;
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    st = JsonLoadStatus::NotFound;
    LogMessage(u"JSON file not found: %hs", path.c_str());
    return nullptr;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    st = JsonLoadStatus::OpenFailed;
    LogMessage(u"Failed to open JSON file: %hs", path.c_str());
    return nullptr;
  }
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, so a file whose size cannot be read is also reported as Empty.
  if (in.tellg() <= 0) {
    st = JsonLoadStatus::Empty;
    LogMessage(u"Empty JSON file: %hs", path.c_str());
    return nullptr;
  }
  in.seekg(0, std::ios::beg);
  try {
    nlohmann::json value = nlohmann::json::parse(in, RefuseDeepNesting);
    st = JsonLoadStatus::Ok;
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    st = JsonLoadStatus::ParseError;
    LogMessage(u"JSON parse error: %hs, file=%hs", e.what(), path.c_str());
  } catch (const TooDeep&) {
    st = JsonLoadStatus::ParseError;
    LogMessage(u"JSON nested deeper than %d levels, file=%hs", kMaxJsonDepth, path.c_str());
  } catch (...) {
    st = JsonLoadStatus::Failed;
    LogMessage(u"Unknown exception parsing JSON file: %hs", path.c_str());
  }
  return nullptr;
}

namespace {

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void SyncFolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  // "settings.json" gives ".", "/settings.json" gives "/" and "/data/settings.json" gives "/data".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool SaveJsonFile(const nlohmann::json& value, const std::string& path) {
  std::string tmp;
  try {
    if (path.empty()) {
      errno = ENOENT;
      throw std::runtime_error("empty path");
    }
    // dump throws on strings that are not valid UTF-8; doing it first means no temporary file
    // exists yet.
    const std::string text = value.dump(4);
    tmp = path + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
      tmp.clear();
      throw std::runtime_error("create");
    }
    struct stat old{};
    // mkostemp creates the file with mode 0600, so the replaced file's permission bits are carried
    // over, or 0644 for a new file.
    const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644;
    // The data must reach the disk before the rename, or a power loss could leave the final name
    // on incomplete content.
    bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    const int write_errno = errno;
    if (::close(fd) != 0 && ok) ok = false;
    if (!ok) {
      errno = write_errno;
      throw std::runtime_error("write");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("rename");
    tmp.clear();
    SyncFolderOf(path);
    return true;
  } catch (...) {
    // Read before unlink, which may change errno.
    const int err = errno;
    if (!tmp.empty()) ::unlink(tmp.c_str());
    const std::u16string wide = qm::platform::WideFromUtf8(path);
    LogMessage(u"save json file failed. err=0x%X file=%s", static_cast<unsigned>(err), wide.c_str());
    return false;
  }
}
