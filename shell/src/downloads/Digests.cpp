/*
 * Computes SHA-256 and MD5 over the same bytes through OpenSSL and checks the hex results against
 * what a download expects. Bytes enter a DigestState through Update, through its two halves, or
 * from a file through HashFileInto. Finish then turns both contexts into a PartDigests, which
 * CheckExpectedDigests compares with the item. Finish comes last, since a finalised context takes
 * no more data.
 */
#include "shell/downloads/Digests.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "shell/base/Files.h"

namespace qm::shell::downloads {
namespace {

constexpr std::size_t kReadBlock = 1048576;

std::string Hex(const unsigned char* bytes, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  // High half first, so the byte 0xAF gives 10 and 15, written as "af".
  for (unsigned i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

struct DigestState::Contexts {
  EVP_MD_CTX* sha = EVP_MD_CTX_new();
  EVP_MD_CTX* md5 = EVP_MD_CTX_new();
  Contexts() {
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
  }
  // The contexts are owned here alone; the unique_ptr in DigestState moves them without copying
  // and frees them once.
  ~Contexts() {
    EVP_MD_CTX_free(sha);
    EVP_MD_CTX_free(md5);
  }
};

DigestState::DigestState() : contexts_(std::make_unique<Contexts>()) {}
DigestState::~DigestState() = default;
DigestState::DigestState(DigestState&&) noexcept = default;
DigestState& DigestState::operator=(DigestState&&) noexcept = default;

void DigestState::Update(const void* data, std::size_t size) {
  EVP_DigestUpdate(contexts_->sha, data, size);
  EVP_DigestUpdate(contexts_->md5, data, size);
  size_ += size;
}

void DigestState::UpdateSha256(const void* data, std::size_t size) {
  EVP_DigestUpdate(contexts_->sha, data, size);
  // Only this half counts bytes. If UpdateMd5 counted too, feeding one block through both halves
  // would double the size.
  size_ += size;
}

void DigestState::UpdateMd5(const void* data, std::size_t size) { EVP_DigestUpdate(contexts_->md5, data, size); }

PartDigests DigestState::Finish() {
  unsigned char sha[EVP_MAX_MD_SIZE], md5[EVP_MAX_MD_SIZE];
  unsigned sha_n = 0, md5_n = 0;
  EVP_DigestFinal_ex(contexts_->sha, sha, &sha_n);
  EVP_DigestFinal_ex(contexts_->md5, md5, &md5_n);
  return PartDigests{Hex(sha, sha_n), Hex(md5, md5_n), size_};
}

base::Status HashFileInto(const std::string& path, DigestState& state) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::OsErrorText(errno));
  std::vector<char> block(kReadBlock);
  for (;;) {
    ssize_t n = ::read(fd, block.data(), block.size());
    // A signal interrupted the read before any data came, so the same read is repeated and nothing
    // is hashed twice.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int error = errno;
      ::close(fd);
      return base::Fail(base::OsErrorText(error));
    }
    if (n == 0) break;
    // Only the n bytes just read are fed; a short read leaves older bytes behind them in the
    // block.
    state.Update(block.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return base::Done{};
}

bool DigestTextEq(std::string_view expected, std::string_view actual) {
  if (expected.empty()) return true;
  if (expected.size() != actual.size()) return false;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (Lower(expected[i]) != Lower(actual[i])) return false;
  }
  return true;
}

base::Status CheckExpectedDigests(const DownloadItem& expected, const PartDigests& digests) {
  if (expected.sha256) {
    if (!DigestTextEq(*expected.sha256, digests.sha256)) {
      return base::Fail("SHA256 mismatch for " + expected.id + ": expected " + *expected.sha256 + ", got " +
                        digests.sha256);
    }
  }
  if (expected.md5 && !DigestTextEq(*expected.md5, digests.md5)) {
    return base::Fail("MD5 mismatch for " + expected.id + ": expected " + *expected.md5 + ", got " + digests.md5);
  }
  return base::Done{};
}

}  // namespace qm::shell::downloads
