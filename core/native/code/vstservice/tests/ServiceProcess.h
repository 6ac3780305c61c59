// The service program (OrveVstSvc) run by a test: a private runtime folder
// for the named objects (set before any is opened), the service's log, and
// starting the program.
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
