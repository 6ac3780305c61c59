/*
 * Opens the proxy's client sockets and moves whole buffers over them. VstConnectSocket connects in
 * non-blocking mode so that it can bound the wait itself, then turns the socket back to blocking
 * and sets kernel time-outs. SendBuf and RecvBuf rely on those time-outs to come back from a
 * silent peer. Both loop until the full size has passed; after a false return the stream may stand
 * in the middle of a message, so the next exchange can't simply follow on the same connection.
 */
#include "VstSocket.h"

#include "VstLog.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::vstproxy {
namespace {

constexpr int kConnectWaitMs = 1000;
constexpr int kBufferBytes = 65536;

// Reads the status flags first so that only O_NONBLOCK changes and the descriptor's other flags
// stay as they are.
bool SetBlocking(int fd, bool blocking) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

void ApplyOptions(int fd, std::chrono::milliseconds io_timeout) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    VstPrint("VST Connect warning: failed to set TCP_NODELAY\n");
  }
  const int bytes = kBufferBytes;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  timeval tv{};
  // tv_usec must stay below one million, so whole seconds are split off: 5000 ms becomes 5 s and 0
  // us, 20 ms becomes 0 s and 20000 us. A time-out of zero would tell the kernel to wait without
  // limit.
  tv.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((io_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool IsReset(int e) { return e == ECONNRESET || e == ECONNABORTED || e == EPIPE; }
// When SO_RCVTIMEO or SO_SNDTIMEO runs out, a blocking socket reports EAGAIN or EWOULDBLOCK;
// ETIMEDOUT comes from TCP itself.
bool IsTimeout(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT; }

}  // namespace

int VstConnectSocket(int& slot, const std::string& ip, std::uint16_t port, std::chrono::milliseconds io_timeout) {
  if (ip.empty() || port == 0) {
    VstPrint("VST Connect error: invalid ip or port (ip=%s, port=%d)\n", ip.c_str(), port);
    return -1;
  }
  if (slot >= 0) ::close(slot);
  slot = -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    VstPrint("VST Connect error: socket creation failed, error=%d\n", errno);
    return -2;
  }
  if (!SetBlocking(fd, false)) VstPrint("VST Connect warning: failed to set non-blocking mode\n");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) {
    VstPrint("VST Connect error: invalid IP address %s\n", ip.c_str());
    ::close(fd);
    return -1;
  }
  bool connected = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    connected = true;
  } else if (errno == EINPROGRESS) {
    // A pending connect also turns the socket writable when it fails, so POLLOUT alone proves
    // nothing; SO_ERROR gives the outcome.
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, kConnectWaitMs);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      int error = 0;
      socklen_t len = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
      if (error == 0) {
        connected = true;
      } else {
        VstPrint("VST Connect error: connection failed, error=%d\n", error);
      }
    } else {
      VstPrint("VST Connect error: connection timeout\n");
    }
  } else {
    VstPrint("VST Connect error: connect() failed, error=%d\n", errno);
  }
  if (!connected) {
    ::close(fd);
    return -3;
  }
  SetBlocking(fd, true);
  // Both paths get the options: on Linux a loopback connect is usually the
  // pending one, and without time-outs a frozen service would hold its
  // caller for ever.
  ApplyOptions(fd, io_timeout);
  // Ownership passes to the caller here; until this line each failure closes the descriptor
  // locally.
  slot = fd;
  return 0;
}

bool SendBuf(int fd, const void* data, std::size_t size, bool more) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    // TCP_NODELAY would push a short header out at once; MSG_MORE holds it back so that it can
    // share a segment with the bytes that follow.
    const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    // errno is copied before the printing below can change it. A return of 0 sets no errno and
    // counts as an I/O error, so the loop can't spin on it.
    const int e = n < 0 ? errno : EIO;
    if (e == EINTR) continue;
    if (IsTimeout(e)) {
      VstPrint("VST _sendBuf timeout after %u/%u bytes\n", unsigned(done), unsigned(size));
    } else if (IsReset(e)) {
      VstPrint("VST _sendBuf connection reset/aborted\n");
    } else {
      VstPrint("VST _sendBuf error: %d after %u/%u bytes\n", e, unsigned(done), unsigned(size));
    }
    return false;
  }
  return true;
}

bool RecvBuf(int fd, void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    // The time-out starts anew with each recv call: it bounds the silence between two pieces, not
    // the whole receive.
    const ssize_t n = ::recv(fd, p + done, size - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      VstPrint("VST _recvBuf connection closed by peer\n");
      return false;
    }
    const int e = errno;
    if (e == EINTR) continue;
    if (IsTimeout(e)) {
      VstPrint("VST _recvBuf timeout after %u/%u bytes\n", unsigned(done), unsigned(size));
    } else if (IsReset(e)) {
      VstPrint("VST _recvBuf connection reset/aborted\n");
    } else {
      VstPrint("VST _recvBuf error: %d after %u/%u bytes\n", e, unsigned(done), unsigned(size));
    }
    return false;
  }
  return true;
}

}  // namespace qm::vstproxy
