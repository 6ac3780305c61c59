// Runs QuillmereEngine in the foreground the way the desktop shell does:
// holds the shell's main mutex, passes the launch environment, and on Ctrl-C
// asks the engine to stop through its exit event.
//
//   qm-engine-launcher <path to QuillmereEngine>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/NamedObjects.h"
#include "platform/Paths.h"

extern char** environ;

namespace {

volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <QuillmereEngine>\n", argv[0]);
    return 2;
  }
  qm::platform::NamedMutex main_mutex("Global\\orvena_quillmere_desk");
  if (!main_mutex.IsOpen() || main_mutex.TryLock() == qm::platform::WaitResult::Timeout) {
    std::fprintf(stderr, "launcher: another shell holds the main mutex\n");
    return 1;
  }
  // Effects run in the VST host service, as under the shell (its default).
  setenv("QUILLMERE_DESK_DISABLE_VST_SERVICE", "0", 0);
  // The folders the shell passes: program data and materials in the user's
  // data folder, the library beside the runtime folder (resources/library).
  const std::string program_data = qm::platform::ProgramDataDir();
  const std::string materials = qm::platform::MaterialsDir();
  std::string engine_dir = argv[1];
  engine_dir = engine_dir.substr(0, engine_dir.find_last_of('/') + 1);
  const std::string library = qm::platform::LibraryDirOf(engine_dir.empty() ? "." : engine_dir);
  qm::platform::MakeDirs(program_data);
  qm::platform::MakeDirs(qm::platform::ProgramDataCacheDir());
  qm::platform::MakeDirs(materials);
  setenv("QUILLMERE_DESK_PROGRAM_DATA_DIR", program_data.c_str(), 0);
  setenv("QUILLMERE_DESK_MATERIALS_DIR", materials.c_str(), 0);
  setenv("QUILLMERE_DESK_LIBRARY_DIR", library.c_str(), 0);

  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  pid_t engine = -1;
  char* child_argv[] = {argv[1], nullptr};
  if (posix_spawn(&engine, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
    std::perror("launcher: cannot start the engine");
    return 1;
  }
  std::fprintf(stderr, "launcher: engine pid %d; Ctrl-C stops it\n", static_cast<int>(engine));

  int status = 0;
  while (!g_stop) {
    pid_t r = waitpid(engine, &status, WNOHANG);
    if (r == engine) {
      std::fprintf(stderr, "launcher: engine exited (%d)\n",
                   WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  qm::platform::NamedEvent exit_event("Global\\orvena_quillmere_desk_rudadazo_exit", true, true);
  exit_event.Reset();
  bool exited = false;
  for (int i = 0; i < 30 && !exited; ++i) {  // 1.5 s in 50 ms steps
    exited = waitpid(engine, &status, WNOHANG) == engine;
    if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!exited) {
    kill(engine, SIGKILL);
    waitpid(engine, &status, 0);
  }
  exit_event.Set();
  std::fprintf(stderr, "launcher: engine stopped\n");
  return 0;
}
