/*
 * Finds a port by binding a loopback socket and closing it at once, so the number is reported but
 * not reserved.
 */
#include "Ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace qm::testkit {
namespace {

// Binds a loopback socket to `port` (0: any); the port bound, 0 on failure.
std::uint16_t BindLoopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof a;
  // getsockname reads back the number the kernel chose when port is 0.
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  ::close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

}  // namespace

std::uint16_t FreePort() {
  unsigned low = 32768;
  // If the file cannot be opened, low stays 32768 and picks run from 10240 to 32767.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
  if (low > 10240) {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<unsigned> pick(10240, low - 1);
    for (int attempt = 0; attempt < 64; ++attempt) {
      if (const std::uint16_t port = BindLoopback(static_cast<std::uint16_t>(pick(random)))) return port;
    }
  }
  // No pick could be bound, or the range starts too low to leave room: the kernel chooses.
  return BindLoopback(0);
}

}  // namespace qm::testkit
