/*
 * Brings the engine up and reports how that went. StartEngine drops the shared channel, runs
 * StartSteps, logs the outcome and lastly records it for usage, whichever way it ended. StartSteps
 * goes from cheap checks to costly ones: a probe, the port's owner, then the spawn under the
 * engine state lock, and finally probes with the lock released. The command bodies wrap
 * StartEngine, and the reset stops the engine first.
 */
#include "shell/engine/Start.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/ProcessTable.h"
#include "shell/base/Clock.h"
#include "shell/base/Flags.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Table.h"
#include "shell/engine/Client.h"
#include "shell/engine/Launch.h"
#include "shell/engine/Process.h"
#include "shell/engine/Usage.h"
#include "shell/logging/Forwarder.h"
#include "shell/logging/Throttle.h"
#include "shell/paths/AppDirs.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;
using logging::Level;

constexpr auto kProbeConnect = 400ms;
constexpr auto kProbeDeadline = 1s;
constexpr auto kProbeGap = 100ms;
constexpr auto kOwnerConnect = 200ms;
constexpr auto kResetPause = 500ms;
constexpr std::string_view kClosing = "The app is closing";

// Whether something accepts a TCP connection on 127.0.0.1:port within 200 ms.
bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The socket does not block, so a connection under way reports EINPROGRESS. Poll also wakes for
  // a refused connection, which is why SO_ERROR decides; a timeout leaves connected false.
  if (!connected && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kOwnerConnect.count())) == 1) {
      int error = 0;
      socklen_t len = sizeof error;
      connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::close(fd);
  return connected;
}

std::uint64_t MillisSince(std::optional<base::Instant> since, base::Instant now) {
  // A missing or later starting point gives 0, so the unsigned cast never sees a negative span.
  if (!since || now <= *since) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - *since).count());
}

// Matches the wording CheckPortOwner builds. If that sentence changes, this must follow, or a busy
// port would also be recorded as a start failure.
bool IsPortOwnerSentence(std::string_view text) {
  return text.rfind("Port ", 0) == 0 && text.find(" is in use by ") != std::string_view::npos;
}

// Counts attempts until one is ready and picks at most one event per start. Two failures and then
// a ready engine give attempt 3, with the duration measured from the first recorded outcome. A
// start that ends neither ready nor failed raises the count but sends nothing.
void RecordStart(const base::Result<EngineStartResult>& outcome, services::UsageRecorder& usage) {
  std::optional<std::pair<std::string, base::Json>> event;
  {
    // A poisoned lock is used like a sound one.
    auto state = LockEngineUsageState();
    const base::Instant now = base::GetClock().Now();
    if (!state->first_attempt_at) state->first_attempt_at = now;
    const std::uint32_t n = ++state->attempts;
    if (outcome.ok() && outcome.value().ready) {
      std::uint32_t id = outcome.value().pid;
      // Pid 0 means something was already listening; it may still be the tracked engine. This
      // takes the engine state lock inside the usage lock, so code holding the engine state lock
      // must not call RecordStart.
      if (id == 0) id = static_cast<std::uint32_t>(CurrentEnginePid().value_or(0));
      // Later starts that find the same engine ready clear the counters but send no second success
      // event.
      const bool known = state->last_ready_pid == id;
      const std::uint64_t duration = MillisSince(state->first_attempt_at, now);
      state->last_ready_pid = id;
      state->first_attempt_at.reset();
      state->attempts = 0;
      state->last_failure.reset();
      if (!known) {
        base::Json props = base::Json::object();
        props["duration_ms"] = duration;
        props["attempt"] = n;
        event.emplace("engine_start_success", std::move(props));
      }
    } else if (!outcome.ok()) {
      const std::string& sentence = outcome.error();
      // Only the latest sentence is remembered: failures A, A, B, A send A, B and A. A ready start
      // clears it, so the same failure is reported afresh afterwards.
      if (!IsPortOwnerSentence(sentence) && sentence != kClosing && state->last_failure != sentence) {
        state->last_failure = sentence;
        base::Json props = base::Json::object();
        props["error"] = base::JsonText(sentence);
        props["attempt"] = n;
        event.emplace("engine_start_failure", std::move(props));
      }
    }
  }
  // Sent after the block above has released the usage lock.
  if (event) usage.TrackEvent(event->first, event->second);
}

