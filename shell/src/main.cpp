// quillmere_desk: the desktop shell's entry. This first form opens the log
// (the file, the toolkit's messages, the panic hook), writes the start-up
// line and exits 0; the installer modes and the application run come with
// the shell's entry proper.
#include <unistd.h>

#include "shell/logging/Log.h"
#include "shell/logging/LogFile.h"

namespace logging = qm::shell::logging;

int main() {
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
