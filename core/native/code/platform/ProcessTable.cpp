/*
 * Walks a proc tree to list live processes and to find which process holds a listening TCP port.
 * Both public paths start from directory names: Pids gathers the numeric ones, then EntryOf reads
 * each process's stat and name, while HolderOf scans its descriptors. FindTcpListener works in two
 * steps, first from port to socket inode through the net tables, then from inode to pid. Nothing
 * is cached or locked, so a process may vanish between two reads; a failed read then just drops
 * that entry.
 */
#include "platform/ProcessTable.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qm::platform {
namespace {

// Accepts a name made of digits only, which sets "1234" apart from entries such as "self" or
// "net". The range is checked after every digit, so value is at most INT_MAX before the next
// multiplication; "2147483648" is refused at its last digit.
std::optional<pid_t> PidOf(const char* name) {
  if (!name || !*name) return std::nullopt;
  long value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + (*p - '0');
    if (value > INT_MAX) return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

std::vector<pid_t> Pids(const std::string& proc_root) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(proc_root.c_str());
  // A root that cannot be opened looks the same to callers as one without processes: an empty
  // list.
  if (!dir) return pids;
  while (dirent* e = ::readdir(dir)) {
    if (auto pid = PidOf(e->d_name)) pids.push_back(*pid);
  }
  ::closedir(dir);
  // readdir promises no order. Sorting gives ProcessSnapshot its ascending pids and makes HolderOf
  // settle on the lowest pid when several processes share a socket.
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<std::string> ReadLink(const std::string& path) {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminator, so the string is built from the returned length.
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<std::string> ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

struct StatFields {
  char state = '?';
  pid_t parent = 0;
};

// "<pid> (<comm>) <state> <ppid> ..."; the command name may hold spaces and
// parentheses, so the fields start after the last ')'.
std::optional<StatFields> ReadStat(const std::string& dir) {
  auto line = ReadFirstLine(dir + "/stat");
  if (!line) return std::nullopt;
  // For "7 (a) b) S 1" the last ')' is the one before " S 1", which gives state 'S' and parent 1.
  // Searching from the front would stop inside the command name.
  const auto close = line->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line->substr(close + 1));
  StatFields f;
  long parent = 0;
  if (!(rest >> f.state >> parent)) return std::nullopt;
  f.parent = static_cast<pid_t>(parent);
  return f;
}

std::optional<std::string> NameIn(const std::string& dir) {
  if (auto exe = ReadLink(dir + "/exe")) {
    std::string path = *exe;
    // Linux adds this suffix to the exe link once the file has been unlinked, as after an upgrade
    // in place. "/opt/app (deleted)" thus still yields "app".
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
    const auto slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // A path that ends in '/' leaves no file name, so the command name is used instead.
    if (!base.empty()) return base;
  }
  return ReadFirstLine(dir + "/comm");
}

// Z is a zombie that waits for its parent to reap it; X and x are the kernel's letters for a dead
// process.
bool Ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

std::optional<ProcessEntry> EntryOf(pid_t pid, const std::string& proc_root) {
  const std::string dir = proc_root + "/" + std::to_string(pid);
  auto stat = ReadStat(dir);
  // The process may have exited since its pid was listed, so a missing stat file is a normal
  // outcome and not an error.
  if (!stat || Ended(stat->state)) return std::nullopt;
  auto name = NameIn(dir);
  if (!name) return std::nullopt;
  return ProcessEntry{pid, stat->parent, std::move(*name)};
}

// Whether a local address of <proc>/net/tcp6 takes IPv4 connections: an
// IPv4-mapped address (how gRPC and other dual-stack servers bind
// 127.0.0.1) or the unspecified one.
bool TakesIpv4(const std::string& address) {
  if (address.size() != 32) return false;
  const bool mapped = address.compare(0, 24, "0000000000000000FFFF0000") == 0;
  const bool any = address == std::string(32, '0');
  return mapped || any;
}

// The socket inode of the first LISTEN row on `port` in one table.
std::optional<std::uint64_t> ListenInodeIn(const std::string& path, std::uint16_t port, bool v6) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;  // the header
  while (std::getline(in, line)) {
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    // 0A is the kernel's hex code for the LISTEN state.
    if (state != "0A") continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (v6 && !TakesIpv4(local.substr(0, colon))) continue;
    char* end = nullptr;
    // The port is in hex: "0100007F:1F90" gives 0x1F90, which is 8080. The end pointer must reach
    // the terminator, so a field with trailing text is skipped.
    const unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (!end || *end != '\0' || local_port != port) continue;
    end = nullptr;
    const unsigned long long number = std::strtoull(inode.c_str(), &end, 10);
    if (!end || *end != '\0') continue;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

// The IPv4 listeners first, then the IPv6 sockets that take IPv4.
std::optional<std::uint64_t> ListenInode(std::uint16_t port, const std::string& proc_root) {
  if (auto inode = ListenInodeIn(proc_root + "/net/tcp", port, false)) return inode;
  return ListenInodeIn(proc_root + "/net/tcp6", port, true);
}

std::optional<pid_t> HolderOf(std::uint64_t inode, const std::string& proc_root) {
  // The link text of a socket descriptor is "socket:[<inode>]", so comparing text is enough and no
  // descriptor has to be opened.
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  for (pid_t pid : Pids(proc_root)) {
    const std::string fd_dir = proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fd_dir.c_str());
    // Descriptor folders of other users' processes usually cannot be opened. The scan goes on,
    // since a later pid may hold the same socket.
    if (!dir) continue;
    bool found = false;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      // A link that cannot be read gives an empty optional, which never equals a string, so a
      // descriptor closed during the scan is passed over.
      if (ReadLink(fd_dir + "/" + e->d_name) == wanted) {
        found = true;
        break;
      }
    }
    ::closedir(dir);
    // Returns only here, after closedir, so that a match does not leak the directory handle.
    if (found) return pid;
  }
  return std::nullopt;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::vector<ProcessEntry> ProcessSnapshot(const std::string& proc_root) {
  std::vector<ProcessEntry> list;
  for (pid_t pid : Pids(proc_root)) {
    if (auto entry = EntryOf(pid, proc_root)) list.push_back(std::move(*entry));
  }
  return list;
}

std::optional<std::string> ProcessName(pid_t pid, const std::string& proc_root) {
  if (pid <= 0) return std::nullopt;
  auto entry = EntryOf(pid, proc_root);
  if (!entry) return std::nullopt;
  return entry->name;
}

std::optional<TcpListenerOwner> FindTcpListener(std::uint16_t port, const std::string& proc_root) {
  auto inode = ListenInode(port, proc_root);
  if (!inode) return std::nullopt;
  TcpListenerOwner owner;
  owner.inode = *inode;
  // Inode 0: a socket that is going away; nobody can be found for it.
  if (*inode != 0) owner.pid = HolderOf(*inode, proc_root);
  return owner;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace qm::platform
