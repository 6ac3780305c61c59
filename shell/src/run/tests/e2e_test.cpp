// End to end: quillmere_desk runs the real engine, started by the page's
// start_engine, and its window's close stops it with every step in the
// shutdown log.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "DeskHarness.h"

namespace desk_harness {
namespace {

// The child of `parent` named `name` (its command name, 15 bytes at most).
std::optional<pid_t> ChildNamed(pid_t parent, const std::string& name) {
  std::optional<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z' && stat.substr(open + 1, close - open - 1) == name) found = pid;
  }
  closedir(proc);
  return found;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

TEST_F(DeskTest, RealEngineStartedByThePageStopsWithTheWindow) {
  std::ofstream(dir_.File("backend.conf")) << "output = Speakers (Test)\ninput = Microphone (Test) | sine 440 0.3\n";
  env_.Set("QUILLMERE_AUDIO_TEST_BACKEND", dir_.File("backend.conf"));
  env_.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
  env_.Set("QUILLMERE_DESK_ENGINE_DIR", std::nullopt);
  auto desk = Desk();
  const auto w = ShownWindow(desk->Pid());
  ASSERT_TRUE(w) << "no window";

  std::optional<pid_t> engine;
  const auto started = [&] { return (engine = ChildNamed(desk->Pid(), "QuillmereEngine")).has_value(); };
  // A page that starts the engine on load does so at once; the start
  // screen waits for its Start button (focused by Tab, pressed by Return).
  if (!WaitUntil(started, 8s)) {
    ASSERT_TRUE(WaitUntil([&] { return FocusedWindow() == w->id; }, 10s));
    ASSERT_EQ(std::system("xdotool key Tab Return"), 0);
  }
  ASSERT_TRUE(WaitUntil(started, 20s)) << Log();
  ASSERT_TRUE(WaitUntil([&] { return Accepts(port_); }, 20s)) << "the engine does not serve";
  std::this_thread::sleep_for(3s);  // the page shows the engine's answer
  Screenshot(w->id, "desk-engine.png");

  RequestClose(w->id);
  EXPECT_EQ(desk->Wait(30s), 0);
  const std::string shutdown = ShutdownLog();
  std::vector<std::string> steps = {"close requested", "audition stopped",
                                    "shutdown_engine: PID " + std::to_string(*engine) + ", in job: true",
                                    "shutdown_engine: PID " + std::to_string(*engine) + " gone after ", "app exit"};
  std::size_t at = 0;
  for (const std::string& step : steps) {
    const std::size_t found = shutdown.find(step, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << step << "\n" << shutdown;
    at = found + step.size();
  }
  EXPECT_TRUE(WaitUntil([&] { return !Alive(*engine); }, 5s)) << "the engine outlived the shell";
}

}  // namespace
}  // namespace desk_harness
