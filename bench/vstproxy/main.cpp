// One exchange of two 960-sample blocks (7,680 bytes) through the proxy to
// the stub service, which echoes them, against the same bytes sent and
// received on a plain loopback socket to the same stub. Both are timed
// interleaved in one run; figures as fractions of the 20 ms block.
#include "ProxyTestSupport.h"
#include "testkit/Ports.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSamples = 1920;
constexpr int kRounds = 3000;
// The length of one block, though an exchange carries two: an exchange of 200 us prints as 0.0100.
constexpr double kBlockUs = 20000.0;

struct Stats {
  double median, p99;
};

// Sorts the caller's vector in place, so the order of rounds is lost, and needs at least one
// figure. With 3000 rounds the median is element 1500 and p99 element 2970.
Stats Measure(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Print(const char* what, Stats s) {
  std::printf("%-48s median %8.1f us  p99 %8.1f us  = %.4f / %.4f of 20 ms\n", what, s.median, s.p99,
              s.median / kBlockUs, s.p99 / kBlockUs);
}

int Connect(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int one = 1;
  // Without this the kernel may hold back a short segment until earlier data is acknowledged, and
  // that wait would count as round-trip time.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool RawExchange(int fd, const float* in, float* out) {
  std::uint32_t n = kSamples * sizeof(float);
  // The byte count, 7680, goes first in host byte order. MSG_MORE holds these four bytes back to
  // leave with the samples, and MSG_NOSIGNAL turns a closed peer into an error return instead of
  // SIGPIPE.
  if (send(fd, &n, 4, MSG_NOSIGNAL | MSG_MORE) != 4) return false;
  if (send(fd, in, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return false;
  auto* p = reinterpret_cast<std::uint8_t*>(out);
  // A stream may deliver the echo in pieces, so n counts down the bytes still due; a return of 0
  // means the peer closed early.
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::uint32_t>(r);
  }
  return true;
}

}  // namespace

int main() {
  vstproxy_test::WorkDir dir;
  setenv("QM_STUB_MODE", "serve", 1);
  // Unit gain keeps the echo bit-identical, which the comparison of out with in relies on.
  setenv("QM_STUB_GAIN", "1", 1);
  const std::uint16_t ctrl = qm::testkit::FreePort(), data = qm::testkit::FreePort();
  IVstProxy* proxy = vstproxy_test::NewProxy();
  if (!proxy || proxy->setServer("127.0.0.1", ctrl, 0) != 0 || proxy->setServer("127.0.0.1", data, 1) != 0 ||
      proxy->start() != 0) {
    std::fprintf(stderr, "the proxy did not start the stub service\n");
    return 1;
  }
  const int raw = Connect(data);
  if (raw < 0) return 1;

  std::vector<float> in(kSamples), out(kSamples);
  // A ramp that repeats every 101 samples, which does not divide 960: the second block starts at
  // 51/101, not 0, so swapped blocks would fail the comparison.
  for (int i = 0; i < kSamples; ++i) in[i] = static_cast<float>(i % 101) / 101.0f;
  std::vector<double> ours, plain;
  // The 100 negative rounds run both paths in full but leave their times out, so connection and
  // cache warm-up stay out of the figures.
  for (int round = -100; round < kRounds; ++round) {
    auto t0 = Clock::now();
    const std::int32_t r = proxy->ProcAudioBuffer(1, kSamples, in.data(), out.data());
    auto t1 = Clock::now();
    if (r != 0 || out != in) {
      std::fprintf(stderr, "exchange failed (%d)\n", r);
      return 1;
    }
    if (round >= 0) ours.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    t0 = Clock::now();
    if (!RawExchange(raw, in.data(), out.data())) return 1;
    t1 = Clock::now();
    if (round >= 0) plain.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  close(raw);
  const Stats a = Measure(ours), b = Measure(plain);
  std::printf("one 1,920-sample exchange with an echoing service, %d rounds\n", kRounds);
  Print("ProcAudioBuffer through the proxy", a);
  Print("reference: plain socket round trip, same bytes", b);
  std::printf("ratio ours / reference: median %.2f, p99 %.2f\n", a.median / b.median, a.p99 / b.p99);
  proxy->stop();
  proxy->release();
  return 0;
}
