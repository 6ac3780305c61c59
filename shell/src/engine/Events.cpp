/*
 * Reads the engine's event stream from connection to final status on the calling thread. Consume
 * calls ReadStream, which connects a channel, starts the call and passes each event to Handle
 * before reading the next, so slow handling delays later events. Handle picks its action by event
 * number. ReadStream answers nothing after a normal end and a sentence after a failure, which
 * Consume logs. The AI start moment is shared through the locked engine usage state, and Handle
 * takes it from there to measure the load time.
 */
#include "shell/engine/Events.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>

#include "rudadazo.grpc.pb.h"
#include "shell/base/Clock.h"
#include "shell/base/Json.h"
#include "shell/engine/Client.h"
#include "shell/engine/Status.h"
#include "shell/engine/Usage.h"
#include "shell/logging/Log.h"

namespace qm::shell::engine {
namespace {

using logging::Level;

// The library's own connection attempt, as the system would make it.
constexpr int kStreamConnectMs = 20000;

// Connects the channel; false when the connection failed.
bool Connect(grpc::Channel& channel) {
  // gRPC channels connect lazily; passing true makes an idle channel start connecting.
  grpc_connectivity_state state = channel.GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt ends the wait, although gRPC itself would try again after a pause.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    channel.WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
    state = channel.GetState(true);
  }
  return true;
}

std::optional<std::string> ReadStream(EngineEventReader& reader, services::AppHandle& app) {
  const std::uint16_t port = EngineGrpcPort();
  const std::string endpoint = EndpointText(port);
  auto channel = OpenEngineChannel(port, kStreamConnectMs);
  if (!Connect(*channel)) return fmt::format("Cannot connect to event stream at {}: transport error", endpoint);
  auto stub = rudadazo::fmod::NewStub(channel);
  grpc::ClientContext context;
  // The token has to be in the context before the call starts, since client metadata is sent with
  // the call.
  AddEngineToken(context);
  auto stream = stub->GetEvent2(&context, rudadazo::EmptyRequest2());
  rudadazo::EngineEvent2 event;
  bool any = false;
  // Read returns false at a normal end and on an error alike; only Finish tells them apart.
  while (stream->Read(&event)) {
    any = true;
    reader.Handle(app, event);
  }
  const grpc::Status status = stream->Finish();
  if (status.ok()) return std::nullopt;
  // A status before the first event: the call was refused.
  if (!any) return fmt::format("GetEvent2 stream failed: {}", StatusText(status, &context));
  return fmt::format("GetEvent2 stream disconnected: {}", StatusText(status, &context));
}

}  // namespace

void EngineEventReader::Consume(services::AppHandle& app) {
  if (auto failure = ReadStream(*this, app)) {
    logging::Log(Level::Warn, kEventsTarget, "engine event stream stopped: {}", *failure);
  }
}

void EngineEventReader::Handle(services::AppHandle& app, const rudadazo::EngineEvent2& event) {
  const std::uint32_t number = event.event();
  switch (number) {
    case 16: {
      EmitEngineStatus(app, "passthrough-cleared", "Voice effect is working again.", 0);
      usage_.TrackEvent("voice_passthrough", base::Json{{"state", "off"}});
      return;
    }
    case 15: {
      EmitEngineStatus(app, "passthrough", "Voice effect failed; your original voice is passing through.", 0);
      usage_.TrackEvent("voice_passthrough", base::Json{{"state", "on"}});
      return;
    }
    case 8:
    case 9:
    case 10: {
      const std::uint64_t code = event.code();
      const std::string detail = ReplyCodeText(code);
      std::string_view name;
      if (number == 8) {
        logging::Log(Level::Info, kEventsTarget, "AI model loaded (AI_INIT_FINISHED, {})", detail);
        name = "ai_init_finished";
      } else if (number == 9) {
        logging::Log(Level::Warn, kEventsTarget, "AI model load timed out (AI_INIT_TIMEOUT, {})", detail);
        name = "ai_init_timeout";
      } else {
        logging::Log(Level::Error, kEventsTarget, "AI model failed to load (AI_INIT_FAILED, {})", detail);
        name = "ai_init_failure";
      }
      base::Json payload = base::Json::object();
      payload["event"] = number;
      // As decimal text a 64-bit code keeps all its digits, also in readers that hold JSON numbers
      // as doubles.
      payload["codeText"] = std::to_string(code);
      app.Emit(kAiInitEvent, payload);
      base::Json props = base::Json::object();
      {
        auto state = LockEngineUsageState();
        // Taking the start away means it is measured once: a further result without a new start
        // carries no duration_ms.
        const std::optional<base::Instant> started = std::exchange(state->ai_start_requested_at, std::nullopt);
        if (started) {
          const base::Instant now = base::GetClock().Now();
          // A clock not past the start gives 0, not a negative count cast to a huge unsigned one.
          // A start at 1000 ms and now at 3500 ms give 2500.
          props["duration_ms"] =
              now > *started ? static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(now - *started).count())
                             : std::uint64_t{0};
        }
      }
      usage_.TrackEvent(name, props);
      return;
    }
    case 1:
      usage_.TrackEvent("device_unplugged", base::Json::object());
      return;
    default:
      return;
  }
}

}  // namespace qm::shell::engine
