// A private folder under the temporary folder, removed with its content.
#pragma once

#include <string>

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

}  // namespace qm::testkit
