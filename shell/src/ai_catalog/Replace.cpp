/*
 * Carries one error number through mode, write, close and rename: the first failure skips what
 * follows except the close, then removes the temporary file and is the one reported.
 */
#include "shell/ai_catalog/Replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "shell/base/Files.h"

namespace qm::shell::ai_catalog {

base::Status ReplaceFile(const std::string& path, std::string_view bytes) {
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return base::Fail(base::OsErrorText(errno));
  // mkstemp creates the file for its owner only; this lets other users read the result.
  int error = ::fchmod(fd, 0644) == 0 ? 0 : errno;
  for (std::size_t done = 0; error == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
    } else {
      done += static_cast<std::size_t>(n);
    }
  }
  // A write error may surface only here, so close comes before the rename.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temp.c_str());
    return base::Fail(base::OsErrorText(error));
  }
  return base::Done{};
}

}  // namespace qm::shell::ai_catalog
