// A stand-in shell for the process tests: takes the main mutex, starts the
// engine named by QUILLMERE_DESK_ENGINE_EXE in the engine job, waits for the
// engine's ready file (QM_FAKE_ENGINE_READY), prints "<engine pid> <child
// pid>" (the pid in QM_FAKE_ENGINE_CHILD) and sleeps until it is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "shell/engine/Launch.h"
#include "shell/engine/Process.h"

using namespace qm::shell;

int main() {
  auto mutex = engine::CreateMainMutex();
  if (!mutex) return 2;
  const paths::AppDirs dirs = paths::ResolveAppDirs();
  auto exe = engine::FindEngineExe(dirs);
  if (!exe) return 3;
  engine::EngineCommand command = engine::NewEngineCommand(exe.value());
  command.options.out = command.options.err = qm::platform::SpawnOptions::Stream::Null;
  engine::ApplyLaunchEnv(engine::BuildLaunchConfig(exe.value(), dirs), command);
  auto child = engine::SpawnEngine(command, exe.value());
  if (!child) return 4;
  engine::AssignToEngineJob(child.value());
  const char* ready = std::getenv("QM_FAKE_ENGINE_READY");
  const char* child_file = std::getenv("QM_FAKE_ENGINE_CHILD");
  if (!ready || !child_file) return 5;
  for (int i = 0; i < 1000 && access(ready, F_OK) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  long grandchild = 0;
  std::ifstream(child_file) >> grandchild;
  std::printf("%d %ld\n", static_cast<int>(child.value().Pid()), grandchild);
  std::fflush(stdout);
  for (;;) pause();
}
