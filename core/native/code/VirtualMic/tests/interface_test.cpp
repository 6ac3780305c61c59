// The device-interface client's bounded wait: a late answer never passes for
// the answer of a later request.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "testkit/ScratchDir.h"
#include "port/DeviceInterface.h"

namespace qm::vmic::test {
namespace {

using namespace qm::vmic::port;
using namespace std::chrono_literals;
using qm::testkit::ScratchDir;

TEST(InterfaceClient, LateAnswerIsDiscardedNotTakenForTheNextOne) {
  ScratchDir dir;
  std::atomic<int> delayMs{0};
  InterfaceServer server(dir.path() + "/devices");
  // Answers each request with its control code as the status.
  ASSERT_TRUE(server.Publish("echo", [&](std::uint32_t code, const std::uint8_t*, std::uint32_t, std::uint8_t*,
                                         std::uint32_t, std::uint64_t*) {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
    return static_cast<NTSTATUS>(code);
  }));
  InterfaceClient client;
  ASSERT_TRUE(client.Connect(server.PathOf("echo")));
  ASSERT_TRUE(client.SetTimeout(50ms));

  NTSTATUS status = -1;
  std::uint32_t info = 0;
  ASSERT_TRUE(client.Control(1, nullptr, 0, nullptr, 0, &status, &info));
  EXPECT_EQ(status, 1);

  delayMs = 300;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Control(2, nullptr, 0, nullptr, 0, &status, &info));
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms) << "the wait was not bounded";
  // The server still works on request 2: nothing is sent meanwhile.
  delayMs = 0;
  EXPECT_FALSE(client.Control(3, nullptr, 0, nullptr, 0, &status, &info));
  EXPECT_EQ(errno, EBUSY);

  // Once the late answer is in, it is dropped and the next request gets its own.
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(client.Control(4, nullptr, 0, nullptr, 0, &status, &info)) << std::strerror(errno);
  EXPECT_EQ(status, 4);
  ASSERT_TRUE(client.Control(5, nullptr, 0, nullptr, 0, &status, &info));
  EXPECT_EQ(status, 5);
}

}  // namespace
}  // namespace qm::vmic::test
