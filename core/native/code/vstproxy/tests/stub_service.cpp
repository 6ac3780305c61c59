// A stand-in for the host service, started by the proxy as x86/OrveVstSvc:
// "OrveVstSvc <ctrl_port> <data_port>". It answers every control request 0
// and every audio request with the samples times QM_STUB_GAIN (default 1).
// QM_STUB_LOG names a file it appends to: "start <pid> <ctrl> <data>" once,
// then "cmd <number> <length> <payload in hex>" per control request.
// QM_STUB_MODE: "serve" (default); "idle" listens on nothing; "mute" never
// answers audio requests.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Stays empty when QM_STUB_LOG is unset, which turns logging off.
std::string g_log;

// Opens the file in append mode for each line and writes text and newline in one call, so stubs
// that overlap during a restart add whole lines at the end instead of overwriting each other.
void Log(const std::string& line) {
  if (g_log.empty()) return;
  const int fd = open(g_log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

// SO_REUSEADDR lets a relaunched stub bind the port while connections of the previous one linger
// in TIME_WAIT. A port that still cannot be opened ends the process with code 3.
int Listen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
    std::fprintf(stderr, "stub: cannot listen on %d: %s\n", port, std::strerror(errno));
    std::exit(3);
  }
  return fd;
}

// recv may deliver fewer bytes than asked for, so it loops until n have arrived. A closed
// connection (0) and an error both give false, and the bytes read so far are of no use.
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
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would end
    // the stub.
    const ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::uint32_t U32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// One control request and its reply; false when the client is gone.
bool ServeControl(int fd) {
  // Two little-endian words: the command number, then the payload length in bytes.
  std::uint8_t header[8];
  if (!ReadAll(fd, header, sizeof header)) return false;
  std::vector<std::uint8_t> payload(U32(header + 4));
  if (!payload.empty() && !ReadAll(fd, payload.data(), payload.size())) return false;
  std::string hex;
  char b[3];
  for (std::uint8_t c : payload) {
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // Logged before the reply goes out, so a client that has its reply can already find the line.
  // Command 2 with 5 bytes reads "cmd 2 5 0300000001".
  Log("cmd " + std::to_string(U32(header)) + " " + std::to_string(payload.size()) + " " + hex);
  const std::int32_t reply = U32(header) <= 11 ? 0 : -1;
  return WriteAll(fd, &reply, sizeof reply);
}

// The leading count is in bytes, so 1920 samples arrive as 7680. A count that is 0, above 0x100000
// or no multiple of 4 drops the connection. buf belongs to the caller and is reused between
// requests.
bool ServeAudio(int fd, float gain, bool mute, std::vector<float>& buf) {
  std::uint8_t count[4];
  if (!ReadAll(fd, count, sizeof count)) return false;
  const std::uint32_t n = U32(count);
  if (n == 0 || n > 0x100000 || n % 4) return false;
  buf.resize(n / 4);
  if (!ReadAll(fd, buf.data(), n)) return false;
  // The request has been read in full and the connection stays open, so the client meets a
  // time-out, not a disconnect.
  if (mute) return true;
  for (float& s : buf) s *= gain;
  return WriteAll(fd, buf.data(), n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (const char* log = std::getenv("QM_STUB_LOG")) g_log = log;
  const std::string mode = std::getenv("QM_STUB_MODE") ? std::getenv("QM_STUB_MODE") : "serve";
  const float gain = std::getenv("QM_STUB_GAIN") ? std::strtof(std::getenv("QM_STUB_GAIN"), nullptr) : 1.0f;
  // Written before the listeners exist, so a start line does not yet mean that the ports accept
  // connections.
  Log("start " + std::to_string(getpid()) + " " + argv[1] + " " + argv[2]);
  if (mode == "idle") {
    for (;;) pause();
  }
  const bool mute = mode == "mute";
  const int listeners[2] = {Listen(std::atoi(argv[1])), Listen(std::atoi(argv[2]))};
  std::vector<int> clients[2];
  std::vector<float> buf;
  for (;;) {
    std::vector<pollfd> fds;
    for (int k = 0; k < 2; ++k) {
      // For each k the listener comes first and then its clients; the loop after poll advances at
      // in the same order, which is how an entry finds its socket.
      fds.push_back({listeners[k], POLLIN, 0});
      for (int c : clients[k]) fds.push_back({c, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 4;
    std::size_t at = 0;
    for (int k = 0; k < 2; ++k) {
      const bool incoming = fds[at++].revents & POLLIN;
      std::vector<int> keep;
      for (int c : clients[k]) {
        const pollfd& p = fds[at++];
        bool alive = true;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) alive = k == 0 ? ServeControl(c) : ServeAudio(c, gain, mute, buf);
        if (alive) {
          keep.push_back(c);
        } else {
          close(c);
        }
      }
      // Accepting after the clients were served keeps at in step, as the new socket has no entry
      // in fds during this round.
      if (incoming) {
        const int c = accept4(listeners[k], nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          const int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          keep.push_back(c);
        }
      }
      clients[k] = keep;
    }
  }
}
