// OrveVstSvc <ctrl_port> <data_port>: the VST host service. It runs one
// instance per user (a named mutex), serves the bridge on the two loopback
// ports, and ends when it can own the shell's main mutex (the shell is
// gone) or when its exit event is found reset (which it sets again).
// Exit: 255 for missing arguments, else 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "VSTPluginServer.h"
#include "VstServiceLog.h"
#include "platform/NamedObjects.h"

namespace {

using qm::platform::NamedEvent;
using qm::platform::NamedMutex;
using qm::platform::WaitResult;

constexpr std::size_t kNameChars = 256;
constexpr auto kExitEventPoll = std::chrono::milliseconds(500);
const char* const kFn = "wmain";

struct ObjectName {
  const char* variable;
  const char* fallback;
};
constexpr ObjectName kInstanceMutex{"QUILLMERE_DESK_VSTSERVICE_MUTEX", "Global\\orvena_quillmere_desk_vstservice"};
constexpr ObjectName kMainMutex{"QUILLMERE_DESK_VST_MAIN_MUTEX", "Global\\orvena_quillmere_desk"};
constexpr ObjectName kExitEvent{"QUILLMERE_DESK_VSTSERVICE_EXIT_EVENT", "Global\\orvena_quillmere_desk_vstservice_exit"};

// The variable's value when it is set and not empty (at most 255
// characters), else the built-in name.
std::string Resolve(const ObjectName& o) {
  const char* value = std::getenv(o.variable);
  if (!value || !*value) return o.fallback;
  return std::string(value).substr(0, kNameChars - 1);
}

void WatchMainAppMutex(std::string name, std::shared_ptr<VSTPluginServer> server) {
  NamedMutex mutex(name);
  if (!mutex.IsOpen()) {
    server->Close();
    return;
  }
  const WaitResult r = mutex.Lock();  // abandoned counts as owned
  server->Close();
  if (r == WaitResult::Ok || r == WaitResult::Abandoned) mutex.Unlock();
}

void WatchExitEvent(std::string name, std::shared_ptr<VSTPluginServer> server) {
  NamedEvent event(name, true, true);
  if (!event.IsOpen()) return;
  while (!server->Closed()) {
    std::this_thread::sleep_for(kExitEventPoll);
    if (server->Closed()) return;
    if (!event.IsSet()) {
      event.Set();
      server->Close();
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("Usage:  <ctrl_port> <data_port>\n");
    return -1;
  }
  const std::uint16_t ctrlPort = PortArgument(argv[1]);
  const std::uint16_t dataPort = PortArgument(argv[2]);
  VstServiceLog& log = VstServiceLog::Instance();
  log.Start();
  VST_LOG_INFO(kFn, "VstService starting");
  const std::string instanceName = Resolve(kInstanceMutex);
  const std::string mainName = Resolve(kMainMutex);
  const std::string exitName = Resolve(kExitEvent);

  NamedMutex instance(instanceName);
  const WaitResult owned = instance.IsOpen() ? instance.TryLock() : WaitResult::Failed;
  if (owned != WaitResult::Ok && owned != WaitResult::Abandoned) {
    VST_LOG_WARN(kFn, "VstService instance already running, exiting");
    log.Stop();
    return 0;
  }

  VST_LOG_INFO(kFn, "Creating VSTPluginServer instance");
  auto server = std::make_shared<VSTPluginServer>();
  std::thread(WatchMainAppMutex, mainName, server).detach();
  std::thread(WatchExitEvent, exitName, server).detach();

  VST_LOG_INFO(kFn, "Starting VSTPluginServer main loop");
  server->Run(ctrlPort, dataPort);

  VST_LOG_INFO(kFn, "VstService exiting");
  log.Stop();
  server->Close();
  server.reset();
  instance.Unlock();
  instance.Close();
  return 0;
}
