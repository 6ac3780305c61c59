// A raw loopback client of the bridge for the service's tests: connects,
// sends whole requests (or pieces of them) and reads replies, every read
// bounded by a time-out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "interfaces/VstWire.h"
#include "testkit/Ports.h"

namespace servicetest {

using qm::testkit::FreePort;

class WireClient {
 public:
  WireClient() = default;
  explicit WireClient(std::uint16_t port) { Connect(port); }
  ~WireClient() { Close(); }
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  bool Connect(std::uint16_t port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Close();
      return false;
    }
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool Open() const { return fd_ >= 0; }

  bool Send(const void* data, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
      const ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  bool SendU32(std::uint32_t v) {
    std::uint8_t b[4];
    qm::vstwire::SetU32(b, v);
    return Send(b, 4);
  }
  // Exactly n bytes within `timeout`; false when the peer closed or time ran out.
  bool Recv(void* data, std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    auto* p = static_cast<std::uint8_t*>(data);
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd f{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&f, 1, int(left.count())) <= 0) return false;
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= std::size_t(r);
    }
    return true;
  }
  // Whether the service closed the connection (end of stream) within `timeout`.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000)) {
    pollfd f{fd_, POLLIN, 0};
    if (::poll(&f, 1, int(timeout.count())) <= 0) return false;
    std::uint8_t b;
    const ssize_t r = ::recv(fd_, &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
  }

  // One control exchange: the result and what follows it (up to `answer`
  // bytes); nullopt when no reply came.
  std::optional<std::int32_t> Command(std::uint32_t command, const std::vector<std::uint8_t>& payload,
                                      std::vector<std::uint8_t>* answer = nullptr, std::size_t answerBytes = 0) {
    std::uint8_t header[qm::vstwire::kCtrlHeaderBytes];
    qm::vstwire::EncodeCtrlHeader(header, command, static_cast<std::uint32_t>(payload.size()));
    if (!Send(header, sizeof header) || (!payload.empty() && !Send(payload.data(), payload.size()))) return std::nullopt;
    std::uint8_t reply[4];
    if (!Recv(reply, 4)) return std::nullopt;
    const std::int32_t result = qm::vstwire::GetI32(reply);
    if (answer && answerBytes) {
      answer->assign(answerBytes, 0);
      if (!Recv(answer->data(), answerBytes)) return std::nullopt;
    }
    return result;
  }
  // One audio exchange; false when no whole reply came.
  bool Audio(const std::vector<float>& in, std::vector<float>& out) {
    const std::uint32_t n = static_cast<std::uint32_t>(in.size() * sizeof(float));
    if (!SendU32(n) || !Send(in.data(), n)) return false;
    out.assign(in.size(), 0.0f);
    return Recv(out.data(), n);
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};


// Whether something accepts connections on the port within `timeout`.
inline bool Listening(std::uint16_t port, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    WireClient c;
    if (c.Connect(port)) return true;
  }
  return false;
}

}  // namespace servicetest
