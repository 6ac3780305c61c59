// The engine start: the one operation that brings the engine up, the
// readiness probe and the port-owner check it shares with the watchdog, the
// usage bookkeeping every start ends with, and the bodies of the commands
// start_engine and reset_engine.
//
// A start does nothing when something already answers on the port, refuses
// with a sentence naming the program that holds the port otherwise, reports
// a tracked engine that is still alive, and only then starts the engine (in
// the engine job, its output forwarded into the log) and probes it up to 50
// times 100 ms apart. Several starts may run at once: the check-and-spawn
// section runs under the EngineState lock, so one engine is started.
//
// Control code: a start blocks its thread for up to about a minute (the
// probes); sleeps go through base::GetSleeper().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/services/Commands.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::engine {

// Target of the start's log lines.
inline constexpr std::string_view kStartTarget = "engine::process";
inline constexpr std::string_view kAlreadyListening = "already listening";
inline constexpr int kReadinessProbes = 50;

struct EngineStartResult {
  std::string endpoint;
  std::string engine_exe;  // display text; "already listening" when nothing was started
  std::uint32_t pid = 0;   // 0 when nothing was started
  bool ready = false;
};

// {"endpoint","engineExe","pid","ready"}.
base::Json SerializeStartResult(const EngineStartResult& result);

// One probe on a fresh channel of its own (400 ms to connect, 1 s in all),
// carrying the token: true when GetEnableHearSelf2 answers status OK with a
// reply. Any other status (UNAUTHENTICATED from an engine of another token
// among them) is no answer.
bool ProbeEngineReady(std::uint16_t port);

// None when nobody accepts on the port within 200 ms or the tracked engine
// holds it; else records "engine_port_busy" {port, owner} and answers "Port
// <port> is in use by <owner>. Close that program and the voice engine will
// start automatically." with the owner "<name> (PID <pid>)", "another
// program (PID <pid>)" or "another program".
std::optional<std::string> CheckPortOwner(std::uint16_t port, services::UsageRecorder& usage);

base::Result<EngineStartResult> StartEngine(services::UsageRecorder& usage);

// The bodies of start_engine and reset_engine (the stop, 500 ms, a start).
services::CommandBody StartEngineBody(services::UsageRecorder& usage);
services::CommandBody ResetEngineBody(services::UsageRecorder& usage);
// Binds both into `table`.
void BindEngineCommands(services::CommandTable& table, services::UsageRecorder& usage);

}  // namespace qm::shell::engine
