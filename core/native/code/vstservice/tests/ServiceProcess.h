// The service program (OrveVstSvc) run by a test: free loopback ports, a
// private runtime folder for the named objects (set before any is opened),
// the service's log, starting it and waiting until it listens or ends.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "WireClient.h"
#include "platform/Process.h"
#include "vstservice/VstServiceLog.h"

namespace servicetest {

// A loopback port that was free a moment ago.
inline std::uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on the port within `timeout`.
inline bool Listening(std::uint16_t port, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    WireClient c;
    if (c.Connect(port)) return true;
  }
  return false;
}

class ServiceEnvironment {
 public:
  ServiceEnvironment() {
    const std::string run = folders_.Scratch().File("run");
    ::mkdir(run.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    for (const char* v : {"QUILLMERE_DESK_VSTSERVICE_MUTEX", "QUILLMERE_DESK_VST_MAIN_MUTEX",
                          "QUILLMERE_DESK_VSTSERVICE_EXIT_EVENT"})
      unsetenv(v);
  }
  std::string Log() const {
    return qm::testkit::ReadFile(folders_.Scratch().File(std::string("log/") + VstServiceLog::kFileName));
  }
  const Folders& folders() const { return folders_; }

 private:
  Folders folders_;
};

// Starts the program with `args` after its path; stdout piped when asked.
inline bool StartService(qm::platform::Process& p, std::vector<std::string> args, bool pipeOut = false) {
  qm::platform::SpawnOptions o;
  o.argv = {QM_SERVICE_PROGRAM};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.in = qm::platform::SpawnOptions::Stream::Null;
  if (pipeOut) o.out = qm::platform::SpawnOptions::Stream::Pipe;
  return p.Start(o);
}

}  // namespace servicetest
