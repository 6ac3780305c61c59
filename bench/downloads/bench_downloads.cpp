// The download task over loopback: 256 MiB (or the MiB given) from the fake
// web service into a file, verified and promoted, beside SHA-256 and MD5 of
// the same bytes in memory. Prints both speeds, their ratio (aim: at least
// 0.8) and the growth of the resident high-water mark during the downloads
// (aim: below 32 MiB).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "shell/downloads/Digests.h"
#include "shell/downloads/Task.h"
#include "shell/services/AppHandle.h"
#include "shell/testing/FakeWeb.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kBlock = 1 << 20;

// Peak resident set size of the process so far, in KiB. The number follows the six characters of
// the tag; strtol skips the blanks before it and stops at the unit. The result is 0 when the line
// cannot be read.
long HighWaterKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
  const std::uint64_t bytes = mib << 20;
  qm::testkit::ScratchDir scratch(argc > 2 ? std::string(argv[2]) + "/qm-bench-downloads" : "qm-bench-downloads");
  std::vector<char> block(kBlock);
  std::uint32_t x = 12345;
  // A fixed seed gives every run the same bytes. The top byte of each state is used because the
  // low bits of such a generator repeat after short periods.
  for (char& c : block) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }

  testing::FakeWebService web;
  testing::FakeReply reply;
  reply.generated_size = bytes;
  // The content depends on the offset alone, so the service may ask for pieces of any size. A
  // request for 1,000 bytes at offset 1,048,000 copies the block's last 576 bytes, then 424 from
  // its start. The lambda refers to the block, which has to outlive the web service.
  reply.fill = [&block](std::uint64_t offset, char* out, std::size_t n) {
    while (n > 0) {
      std::size_t at = static_cast<std::size_t>(offset % kBlock);
      std::size_t take = std::min(n, kBlock - at);
      std::copy(block.data() + at, block.data() + at + take, out);
      out += take;
      offset += take;
      n -= take;
    }
  };
  web.Reply("/big.bin", reply);
  services::NullAppHandle app;

  const int runs = 3;
  double best_download = 1e9, best_digest = 1e9;
  std::string download_sha, memory_sha;
  long before_kib = HighWaterKiB();
  for (int run = 0; run < runs; ++run) {
    downloads::DownloadItem item{"bench", {web.Url("/big.bin")}, scratch.File("big.bin"), std::nullopt, std::nullopt,
                                 bytes, false};
    ::unlink(item.target.c_str());
    ::unlink((item.target + ".verified").c_str());
    // The old target and its .verified companion are removed before the clock starts, so a run
    // neither finds the previous result nor pays for deleting it.
    auto start = Clock::now();
    auto result = downloads::RunDownloadTask(item, app);
    double took = Seconds(Clock::now() - start);
    if (!result) {
      std::fprintf(stderr, "download failed: %s\n", result.error().c_str());
      return 1;
    }
    best_download = std::min(best_download, took);
    download_sha = result.value().sha256;
  }
  // Read before the in-memory copy below is allocated; its full size would otherwise count as
  // growth caused by the downloads.
  long growth_kib = HighWaterKiB() - before_kib;

  std::vector<char> memory(bytes);
  // Repeats the block just as the reply's fill does, so both digests cover the same bytes. The
  // total is a whole number of MiB, so the last copy ends exactly at the end of the buffer.
  for (std::uint64_t at = 0; at < bytes; at += kBlock) std::copy(block.begin(), block.end(), memory.begin() + at);
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    downloads::DigestState state;
    for (std::uint64_t at = 0; at < bytes; at += kBlock) state.Update(memory.data() + at, kBlock);
    memory_sha = state.Finish().sha256;
    best_digest = std::min(best_digest, Seconds(Clock::now() - start));
  }

  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("download task over loopback: %.0f MB/s (%llu MiB, best of %d)\n", mb / best_download,
              static_cast<unsigned long long>(mib), runs);
  std::printf("SHA-256 + MD5 in memory:     %.0f MB/s\n", mb / best_digest);
  // Speed is size over time, so the ratio of speeds is the inverse ratio of times: 0.5 s for the
  // digests and 0.6 s for the download give 0.83.
  std::printf("ratio download / digests:    %.2f (aim >= 0.8)\n", best_digest / best_download);
  std::printf("resident high-water growth:  %.1f MiB (aim < 32)\n", static_cast<double>(growth_kib) / 1024.0);
  if (download_sha != memory_sha) {
    std::fprintf(stderr, "digest differs: %s vs %s\n", download_sha.c_str(), memory_sha.c_str());
    return 1;
  }
  return 0;
}
