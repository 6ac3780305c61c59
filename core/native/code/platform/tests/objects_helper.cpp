// Second process for the named-object tests. Commands:
//   lock NAME HOLD_MS      lock, print "locked", hold (HOLD_MS < 0: forever), unlock
//   trylock NAME           print ok / timeout / abandoned / failed
//   event NAME MANUAL INIT open, print "open <created> <set>", then stay
//   event-reset NAME       open, reset, print "reset"
//   event-poll NAME        open (manual, set), test every 500 ms; print
//                          "reset-seen" when a test finds it reset
//   fds DIR                print every open descriptor whose target lies in DIR
#include "platform/NamedObjects.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <unistd.h>

using namespace qm::platform;

static const char* ResultText(WaitResult r) {
  switch (r) {
    case WaitResult::Ok: return "ok";
    case WaitResult::Timeout: return "timeout";
    case WaitResult::Abandoned: return "abandoned";
    default: return "failed";
  }
}

static void Say(const std::string& s) {
  std::printf("%s\n", s.c_str());
  std::fflush(stdout);
}

static void SleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string cmd = argv[1];
  const std::string name = argv[2];
  if (cmd == "lock" && argc == 4) {
    NamedMutex m(name);
    if (!m.IsOpen()) return 3;
    Say(std::string("locked ") + ResultText(m.Lock()));
    const int hold = std::atoi(argv[3]);
    if (hold < 0) SleepForever();
    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
    m.Unlock();
    return 0;
  }
  if (cmd == "trylock") {
    NamedMutex m(name);
    WaitResult r = m.TryLock();
    Say(ResultText(r));
    if (r == WaitResult::Ok || r == WaitResult::Abandoned) m.Unlock();
    return 0;
  }
  if (cmd == "event" && argc == 5) {
    NamedEvent e(name, argv[3][0] == '1', argv[4][0] == '1');
    if (!e.IsOpen()) return 3;
    Say(std::string("open ") + (e.Created() ? "1 " : "0 ") + (e.IsSet() ? "1" : "0"));
    SleepForever();
  }
  if (cmd == "event-reset") {
    NamedEvent e(name, true, true);
    if (!e.IsOpen()) return 3;
    e.Reset();
    Say("reset");
    return 0;
  }
  if (cmd == "event-poll") {
    NamedEvent e(name, true, true);
    if (!e.IsOpen()) return 3;
    Say("polling");
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      if (e.Wait(0) == WaitResult::Timeout) {
        Say("reset-seen");
        return 0;
      }
    }
  }
  if (cmd == "fds") {
    const std::string dir = name;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return 3;
    while (dirent* ent = readdir(d)) {
      std::string link = std::string("/proc/self/fd/") + ent->d_name;
      char target[4096];
      ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = 0;
      if (std::string(target).rfind(dir, 0) == 0) Say(std::string("leak ") + target);
    }
    closedir(d);
    Say("done");
    return 0;
  }
  return 2;
}
