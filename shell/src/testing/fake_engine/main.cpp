// A stand-in for QuillmereEngine in the shell's tests; its behaviour comes
// from the environment:
//   QM_FAKE_ENGINE_DUMP=FILE      writes "cwd=<folder>" and then every
//                                 variable of its environment, one a line
//   QM_FAKE_ENGINE_CHILD=FILE     starts a child (through the platform
//                                 layer, as the engine starts its helpers)
//                                 and writes the child's pid
//   QM_FAKE_ENGINE_EXIT_CODE=N    exits with N once the above are done
//   QM_FAKE_ENGINE_EXIT_EVENT=ignore   never looks at the exit event; else
//                                 the event (QUILLMERE_DESK_RUDADAZO_EXIT_EVENT)
//                                 is opened and a reset ends the program
//                                 with 0, leaving the event reset
//   QM_FAKE_ENGINE_READY=FILE     written ("ready") when all is set up
// Files are written whole under a temporary name and renamed, so a reader
// never sees half of one. The child sleeps until it is killed.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "platform/Process.h"

extern char** environ;

namespace {

const char* Env(const char* name) { return std::getenv(name); }

void WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

}  // namespace

int main() {
  if (const char* role = Env("QM_FAKE_ENGINE_ROLE"); role && std::string(role) == "child") SleepForever();

  if (const char* dump = Env("QM_FAKE_ENGINE_DUMP")) {
    char cwd[4096];
    std::string text = std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (char** e = environ; *e; ++e) text += std::string(*e) + "\n";
    WriteWhole(dump, text);
  }

  qm::platform::Process child;
  if (const char* child_file = Env("QM_FAKE_ENGINE_CHILD")) {
    qm::platform::SpawnOptions options;
    options.argv = {qm::platform::ExecutablePath()};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("QM_FAKE_ENGINE_ROLE=child");
    options.env = env;
    options.in = options.out = options.err = qm::platform::SpawnOptions::Stream::Null;
    if (!child.Start(options)) return 90;
    WriteWhole(child_file, std::to_string(child.Pid()) + "\n");
  }

  if (const char* code = Env("QM_FAKE_ENGINE_EXIT_CODE")) return std::atoi(code);

  const char* mode = Env("QM_FAKE_ENGINE_EXIT_EVENT");
  const bool honour = !mode || std::string(mode) != "ignore";
  qm::platform::NamedEvent exit_event;
  if (honour) {
    const char* name = Env("QUILLMERE_DESK_RUDADAZO_EXIT_EVENT");
    if (!exit_event.Open(name ? name : "Global\\orvena_quillmere_desk_rudadazo_exit", true, true)) return 91;
  }
  if (const char* ready = Env("QM_FAKE_ENGINE_READY")) WriteWhole(ready, "ready\n");
  if (!honour) SleepForever();
  while (exit_event.IsSet()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
