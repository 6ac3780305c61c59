// Test support: runs a helper program with a pipe on its standard output;
// the scratch folder.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "testkit/ScratchDir.h"

namespace qm::test {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();  // kills and reaps a child still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  // Next line of the child's output (without '\n'); empty on time-out or EOF.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void Kill(int sig);
  // Exit status (WEXITSTATUS), 128 + signal when killed, -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffered_;
  bool reaped_ = false;
  int status_ = -1;
};

// Path of a program built beside the running test binary.
std::string HelperPath(const std::string& name);

using qm::testkit::ScratchDir;

}  // namespace qm::test
