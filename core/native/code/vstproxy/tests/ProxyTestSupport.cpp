/*
 * Gives the proxy's tests a loaded library, a scratch working folder, a reader for the stub's log
 * and a scripted TCP service. FakeService runs one thread that polls two listeners and their
 * clients and serves one request at a time, while the test thread sets its script and reads its
 * captures under one mutex. A request is recorded before its reply is written, so a test that has
 * received the reply can look at the request without waiting. StubLog has no such link to its
 * writer: it reads the log file again for each query, and its Wait methods poll.
 */
#include "ProxyTestSupport.h"

#include "platform/DynamicLibrary.h"
#include "platform/Process.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace vstproxy_test {
namespace {

int ListenLoopback(std::uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname then tells which, and
  // that is handed back in host byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  port = ntohs(a.sin_port);
  return fd;
}

bool ReadAll(int fd, void* data, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool WriteAll(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// Puts the value together from its lowest byte up, whatever the host's byte order: 0c 00 00 00
// gives 12.
std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

char StateOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which stands in parentheses and may hold some
  // itself, so the search runs from the end: "12 (a) b) Z 1" gives 'Z'. For a process that is gone
  // the text is empty and the result is 0.
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

}  // namespace

IVstProxy* NewProxy() {
  // Both statics live until the process exits, so the factory pointer never outlives the library
  // it points into. If the load throws, the factory stays uninitialised and the next call tries
  // again.
  static CreateVstProxyFn factory = [] {
    static qm::platform::DynamicLibrary library;
    if (!library.Load("QuillmereVstProxy.dll")) throw std::runtime_error(library.Error());
    return library.Function<CreateVstProxyFn>(kCreateVstProxyName);
  }();
  return factory ? factory() : nullptr;
}


int OwnZombies() {
  int count = 0;
  for (pid_t pid : qm::platform::DescendantsOf(getpid())) {
    if (StateOf(pid) == 'Z') ++count;
  }
  return count;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  char b[3];
  for (std::uint8_t c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex;
}

WorkDir::WorkDir() {
  char buf[4096];
  old_ = getcwd(buf, sizeof buf) ? buf : "/";
  if (chdir(dir_.path().c_str()) != 0) std::abort();
  unsetenv("QUILLMERE_DESK_VST_CTRL_PORT");
  unsetenv("QUILLMERE_DESK_VST_DATA_PORT");
}

// Members are destroyed after this body, so the process has left the scratch folder before dir_
// goes.
WorkDir::~WorkDir() { (void)!chdir(old_.c_str()); }

std::vector<std::string> StubLog::Lines() const {
  // A file that does not exist yet reads as no lines, which the Wait methods take as nothing
  // logged so far.
  std::ifstream in(path_);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> StubLog::Starts() const {
  std::vector<pid_t> pids;
  for (const std::string& line : Lines()) {
    // atoi starts behind the six characters of "start " and stops at the next space, so "start 41
    // 11034 11035" gives 41.
    if (line.rfind("start ", 0) == 0) pids.push_back(static_cast<pid_t>(std::atoi(line.c_str() + 6)));
  }
  return pids;
}

std::string StubLog::Ports(pid_t pid) const {
  // The closing space keeps pid 41 from matching the line of pid 412.
  const std::string prefix = "start " + std::to_string(pid) + " ";
  for (const std::string& line : Lines()) {
    if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

std::vector<std::string> StubLog::Commands(pid_t pid) const {
  std::vector<std::string> commands;
  // A "cmd" line names no pid; it belongs to the nearest "start" line above it, and `mine` follows
  // that while the log is read downwards.
  bool mine = false;
  for (const std::string& line : Lines()) {
    if (line.rfind("start ", 0) == 0) mine = std::atoi(line.c_str() + 6) == pid;
    if (mine && line.rfind("cmd ", 0) == 0) commands.push_back(line.substr(4));
  }
  return commands;
}

namespace {

template <typename Done>
bool WaitUntil(std::chrono::milliseconds timeout, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so even a zero timeout gets one check.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

bool StubLog::WaitStarts(std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return Starts().size() >= n; });
}

bool StubLog::WaitCommands(pid_t pid, std::size_t n, std::chrono::milliseconds timeout) const {
  return WaitUntil(timeout, [&] { return Commands(pid).size() >= n; });
}

FakeService::FakeService() {
  listeners_[0] = ListenLoopback(ports_[0]);
  listeners_[1] = ListenLoopback(ports_[1]);
  if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The thread starts last, because Loop uses the listeners and the pipe without a lock.
  thread_ = std::thread(&FakeService::Loop, this);
}

FakeService::~FakeService() {
  (void)!write(wake_[1], "x", 1);
  // The byte just written ends Loop's poll. The descriptors may be closed only after the join,
  // since Loop uses them until it returns.
  thread_.join();
  for (int fd : {listeners_[0], listeners_[1], wake_[0], wake_[1]}) close(fd);
}

void FakeService::Answer(std::uint32_t command, std::int32_t reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_[command] = reply;
}

void FakeService::DropControlOnNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_next_ = true;
}

void FakeService::DropAudioOnNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  drop_audio_ = true;
}

std::vector<std::vector<std::uint8_t>> FakeService::Requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeService::RequestsHex() {
  std::vector<std::string> hex;
  for (const auto& r : Requests()) hex.push_back(Hex(r));
  return hex;
}

void FakeService::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::vector<std::uint8_t> FakeService::LastAudio() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_audio_;
}

int FakeService::AudioRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_requests_;
}

bool FakeService::ServeControl(int fd) {
  std::vector<std::uint8_t> request(8);
  if (!ReadAll(fd, request.data(), 8)) return false;
  // The second header field counts the payload only: a length of 0x18 makes a buffer of 8 + 24 =
  // 32 bytes.
  request.resize(8 + U32(request.data() + 4));
  if (request.size() > 8 && !ReadAll(fd, request.data() + 8, request.size() - 8)) return false;
  std::int32_t reply = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    // The request is already recorded, so a dropped one still counts in Requests. Returning false
    // makes Loop close the connection, which the proxy sees in place of a reply; the flag clears
    // itself so that only one request is hit.
    if (drop_next_) {
      drop_next_ = false;
      return false;
    }
    if (auto it = answers_.find(U32(request.data())); it != answers_.end()) reply = it->second;
  }
  return WriteAll(fd, &reply, sizeof reply);
}

bool FakeService::ServeAudio(int fd) {
  std::vector<std::uint8_t> request(4);
  if (!ReadAll(fd, request.data(), 4)) return false;
  const std::uint32_t n = U32(request.data());
  // An empty block or one above 1 MiB ends the connection before its count can size the buffer.
  if (n == 0 || n > 0x100000) return false;
  request.resize(4 + n);
  if (!ReadAll(fd, request.data() + 4, n)) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last_audio_ = request;
    ++audio_requests_;
    if (drop_audio_) {
      drop_audio_ = false;
      return false;
    }
  }
  // The reply is the samples alone, without the count that came before them.
  return WriteAll(fd, request.data() + 4, n);
}

