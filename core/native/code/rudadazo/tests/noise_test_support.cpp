/*
 * Runs a callback with one output stream redirected through gtest's capture, and filters the
 * shared debug log down to this process.
 */
#include "noise_test_support.h"

#include "common/Log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace noise_test {

std::string CaptureStdout(const std::function<void()>& fn) {
  testing::internal::CaptureStdout();
  fn();
  return testing::internal::GetCapturedStdout();
}

std::string CaptureStderr(const std::function<void()>& fn) {
  testing::internal::CaptureStderr();
  fn();
  return testing::internal::GetCapturedStderr();
}

std::vector<std::string> OwnLogLines(const std::string& needle) {
  std::vector<std::string> lines;
  std::ifstream file(EngineDebugLogPath());
  // The trailing space ends the number, so pid 12 does not match a line with "pid=123 ". A log
  // that cannot be opened yields no lines.
  const std::string pid = "pid=" + std::to_string(getpid()) + " ";
  for (std::string line; std::getline(file, line);)
    if (line.find(pid) != std::string::npos && line.find(needle) != std::string::npos)
      lines.push_back(line);
  return lines;
}

}  // namespace noise_test
