// Loopback ports for tests that start servers.
#pragma once

#include <cstdint>

namespace qm::testkit {

// A loopback TCP port that was free a moment ago, taken below the kernel's
// ephemeral range, so that the system does not hand it to another socket
// (an outgoing connection, a bind to port 0) while a test's server is down
// between two starts on it.
std::uint16_t FreePort();

}  // namespace qm::testkit
