// The system's process list and the owners of TCP listeners, read from
// /proc (or from a tree laid out like it, for tests).
//
// A process entry holds its pid, its parent's pid and its name: the file
// name of its executable (/proc/<pid>/exe), else its command name
// (/proc/<pid>/comm) when the executable cannot be read (another user's
// process, a kernel thread). Processes that have ended and wait to be
// reaped are not listed.
//
// The owner of a TCP listener: the first row of <proc>/net/tcp in the LISTEN
// state with the local port (else the first such row of <proc>/net/tcp6
// whose address takes IPv4: mapped, as dual-stack servers bind 127.0.0.1,
// or unspecified), then the process holding a descriptor of that row's
// socket inode (a scan of <proc>/<pid>/fd). A row whose socket no visible
// process holds (another user's) has no pid.
//
// Control code only: reads many small files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};

// Every live process, in ascending pid order.
std::vector<ProcessEntry> ProcessSnapshot(const std::string& proc_root = "/proc");
// The name of one process; none when it is not there (or has ended).
std::optional<std::string> ProcessName(pid_t pid, const std::string& proc_root = "/proc");

struct TcpListenerOwner {
  std::uint64_t inode = 0;
  std::optional<pid_t> pid;  // none when no visible process holds the socket
};

// The listener of 127.0.0.1 or any address on `port`; none without a row.
std::optional<TcpListenerOwner> FindTcpListener(std::uint16_t port, const std::string& proc_root = "/proc");

// ASCII letters compared without regard to case; other bytes exactly.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace qm::platform
