#include "shell/logging/Throttle.h"

#include <chrono>
#include <string>
#include <unordered_map>

#include "shell/base/Clock.h"
#include "shell/base/PoisonLock.h"

namespace qm::shell::logging {
namespace {

struct Entry {
  base::Instant last;
  std::uint32_t suppressed = 0;
};

constexpr std::size_t kMaxKeys = 256;
constexpr std::chrono::seconds kQuiet{10};

base::PoisonLock<std::unordered_map<std::string, Entry>>& Table() {
  static auto* table = new base::PoisonLock<std::unordered_map<std::string, Entry>>();
  return *table;
}

}  // namespace

std::optional<std::uint32_t> ThrottleKey(std::string_view key) {
  auto guard = Table().Lock();
  if (guard.poisoned()) return std::nullopt;
  const base::Instant now = base::GetClock().Now();
  auto& table = *guard;
  auto it = table.find(std::string(key));
  if (it != table.end()) {
    Entry& e = it->second;
    if (now < e.last || std::chrono::floor<std::chrono::seconds>(now - e.last) < kQuiet) {
      ++e.suppressed;
      return std::nullopt;
    }
    e.last = now;
    return std::exchange(e.suppressed, 0);
  }
  if (table.size() >= kMaxKeys) table.clear();
  table.emplace(std::string(key), Entry{now, 0});
  return 0;
}

void WriteThrottled(Level level, std::string_view target, std::string_view key, std::string_view message) {
  LogThrottled(level, target, key, "{}", message);
}

}  // namespace qm::shell::logging
