/*
 * Opens a non-blocking loopback listening socket and runs a poll loop on its own thread that
 * accepts connections and passes them to gRPC. Bind makes the socket and a wake eventfd, Start
 * launches Loop, and Stop signals the eventfd, joins the thread and closes both descriptors. Loop
 * and Pause watch the same eventfd, so a stop ends either wait at once. Bind must come before
 * Start, which does nothing without a bound socket or while a thread is already running.
 */
#include "RpcListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/Log.h"

namespace engine {
namespace {

// Back-off after an accept that failed for want of descriptors or memory.
constexpr int kRetryMs = 100;

// The lowest descriptor number that would eat into the reserve.
long FdCeiling() {
  // -1 stands for no usable limit, and Loop then skips the check. With a soft limit of 1024 the
  // result is 1024 - 64 = 960, so descriptor 959 is served and 960 is refused.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(files.rlim_cur) - RpcListener::kReserveFds;
}

}  // namespace

RpcListener::~RpcListener() { Stop(); }

bool RpcListener::Bind(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, so the bind or listen error is kept for the caller.
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  listen_fd_ = fd;
  wake_fd_ = wake;
  return true;
}

void RpcListener::Start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  if (listen_fd_ < 0 || thread_.joinable()) return;
  acceptor_ = std::move(acceptor);
  thread_ = std::thread(&RpcListener::Loop, this);
}

void RpcListener::Stop() {
  if (wake_fd_ >= 0) {
    // The eventfd is not read back, so it stays readable after this write and the loop sees the
    // stop wherever it next waits.
    const uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof(one));
  }
  // The thread must end before the acceptor and descriptors go, because Loop uses them without a
  // lock.
  if (thread_.joinable()) thread_.join();
  acceptor_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

bool RpcListener::Pause(int ms) {
  // revents stays 0 on a timeout, which gives true. A signal restarts the wait with the full time.
  pollfd wake{wake_fd_, POLLIN, 0};
  while (poll(&wake, 1, ms) < 0 && errno == EINTR) {
  }
  return wake.revents == 0;
}

void RpcListener::Loop() {
  uint64_t refused = 0;  // in the current run of refusals
  bool failing = false;  // accept is failing for want of resources
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      if (!Pause(kRetryMs)) return;
      continue;
    }
    // Tested before accepting, so a stop wins over connections already waiting.
    if (fds[1].revents != 0) return;

    for (;;) {  // until the backlog is empty
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        // EMFILE, ENFILE, ENOBUFS, ENOMEM and the like: the connection waits
        // in the backlog; try again shortly.
        if (!failing) LogMessageUtf8("RPC port: accept failed (%s); retrying", std::strerror(errno));
        failing = true;
        // The waiting connection keeps listen_fd_ readable, so without this pause the outer poll
        // would return at once and the loop would spin.
        if (!Pause(kRetryMs)) return;
        break;
      }
      failing = false;
      const long ceiling = FdCeiling();
      // The kernel hands out the lowest free number, so one at or above the ceiling means those
      // below it are in use.
      if (ceiling >= 0 && fd >= ceiling) {
        close(fd);
        if (refused++ == 0)
          LogMessageUtf8("RPC port: refusing connections near the open-file limit (descriptor %d, limit %ld)",
                         fd, ceiling + RpcListener::kReserveFds);
        continue;
      }
      if (refused != 0) {
        LogMessageUtf8("RPC port: accepting again after %llu refused connections",
                       static_cast<unsigned long long>(refused));
        refused = 0;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters connection;
      connection.listener_fd = listen_fd_;
      connection.fd = fd;  // the server owns it from here
      acceptor_->HandleNewConnection(&connection);
    }
  }
}

}  // namespace engine
