#include "shell/base/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "shell/base/Utf8.h"

namespace qm::shell::base {

std::string OsErrorText(int error) {
  char buf[256];
  const char* text = strerror_r(error, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

Result<std::string> ReadFileBytes(const std::string& path) {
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

}  // namespace qm::shell::base
