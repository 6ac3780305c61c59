// Collects the records written through the shell's log while it lives.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "shell/logging/Log.h"

namespace qm::shell::testing {

struct CapturedRecord {
  logging::Level level;
  std::string target;
  std::string message;  // as logged, before redaction
  std::string line;     // the formatted line, without its line end
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() const;
  std::vector<std::string> Messages() const;
  // Waits until at least `count` records arrived (false on timeout).
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace qm::shell::testing
