// Helpers for the noise-reduction tests: private folders, files, captured
// output and this process's lines of the engine's debug log.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace noise_test {

// A fresh folder under the temporary folder, removed with the object.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteText(const std::string& path, const std::string& text);

// Standard output written while fn runs.
std::string CaptureStdout(const std::function<void()>& fn);
std::string CaptureStderr(const std::function<void()>& fn);

// Lines of the debug log written by this process that contain `needle`.
std::vector<std::string> OwnLogLines(const std::string& needle);

}  // namespace noise_test