void FakeService::Loop() {
  std::vector<int> clients[2];
  for (;;) {
    // The set is rebuilt each round in a fixed order: the pipe, then for each kind its listener
    // and its clients. With one client of each kind that is pipe 0, control 1 and 2, audio 3 and
    // 4. The loop below walks `at` through the same order, so clients[k] may be replaced only
    // after its entries have been passed.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
    for (int k = 0; k < 2; ++k) {
      fds.push_back({listeners_[k], POLLIN, 0});
      for (int c : clients[k]) fds.push_back({c, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) break;
    std::size_t at = 1;
    for (int k = 0; k < 2; ++k) {
      const bool incoming = fds[at++].revents & POLLIN;
      std::vector<int> keep;
      for (int c : clients[k]) {
        const pollfd& p = fds[at++];
        bool alive = true;
        // A hang-up goes to the serve call too: its read fails, and the client is dropped like any
        // other that returned false.
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) alive = k == 0 ? ServeControl(c) : ServeAudio(c);
        if (alive) {
          keep.push_back(c);
        } else {
          close(c);
        }
      }
      if (incoming) {
        // The new client has no entry in this round's set; it is served from the next round on.
        const int c = accept4(listeners_[k], nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) keep.push_back(c);
      }
      clients[k] = keep;
    }
  }
  for (auto& list : clients) {
    for (int c : list) close(c);
  }
}

}  // namespace vstproxy_test
