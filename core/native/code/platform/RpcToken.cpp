/*
 * Keeps one shared secret token in a file that processes of the same user read, or create when it
 * is absent. LoadOrCreateRpcToken first tries the existing file, then writes a new token to a
 * temporary file and puts it in place in one step, so readers find either no file or a complete
 * one. When another process wins the race, the loop goes back and reads that token.
 */
#include "RpcToken.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "Paths.h"

namespace qm::platform {
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kTokenChars = kTokenBytes * 2;

// Accepts lower-case digits only, as RandomToken writes them; a file with upper-case hex counts as
// malformed and is replaced.
bool IsToken(std::string_view s) {
  if (s.size() != kTokenChars) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The file's text when it is a regular file of ours that nobody else may
// read; `open_error` is 0 when it opened, else the errno.
std::string ReadSmallFile(const std::string& path, int* open_error) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO at this path from
  // blocking the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  *open_error = fd < 0 ? errno : 0;
  if (fd < 0) return {};
  struct stat st{};
  // The checks use the open descriptor, not the path, so the file examined is the file read. A
  // refusal leaves open_error at 0, which tells the caller to replace the file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return {};
  }
  char buf[128];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  if (n <= 0) return {};
  std::string s(buf, static_cast<size_t>(n));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

bool RandomToken(std::string* out) {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop runs
  // until all 32 are there.
  while (got < sizeof(bytes)) {
    ssize_t n = ::getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  out->clear();
  for (unsigned char b : bytes) {
    out->push_back(kHex[b >> 4]);
    out->push_back(kHex[b & 15]);
  }
  return true;
}

void SetError(std::string* error, const std::string& text) {
  if (error) *error = text;
}

}  // namespace

std::string RpcTokenPath() {
  if (const char* v = std::getenv("QUILLMERE_DESK_RPC_TOKEN_FILE"); v && *v) return v;
  const std::string dir = RuntimeDir();
  if (dir.empty()) return {};
  return JoinPath(dir, "rpc-token");
}

std::string LoadOrCreateRpcToken(std::string* error) {
  const std::string path = RpcTokenPath();
  if (path.empty()) {
    SetError(error, "no private runtime folder for the RPC token");
    return {};
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    int open_error = 0;
    std::string existing = ReadSmallFile(path, &open_error);
    if (IsToken(existing)) return existing;
    // Only a missing file leads to creation; any other open error, such as a symbolic link, ends
    // here.
    if (open_error != 0 && open_error != ENOENT) {
      SetError(error, "cannot read " + path + ": " + std::strerror(open_error));
      return {};
    }
    const bool exists = open_error == 0;

    std::string token;
    if (!RandomToken(&token)) {
      SetError(error, std::string("cannot draw random bytes: ") + std::strerror(errno));
      return {};
    }
    // The temporary file lies beside the target because link and rename cannot cross file systems.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // A fresh file: a stale one may be linked to some other file.
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(tmp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) fd = ::open(tmp.c_str(), flags, 0600);
    if (fd < 0) {
      SetError(error, "cannot create " + tmp + ": " + std::strerror(errno));
      return {};
    }
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::fchmod(fd, 0600);
    ::close(fd);
    if (!written) {
      ::unlink(tmp.c_str());
      SetError(error, "cannot write " + tmp);
      return {};
    }
    // link fails when the target already exists, so of several creators only the first succeeds
    // and the others learn that they lost.
    if (!exists && ::link(tmp.c_str(), path.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return token;
    }
    // errno still comes from link here; a call placed in between could change it.
    if (exists || errno != EEXIST) {
      // A malformed or unsafe file (or no hard links here): replace it.
      if (::rename(tmp.c_str(), path.c_str()) == 0) return token;
      SetError(error, "cannot install " + path + ": " + std::strerror(errno));
      ::unlink(tmp.c_str());
      return {};
    }
    ::unlink(tmp.c_str());  // someone else created it meanwhile: read theirs
  }
  SetError(error, "the RPC token file keeps changing: " + path);
  return {};
}

// Collects the differences of all byte pairs in diff instead of stopping at the first, so the
// running time depends on the length alone.
bool RpcTokenEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace qm::platform
