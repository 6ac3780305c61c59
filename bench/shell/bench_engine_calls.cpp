// One engine command's call (SetMode2, whose code is always 0, so no
// warning is logged) against the built
// engine in a private runtime folder: through the shell's client over its
// cached channel and over a fresh connection each time, beside a bare gRPC
// client making the same call on one channel and on a new channel each
// time. Prints the medians in ms, the differences and the ratios (aim: the cached call
// within 0.1 ms of the bare one).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/RpcToken.h"
#include "shell/engine/RequestRules.h"
#include "shell/engine/Process.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Times each call on its own, so one slow call shifts a single sample and not the median. A call
// that returns false ends the whole process with status 1, so a failed call's time never gets into
// the figures.
double MedianMs(int calls, const std::function<bool()>& call) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    const auto start = Clock::now();
    if (!call()) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  // With an even count this takes the upper of the two middle samples without averaging: 2000
  // calls give index 1000 of the sorted times.
  return ms[ms.size() / 2];
}

// A gRPC ClientContext serves one call only, so context, token and messages are made anew each
// time and their cost is part of the bare figure.
bool BareCall(rudadazo::fmod::Stub& stub) {
  grpc::ClientContext context;
  engine::AddEngineToken(context);
  rudadazo::ModeRequest2 request;
  rudadazo::CommandReply2 reply;
  return stub.SetMode2(&context, request, &reply).ok();
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  qm::testkit::ScratchDir scratch("qm-bench-shell-calls");
  const std::string root = scratch.path();
  // The variables have to be in place before the directories are resolved and the engine is
  // spawned, as a child process takes its environment at its start.
  testing::EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", root);
  env.Set("TMPDIR", root);
  env.Set("LOCALAPPDATA", root + "/local");
  env.Set("QUILLMERE_DESK_LOCAL_DATA_DIR", root + "/local");
  env.Set("QUILLMERE_DESK_MATERIALS_DIR", root + "/materials");
  env.Set("ProgramData", root + "/programdata");
  env.Set("QUILLMERE_DESK_DISABLE_VST_SERVICE", "1");
  env.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
  env.Set("QUILLMERE_AUDIO_TEST_BACKEND", root + "/missing.conf");
  env.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(testing::FreeLoopbackPort()));

  const paths::AppDirs dirs = paths::ResolveAppDirs();
  auto mutex = engine::CreateMainMutex();
  const engine::EngineLaunchConfig config = engine::BuildLaunchConfig(QM_ENGINE_EXE, dirs);
  engine::EngineCommand command = engine::NewEngineCommand(QM_ENGINE_EXE);
  // The engine's own output is dropped so that it does not mix with the printed figures.
  command.options.out = command.options.err = qm::platform::SpawnOptions::Stream::Null;
  engine::SetChildPath(command, engine::BuildEnginePath(QM_ENGINE_EXE, dirs.runtime_dir));
  engine::ApplyLaunchEnv(config, command);
  auto child = engine::SpawnEngine(command, QM_ENGINE_EXE);
  // Both results are checked here; if both failed, the child's error is the one printed.
  if (!mutex || !child) {
    std::fprintf(stderr, "cannot start the engine: %s\n", child ? mutex.error().c_str() : child.error().c_str());
    return 1;
  }
  // Has to come before the block below, which moves the child out of this result.
  engine::AssignToEngineJob(child.value());
  {
    // The inner scope ends `state` before the first call to the engine is made.
    auto state = engine::LockEngineState();
    *state = engine::TrackedEngine{std::move(child.value()), QM_ENGINE_EXE, std::move(mutex.value())};
  }
  bool serving = false;
  // Retries every 100 ms until a call succeeds. The 20 s limit is tested between attempts, so a
  // slow last attempt can run past it. The successful call also warms the shell's channel before
  // the timing.
  for (const auto end = Clock::now() + 20s; !serving && Clock::now() < end;) {
    serving = bool(engine::SetModeResult(engine::kRealtimeMode));
    if (!serving) std::this_thread::sleep_for(100ms);
  }
  if (!serving) {
    std::fprintf(stderr, "the engine did not answer\n");
    return 1;
  }

  // A tenth of the cached count, but at least one: 2000 gives 200, and 5 gives 0, raised to 1.
  const int fresh_calls = std::max(1, calls / 10);
  auto bare_channel = engine::OpenEngineChannel(config.grpc_port, 2000);
  auto bare_stub = rudadazo::fmod::NewStub(bare_channel);
  // Connects the bare channel outside the timing; its result is ignored because a failure would
  // show in the timed calls.
  BareCall(*bare_stub);
  const double bare_cached = MedianMs(calls, [&] { return BareCall(*bare_stub); });
  const double shell_cached = MedianMs(calls, [] { return bool(engine::SetModeResult(engine::kRealtimeMode)); });
  // Channel and stub are made inside the timed call, so setting up the connection counts.
  const double bare_fresh = MedianMs(fresh_calls, [&] {
    auto stub = rudadazo::fmod::NewStub(engine::OpenEngineChannel(config.grpc_port, 2000));
    return BareCall(*stub);
  });
  // Dropping the cached channel is timed along with the call that has to replace it.
  const double shell_fresh = MedianMs(fresh_calls, [] {
    engine::InvalidateChannel();
    return bool(engine::SetModeResult(engine::kRealtimeMode));
  });
  std::printf("engine call, median of %d (fresh: %d):\n", calls, fresh_calls);
  // A positive difference means the shell is slower: 0.350 ms against 0.300 ms prints +0.050 and
  // ratio 1.17. The aim is only printed; missing it does not change the exit status.
  std::printf("  cached channel: shell %.3f ms, bare client %.3f ms, difference %+.3f ms (aim: within 0.1), "
              "ratio %.2f\n",
              shell_cached, bare_cached, shell_cached - bare_cached, shell_cached / bare_cached);
  std::printf("  fresh connection: shell %.3f ms, bare client %.3f ms, difference %+.3f ms, ratio %.2f\n",
              shell_fresh, bare_fresh, shell_fresh - bare_fresh, shell_fresh / bare_fresh);
  // Runs while the scratch folder and the environment guard still exist, since both are destroyed
  // only when main returns.
  engine::ShutdownEngine();
  return 0;
}
