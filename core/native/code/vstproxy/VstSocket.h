// The proxy's TCP client sockets: connecting one with its options, and whole
// sends and receives that print one line on failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qm::vstproxy {

// Connects an IPv4 TCP socket to ip:port within 1 s and puts it in `slot`
// (which the caller has emptied): 0; -1 for an empty or invalid address or
// port 0 (the slot untouched); -2 when no socket can be made; -3 when the
// connection fails or times out (the slot emptied). A connected socket is
// blocking with TCP no-delay, 64 KiB buffers and `io_timeout` on sends and
// receives.
int VstConnectSocket(int& slot, const std::string& ip, std::uint16_t port, std::chrono::milliseconds io_timeout);

// Sends or receives exactly `size` bytes (sends never raise SIGPIPE). False
// after printing the failure's line; `more` marks a send that more bytes
// follow at once.
bool SendBuf(int fd, const void* data, std::size_t size, bool more = false);
bool RecvBuf(int fd, void* data, std::size_t size);

}  // namespace qm::vstproxy
