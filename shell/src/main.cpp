// quillmere_desk: the desktop shell's entry. An installer mode runs first
// and its exit code ends the process before anything else starts;
// otherwise the application runs until its window is gone.
#include <string>
#include <vector>

#include "shell/lifecycle/Lifecycle.h"
#include "shell/run/Run.h"
#include "shell/run/Wiring.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  static qm::shell::services::NullAppHandle no_window;
  if (const auto code = qm::shell::lifecycle::RunInstallerMode(args, qm::shell::run::ProgramServices(no_window))) {
    return *code;
  }
  qm::shell::run::RunShell(std::move(args));
}
