// A private folder under the temporary folder, removed with its content;
// whole-file reads and writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qm::testkit {

class ScratchDir {
 public:
  // The folder is named "<prefix>-XXXXXX"; a failure to create it aborts.
  explicit ScratchDir(const std::string& prefix = "qm-test");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` inside the folder.
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// Replaces the file with `bytes`.
void WriteFile(const std::string& path, const std::string& bytes);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace qm::testkit
