// Copies the engine's standard output and standard error into the log, line
// by line: at most 120 lines per stream per 60 s window (a summary line
// counts the rest), each cut to 500 characters, invalid UTF-8 as U+FFFD,
// blank lines dropped.
#pragma once

#include <string>
#include <string_view>

namespace qm::shell::logging {

inline constexpr std::size_t kEngineLineChars = 500;
inline constexpr std::size_t kWebviewMessageChars = 4000;

// Reads `fd` to its end on the calling thread, logging at Info under `target`;
// closes `fd`. Times come from the shell's clock.
void ForwardPipeLines(int fd, std::string_view target);

// Each takes ownership of a pipe's read end and forwards it on a detached
// thread "<target> reader" (targets "engine::stdout", "engine::stderr").
void SpawnStdoutForwarder(int fd);
void SpawnStderrForwarder(int fd);
void SpawnForwarder(int fd, std::string target);

}  // namespace qm::shell::logging
