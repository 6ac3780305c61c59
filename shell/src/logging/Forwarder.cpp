#include "shell/logging/Forwarder.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <unistd.h>

#include "shell/base/Clock.h"
#include "shell/base/Threads.h"
#include "shell/base/Utf8.h"
#include "shell/logging/Log.h"

namespace qm::shell::logging {
namespace {

constexpr std::size_t kLinesPerWindow = 120;
constexpr std::chrono::seconds kWindow{60};
// Far more than the 500 characters a line keeps; the rest of a longer line
// is read and dropped, so a stream without line ends costs no memory.
constexpr std::size_t kLineBytes = 64 * 1024;

void Keep(std::string& pending, const char* data, std::size_t size) {
  if (pending.size() < kLineBytes) pending.append(data, std::min(size, kLineBytes - pending.size()));
}

class RateWindow {
 public:
  explicit RateWindow(std::string_view target) : target_(target), start_(base::GetClock().Now()) {}

  void Line(std::string_view raw) {
    const base::Instant now = base::GetClock().Now();
    if (now - start_ >= kWindow) {
      Summary();
      start_ = now;
      logged_ = 0;
      skipped_ = 0;
    } else if (logged_ >= kLinesPerWindow) {
      ++skipped_;
      return;
    }
    std::string text = base::ToValidUtf8(raw);
    std::size_t end = text.size();
    while (end > 0) {
      // Trailing white space, including the line end (ASCII or Unicode).
      std::size_t start = end - 1;
      while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      std::string_view last = std::string_view(text).substr(start, end - start);
      if (base::TrimSpace(last).empty()) end = start;
      else break;
    }
    text.resize(end);
    if (text.empty()) return;
    Write(Level::Info, target_, base::TruncateChars(text, kEngineLineChars));
    ++logged_;
  }

  void Summary() {
    if (skipped_ > 0) Log(Level::Info, target_, "({} lines not logged)", skipped_);
  }

 private:
  std::string target_;
  base::Instant start_;
  std::size_t logged_ = 0;
  std::size_t skipped_ = 0;
};

}  // namespace

void ForwardPipeLines(int fd, std::string_view target) {
  RateWindow window(target);
  std::string pending;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t start = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      if (buffer[i] != '\n') continue;
      Keep(pending, buffer + start, i + 1 - start);
      window.Line(pending);
      pending.clear();
      start = i + 1;
    }
    Keep(pending, buffer + start, static_cast<std::size_t>(n) - start);
  }
  if (!pending.empty()) window.Line(pending);
  window.Summary();
  close(fd);
}

void SpawnForwarder(int fd, std::string target) {
  auto thread = base::SpawnThread(target + " reader", [fd, target] { ForwardPipeLines(fd, target); });
  if (!thread.ok()) {
    Log(Level::Warn, "quillmere_desk_lib::logging", "cannot read {}: {}", target, thread.error());
    close(fd);
    return;
  }
  thread.value().detach();
}

void SpawnStdoutForwarder(int fd) { SpawnForwarder(fd, "engine::stdout"); }
void SpawnStderrForwarder(int fd) { SpawnForwarder(fd, "engine::stderr"); }

}  // namespace qm::shell::logging