// Steps 3 to 14 of a start: the probes, the owner check, the check-and-spawn
// section and the readiness loop.
base::Result<EngineStartResult> StartSteps(const std::string& endpoint, std::uint16_t port,
                                           services::UsageRecorder& usage) {
  if (base::APP_CLOSING.Get()) return base::Fail(std::string(kClosing));
  // Any engine that accepts the token counts here, even one this shell did not start; the result
  // then has pid 0.
  if (ProbeEngineReady(port)) {
    if (!CurrentEnginePid()) WriteShutdownLog("start_engine: port already answers, engine not started by this app");
    return EngineStartResult{endpoint, std::string(kAlreadyListening), 0, true};
  }
  // Reached after a failed probe, so a listener that answers as an engine is never named as a
  // foreign program.
  if (auto sentence = CheckPortOwner(port, usage)) {
    logging::Log(Level::Warn, kStartTarget, "start_engine: {}", *sentence);
    return base::Fail(std::move(*sentence));
  }

  std::string exe_text;
  pid_t pid = 0;
  {
    // Held from the check until the new child is stored. A second start waits here, then finds
    // that child and returns it instead of spawning another. Unlike the stop, a start refuses a
    // poisoned lock.
    auto state = LockEngineState();
    if (state.poisoned()) return base::Fail("Engine state lock was poisoned");
    // Asked again because closing may have begun during the probe or while waiting for the lock;
    // no engine should be spawned after that.
    if (base::APP_CLOSING.Get()) return base::Fail(std::string(kClosing));
    if (*state) {
      // A zero wait only asks whether the child has ended. A live one is reported as not ready
      // without probing it again.
      if (!(*state)->child.WaitForExit(0ms)) {
        return EngineStartResult{endpoint, base::ToValidUtf8((*state)->engine_exe),
                                 static_cast<std::uint32_t>((*state)->child.Pid()), false};
      }
      // Drops the dead engine's entry, including its mutex handle, before a new mutex is created
      // below.
      state->reset();
    }
    const paths::AppDirs dirs = paths::ResolveAppDirs();
    auto mutex = CreateMainMutex();
    if (!mutex) return base::Fail(mutex.error());
    // From here a failure drops the handle, which closes it.
    auto exe = FindEngineExe(dirs);
    if (!exe) return base::Fail(exe.error());
    if (auto prepared = PrepareEngineDirs(dirs, exe.value()); !prepared) return base::Fail(prepared.error());
    const EngineLaunchConfig config = BuildLaunchConfig(exe.value(), dirs);
    if (auto written = WriteEngineLaunchDiagnostic(config); !written) return base::Fail(written.error());

    EngineCommand command = NewEngineCommand(exe.value());
    SetChildPath(command, BuildEnginePath(exe.value(), dirs.runtime_dir));
    ApplyLaunchEnv(config, command);
    auto child = SpawnEngine(command, exe.value());
    if (!child) return base::Fail(child.error());

    // Taken now because the child is moved into the state below, while the pid is still needed
    // after the lock is released.
    pid = child.value().Pid();
    // The output is drained from the start, since a full pipe would block the engine's writes.
    if (const int out = child.value().TakeStdout(); out >= 0) logging::SpawnStdoutForwarder(out);
    if (const int err = child.value().TakeStderr(); err >= 0) logging::SpawnStderrForwarder(err);
    AssignToEngineJob(child.value());
    const bool in_job = IsInEngineJob(child.value());
    WriteShutdownLog(fmt::format("start_engine: started PID {}, in job: {}", pid, in_job));
    exe_text = base::ToValidUtf8(exe.value());
    *state = TrackedEngine{std::move(child.value()), exe.value(), std::move(mutex.value())};
  }

  // The lock is free again, so the engine can be queried or stopped during these probes. With 1 s
  // per probe and 100 ms between them, the 50 rounds take at most about 55 s.
  for (int probe = 0; probe < kReadinessProbes; ++probe) {
    if (ProbeEngineReady(EngineGrpcPort())) {
      // Commands may have used the shared channel while the engine was still coming up, so it is
      // dropped once more now that the engine answers.
      InvalidateChannel();
      return EngineStartResult{endpoint, exe_text, static_cast<std::uint32_t>(pid), true};
    }
    base::GetSleeper().SleepFor(kProbeGap);
  }
  // Running out of probes is not an error: the engine stays tracked and running, and a later start
  // can find it ready.
  return EngineStartResult{endpoint, exe_text, static_cast<std::uint32_t>(pid), false};
}

}  // namespace

