// QuillmereEngine: the audio engine process the desktop shell starts. Takes no
// arguments; exits 0 on every orderly path.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

#include "LaunchEnv.h"
#include "RUdadazoServer.h"
#include "platform/NamedObjects.h"

int main() {
  // A shell that goes away must not take us down through a broken pipe.
  signal(SIGPIPE, SIG_IGN);

  // Every RPC connection takes a descriptor: allow as many as the hard limit
  // does. The engine starts no other programs, so none inherits the raise.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const std::string name = engine::ObjectNameFromEnv("QUILLMERE_DESK_RUDADAZO_MUTEX",
                                                     "Global\\orvena_quillmere_desk_rudadazo");
  qm::platform::NamedMutex instance;
  if (!instance.Open(name)) return 0;
  if (instance.TryLock() == qm::platform::WaitResult::Timeout) return 0;  // another engine runs
  instance.Lock();  // held twice for the life of the process

  auto* server = new RUdadazoServer();
  std::thread(WatchShellMutexThread, server).detach();
  std::thread(WatchExitEventThread, server).detach();

  server->Run();

  if (server->IsClosing()) {
    // Close is under way on a watcher thread and ends the process.
    for (;;) pause();
  }
  delete server;
  instance.Unlock();
  instance.Unlock();
  return 0;
}
