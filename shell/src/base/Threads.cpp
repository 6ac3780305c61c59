/*
 * Starts and names threads, and stops exceptions at the edge of their bodies. SpawnThread ties the
 * parts together: the new thread names itself, then runs its body guarded.
 */
#include "shell/base/Threads.h"

#include <pthread.h>
#include <system_error>
#include <utility>

#include "shell/base/Panic.h"

namespace qm::shell::base {

std::string ThreadNameFor(std::string_view name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  // name[cut] is the first byte dropped: after 14 ASCII bytes and a two-byte character, index 15
  // is a continuation byte, so the cut moves to 14.
  std::size_t cut = kMax;
  // Back up over continuation bytes so the cut never splits a character.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

bool NameCurrentThread(std::string_view name) {
  const std::string cut = ThreadNameFor(name);
  return pthread_setname_np(pthread_self(), cut.c_str()) == 0;
}

void RunGuarded(const std::function<void()>& body) noexcept {
  try {
    body();
  } catch (...) {
    ReportPanic(DescribeException(std::current_exception()));
  }
}

Result<std::thread> SpawnThread(std::string name, std::function<void()> body) {
  try {
    // The catch below covers starting the thread; the body's own exceptions end in RunGuarded.
    return std::thread([name = std::move(name), body = std::move(body)]() {
      NameCurrentThread(name);
      RunGuarded(body);
    });
  } catch (const std::system_error& e) {
    return Fail(e.what());
  }
}

}  // namespace qm::shell::base
