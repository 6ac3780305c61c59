// quillmere_desk: the desktop shell's entry. An installer mode runs first
// and its exit code ends the process before anything else starts; otherwise
// this form opens the log (the file, the toolkit's messages, the panic
// hook), writes the start-up line and exits 0; the application run comes
// with the shell's entry proper.
#include <unistd.h>

#include <string>
#include <vector>

#include "shell/lifecycle/Lifecycle.h"

#include "shell/logging/Log.h"
#include "shell/logging/LogFile.h"

namespace logging = qm::shell::logging;

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (const auto code = qm::shell::lifecycle::RunInstallerMode(args, qm::shell::services::DefaultServices())) {
    return *code;
  }
  const auto dir = logging::ResolveLogDir();
  std::string folder_text = dir.ok() ? dir.value() : dir.error();
  if (dir.ok()) {
    const auto file = logging::OpenLogFile(dir.value());
    if (!file.ok()) folder_text = "Cannot resolve the log folder: " + file.error();
  }
  logging::InstallGlibLogWriter();
  logging::InstallPanicHook();
  logging::Log(logging::Level::Info, logging::kShellTarget, "Quillmere {} started: PID {}, {} {}, log folder {}",
               QM_SHELL_VERSION, static_cast<long>(getpid()), "linux", "x86_64", folder_text);
  logging::Flush();
  return 0;
}
