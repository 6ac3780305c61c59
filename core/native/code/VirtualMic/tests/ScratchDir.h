// Test support: a private scratch folder, removed with its content.
#pragma once

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace qm::vmic::test {

class ScratchDir {
 public:
  ScratchDir() {
    char tmpl[] = "/tmp/qm-vmic-XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace qm::vmic::test
