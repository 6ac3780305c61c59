/*
 * Reads and replaces whole files through POSIX descriptors and reports system failures as the text
 * of their errno. Later calls such as close can change errno, so an error is saved before cleanup,
 * and the first one is the one reported.
 */
#include "shell/base/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/base/Utf8.h"

namespace qm::shell::base {

std::string OsErrorText(int error) {
  char buf[256];
  // This form of strerror_r returns the text, which need not lie in buf, so the returned pointer
  // is used.
  const char* text = strerror_r(error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

Result<std::string> ReadFileBytes(const std::string& path) {
  // An empty path never reaches open; it is reported as ENOENT.
  const int fd = path.empty() ? -1 : open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(path.empty() ? ENOENT : errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return Fail(OsErrorText(error));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

Result<std::string> ReadFileText(const std::string& path) {
  auto bytes = ReadFileBytes(path);
  if (bytes && !IsValidUtf8(bytes.value())) return Fail("stream did not contain valid UTF-8");
  return bytes;
}

Status ReplaceFile(const std::string& path, std::string_view bytes) {
  struct stat old {};
  const mode_t mode = ::stat(path.c_str(), &old) == 0 ? (old.st_mode & 0777) : 0644;
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(OsErrorText(errno));
  // mkostemp creates the file with mode 0600; fchmod ignores the umask, so the file gets exactly
  // `mode`.
  int error = ::fchmod(fd, mode) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return Fail(OsErrorText(error));
  }
  // The rename reaches the disk with its folder.
  const auto slash = path.rfind('/');
  // "a.json" gives ".", "/a.json" gives "/" and "/x/a.json" gives "/x".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place, so a failure to open or sync the folder is not reported.
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return Done{};
}

}  // namespace qm::shell::base