base::Json SerializeStartResult(const EngineStartResult& result) {
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(result.endpoint);
  json["engineExe"] = base::JsonText(result.engine_exe);
  json["pid"] = result.pid;
  json["ready"] = result.ready;
  return json;
}

bool ProbeEngineReady(std::uint16_t port) {
  // Fixed before the channel is opened, so connecting and answering share the one second.
  const auto deadline = std::chrono::system_clock::now() + kProbeDeadline;
  auto channel = OpenEngineChannel(port, static_cast<int>(kProbeConnect.count()));
  auto stub = rudadazo::fmod::NewStub(channel);
  grpc::ClientContext context;
  AddEngineToken(context);
  context.set_deadline(deadline);
  rudadazo::BoolValueReply2 reply;
  return stub->GetEnableHearSelf2(&context, rudadazo::EmptyRequest2(), &reply).ok();
}

std::optional<std::string> CheckPortOwner(std::uint16_t port, services::UsageRecorder& usage) {
  if (!Accepts(port)) return std::nullopt;
  const auto listener = platform::FindTcpListener(port);
  const bool has_pid = listener && listener->pid;
  const pid_t pid = has_pid ? *listener->pid : 0;
  std::optional<std::string> name;
  if (has_pid) {
    // The tracked engine may hold the port before it answers probes; that is a slow start, not a
    // conflict.
    if (CurrentEnginePid() == pid) return std::nullopt;
    name = platform::ProcessName(pid);
  }
  base::Json props = base::Json::object();
  props["port"] = port;
  // The event carries the bare name or "unknown"; the PID goes only into the sentence below.
  props["owner"] = base::JsonText(name.value_or("unknown"));
  usage.TrackEvent("engine_port_busy", props);
  std::string owner = "another program";
  if (name) {
    owner = fmt::format("{} (PID {})", base::ToValidUtf8(*name), pid);
  } else if (has_pid) {
    owner = fmt::format("another program (PID {})", pid);
  }
  return fmt::format("Port {} is in use by {}. Close that program and the voice engine will start automatically.",
                     port, owner);
}

base::Result<EngineStartResult> StartEngine(services::UsageRecorder& usage) {
  InvalidateChannel();
  const std::uint16_t port = EngineGrpcPort();
  const std::string endpoint = EndpointText(port);
  base::Result<EngineStartResult> outcome = StartSteps(endpoint, port, usage);
  if (!outcome) {
    logging::LogThrottled(Level::Error, kStartTarget, "start_engine failed", "start_engine failed: {}",
                          outcome.error());
  } else if (const EngineStartResult& r = outcome.value(); r.ready && r.pid != 0) {
    logging::Log(Level::Info, kStartTarget, "engine ready: PID {} ({}) on {}", r.pid, r.engine_exe, r.endpoint);
  } else if (!r.ready) {
    logging::Log(Level::Warn, kStartTarget, "engine PID {} is not answering on {} yet", r.pid, r.endpoint);
  }
  RecordStart(outcome, usage);
  return outcome;
}

services::CommandBody StartEngineBody(services::UsageRecorder& usage) {
  // The body keeps a reference, so the recorder must outlive the table it is bound into; the same
  // holds for the reset body.
  return [&usage](const services::CommandCall&) -> base::Result<base::Json> {
    auto started = StartEngine(usage);
    if (!started) return base::Fail(started.error());
    return SerializeStartResult(started.value());
  };
}

services::CommandBody ResetEngineBody(services::UsageRecorder& usage) {
  return [&usage](const services::CommandCall&) -> base::Result<base::Json> {
    ShutdownEngine();
    // Lets 500 ms pass between the old engine's end and the first probe of the new start.
    base::GetSleeper().SleepFor(kResetPause);
    auto started = StartEngine(usage);
    if (!started) return base::Fail(started.error());
    return SerializeStartResult(started.value());
  };
}

void BindEngineCommands(services::CommandTable& table, services::UsageRecorder& usage) {
  commands::BindCommand(table, "start_engine", StartEngineBody(usage));
  commands::BindCommand(table, "reset_engine", ResetEngineBody(usage));
}

}  // namespace qm::shell::engine
