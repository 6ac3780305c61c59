/*
 * Holds the one engine child this shell tracks and takes it down again. A start locks the state,
 * stores the child there and adds it to the job; the stop moves the child back out, waits for it,
 * then ends the job. The stop keeps the state lock until it returns, so a start or a pid query
 * made meanwhile waits for the old engine to be gone. The shutdown log is written beside these
 * steps.
 */
#include "shell/engine/Process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "shell/base/Clock.h"
#include "shell/engine/Client.h"
#include "shell/engine/Files.h"
#include "shell/logging/Log.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrace = 1500ms;
constexpr auto kPollStep = 50ms;

// Atomic so that EngineStateExists can look without taking the lock or creating the state.
std::atomic<EngineState*> engine_state{nullptr};

platform::Job& EngineJob() {
  // Never destroyed: a job that ends at exit would kill the engine twice.
  static auto* job = new platform::Job();
  return *job;
}

bool Exited(const platform::Process& child) { return child.WaitForExit(0ms); }

}  // namespace

EngineState::Guard LockEngineState() {
  static std::once_flag once;
  // Concurrent first callers get the same object, and it is never freed, so a guard stays valid
  // even late in process exit.
  std::call_once(once, [] { engine_state.store(new EngineState()); });
  return engine_state.load()->Lock();
}

bool EngineStateExists() { return engine_state.load() != nullptr; }

std::optional<pid_t> CurrentEnginePid() {
  // Asked first because LockEngineState would create the state, and a mere query must not.
  if (!EngineStateExists()) return std::nullopt;
  auto state = LockEngineState();
  if (state.poisoned() || !*state) return std::nullopt;
  return (*state)->child.Pid();
}

std::string ShutdownLogPath() {
  return platform::JoinPath(paths::ResolveAppDirs().local_data_dir, "logs/Quillmere.shutdown.log");
}

void WriteShutdownLog(std::string_view message) {
  logging::Log(logging::Level::Info, kShutdownLogTarget, "{}", message);
  const std::string path = ShutdownLogPath();
  if (auto folder = ParentFolder(path)) (void)MakeFolders(*folder);
  struct stat st {};
  // A missing file makes stat fail and counts as not oversized. A file of exactly 262144 bytes is
  // still appended to; one of 262145 is emptied.
  const bool oversized = ::stat(path.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kShutdownLogLimit;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (oversized ? O_TRUNC : O_APPEND), 0644);
  if (fd < 0) return;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // The line is built whole and handed to one write, so that with O_APPEND it goes to the end in
  // one piece.
  const std::string line = fmt::format("[{} pid={}] {}\n", ms, ::getpid(), message);
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void AssignToEngineJob(const platform::Process& child) { EngineJob().Add(child); }
void TerminateEngineJob() { EngineJob().End(); }
bool IsInEngineJob(const platform::Process& child) { return EngineJob().Contains(child); }

void ShutdownEngine() {
  base::Clock& clock = base::GetClock();
  const base::Instant t0 = clock.Now();
  if (!EngineStateExists()) {
    WriteShutdownLog("shutdown_engine: no engine was ever started");
    TerminateEngineJob();
    return;
  }
  // A poisoned lock is used like a sound one.
  auto state = LockEngineState();
  std::optional<TrackedEngine> tracked = std::move(*state);
  // A moved-from optional still holds a value; without the reset the slot would look occupied.
  state->reset();
  if (!tracked) {
    WriteShutdownLog("shutdown_engine: no tracked engine");
    TerminateEngineJob();
    return;
  }
  platform::Process& child = tracked->child;
  const pid_t pid = child.Pid();
  WriteShutdownLog(fmt::format("shutdown_engine: PID {}, in job: {}", pid, IsInEngineJob(child)));
  tracked->main_mutex.reset();
  // The engine's server ends its close only once the connections it serves
  // are gone: the shell's own idle one goes first.
  InvalidateChannel();

  // The engine created its exit event; one this call would create is no
  // engine's, so it does not count as opened.
  platform::NamedEvent exit_event;
  if (exit_event.Open(kRudadazoExitEventName, true, true) && exit_event.Created()) exit_event.Close();
  if (exit_event.IsOpen()) exit_event.Reset();

  const base::Instant deadline = clock.Now() + kGrace;
  while (!Exited(child) && clock.Now() < deadline) base::GetSleeper().SleepFor(kPollStep);
  // Read before the job is ended, otherwise the last log line could not tell an engine that left
  // by itself from a killed one.
  const bool exited_itself = Exited(child);

  // Ended even after a voluntary exit, since descendants may remain. The Kill after it covers a
  // child that ending the job did not stop.
  TerminateEngineJob();
  if (!Exited(child)) child.Kill();
  while (child.Started() && !child.Wait(std::chrono::hours(1))) {
  }

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - t0).count();
  WriteShutdownLog(fmt::format("shutdown_engine: PID {} gone after {} ms ({})", pid, elapsed,
                               exited_itself ? "exited itself" : "terminated"));
  if (exit_event.IsOpen()) {
    exit_event.Set();
    exit_event.Close();
  }
}

}  // namespace qm::shell::engine
