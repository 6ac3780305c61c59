// The log file and what feeds it at start-up: Quillmere.log (files of 5 MiB,
// 5 rotated files kept) in the application's log folder, the toolkit's
// messages through GLib's log writer, and the panic hook.
#pragma once

#include <cstddef>
#include <string>

#include "shell/base/Result.h"

namespace qm::shell::logging {

inline constexpr std::size_t kLogFileBytes = 5 * 1024 * 1024;
inline constexpr std::size_t kRotatedFiles = 5;

// <$LOCALAPPDATA, else $XDG_STATE_HOME>/com.orvena.quillmere/logs, or
// "Cannot resolve the log folder: ..." when neither is known.
base::Result<std::string> ResolveLogDir();

// Creates `dir` when missing and adds the rotating sink writing
// <dir>/Quillmere.log with the shell's line format; sets the filter (Info,
// the toolkit at Error). Returns the file's path.
base::Result<std::string> OpenLogFile(const std::string& dir, std::size_t max_bytes = kLogFileBytes,
                                      std::size_t rotated_files = kRotatedFiles);

// Routes GLib's (and so GTK's and WebKit's) messages into the log under the
// toolkit's target: error and critical at Error, warning at Warn, message and
// info at Info, debug at Debug. Once per process; later calls do nothing.
void InstallGlibLogWriter();

// Every panic is logged at Error, target quillmere_desk_lib, as
// "panic: <description>", then passed to the hook it replaced.
void InstallPanicHook();

}  // namespace qm::shell::logging
