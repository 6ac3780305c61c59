// The usage watcher's report of one recording process: window titles of
// that process only, for the browsers, before the occupancy report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FakeDevice.h"
#include "WatchOccupy.h"

namespace qm::micclient::test {
namespace {

struct Calls {
  std::vector<std::string> log;  // "title <ctx> <browser> <titles>" / "occupy <ctx> <pid> <path>"
};
std::string U8(const char16_t* s) {
  std::string out;
  for (; *s; ++s) out += static_cast<char>(*s < 0x80 ? *s : '?');
  return out;
}
void OnTitle(std::uint64_t ctx, const char16_t* browser, const char16_t* titles) {
  reinterpret_cast<Calls*>(ctx)->log.push_back("title " + U8(browser) + " " + U8(titles));
}
void OnOccupy(std::uint64_t ctx, std::uint32_t pid, const char16_t* path) {
  reinterpret_cast<Calls*>(ctx)->log.push_back("occupy " + std::to_string(pid) + " " + U8(path));
}

// No process has this id, so the stream's binary stands for its path.
constexpr std::uint32_t kPid = 0x7FFFFFF0u;

TEST(WatchOccupy, ReportsOfOneRecordingProcess) {
  PrivateFolders folders;
  const std::u16string longTitle(600, u'x');
  struct Case {
    const char* name;
    std::uint32_t pid;
    std::string binary;
    std::vector<TopLevelWindow> windows;
    std::vector<std::string> expected;
  } cases[] = {
      {"browser: its own windows' titles, joined, then the occupancy",
       kPid, "/usr/lib/firefox-esr/firefox-esr",
       {{kPid, u"Meeting - "}, {kPid + 1, u"Bank account"}, {kPid, u""}, {kPid, u"Room 4"}},
       {"title firefox Meeting - Room 4", "occupy " + std::to_string(kPid) + " /usr/lib/firefox-esr/firefox-esr"}},
      {"titles of 8 characters or fewer: occupancy only",
       kPid, "/opt/chrome/chrome", {{kPid, u"12345678"}},
       {"occupy " + std::to_string(kPid) + " /opt/chrome/chrome"}},
      {"a long title counts with its first 511 characters",
       kPid, "opera", {{kPid, longTitle}},
       {"title opera " + std::string(511, 'x'), "occupy " + std::to_string(kPid) + " opera"}},
      {"not a browser: no titles are read",
       kPid, "/usr/bin/pacat", {{kPid, u"A recorder window"}},
       {"occupy " + std::to_string(kPid) + " /usr/bin/pacat"}},
      {"no path known: occupancy with an empty path", kPid, "", {}, {"occupy " + std::to_string(kPid) + " "}},
      {"process id 0: nothing", 0, "/usr/bin/firefox", {{0, u"A long enough title"}}, {}},
  };
  WatchVirtualMicrophoneOccupy& w = WatchVirtualMicrophoneOccupy::Instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Calls occupy, titles;
    w.SetWindowTitleCallback(OnTitle, reinterpret_cast<std::uint64_t>(&titles));
    w.SetOccupyCallback(OnOccupy, reinterpret_cast<std::uint64_t>(&occupy));
    w.SetWindowLister([&](std::uint32_t) { return c.windows; });
    w.OnSessionCreated(c.pid, c.binary);
    // Each callback got its own context; the title came first.
    std::vector<std::string> all = titles.log;
    all.insert(all.end(), occupy.log.begin(), occupy.log.end());
    EXPECT_EQ(all, c.expected);
  }
  w.SetWindowLister(nullptr);
  w.SetOccupyCallback(nullptr, 0);
  w.SetWindowTitleCallback(nullptr, 0);
}

TEST(WatchOccupy, PathOfARunningProcessComesFromProc) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(ExecutableOf(static_cast<std::uint32_t>(getpid()), "stream-binary"), std::string(self, n));
  EXPECT_EQ(ExecutableOf(kPid, "stream-binary"), "stream-binary");
}

}  // namespace
}  // namespace qm::micclient::test
