// Helpers for the noise-reduction tests: the scratch folder, files, captured
// output and this process's lines of the engine's debug log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testkit/ScratchDir.h"

namespace noise_test {

using qm::testkit::ScratchDir;

inline void WriteText(const std::string& path, const std::string& text) { qm::testkit::WriteFile(path, text); }

// Standard output written while fn runs.
std::string CaptureStdout(const std::function<void()>& fn);
std::string CaptureStderr(const std::function<void()>& fn);

// Lines of the debug log written by this process that contain `needle`.
std::vector<std::string> OwnLogLines(const std::string& needle);

}  // namespace noise_test
