// SHA-256 and MD5 of one byte stream in one pass, and the rule that compares
// them with a download's expected digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/downloads/Item.h"

namespace qm::shell::downloads {

class DigestState {
 public:
  DigestState();
  ~DigestState();
  DigestState(DigestState&&) noexcept;
  DigestState& operator=(DigestState&&) noexcept;

  // Feeds `size` bytes into both digests.
  void Update(const void* data, std::size_t size);
  // The two halves of Update, for feeding the same bytes from two threads
  // (each half from one thread at a time): SHA-256 with the count, and MD5.
  void UpdateSha256(const void* data, std::size_t size);
  void UpdateMd5(const void* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  // Finishes both digests (the state is spent).
  PartDigests Finish();

 private:
  struct Contexts;
  std::unique_ptr<Contexts> contexts_;
  std::uint64_t size_ = 0;
};

// Feeds the whole file into `state` in 1 MiB reads; the error is the
// system's text of the first failing open or read.
base::Status HashFileInto(const std::string& path, DigestState& state);

// An empty expected text equals anything; otherwise equal lengths and equal
// bytes after mapping A-Z onto a-z.
bool DigestTextEq(std::string_view expected, std::string_view actual);

// "SHA256 mismatch for <id>: expected <e>, got <a>" (MD5 then unexamined),
// else "MD5 mismatch for ...". An absent digest is not compared.
base::Status CheckExpectedDigests(const DownloadItem& expected, const PartDigests& digests);

}  // namespace qm::shell::downloads
