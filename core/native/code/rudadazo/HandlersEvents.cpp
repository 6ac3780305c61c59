// The two event streams. One subscriber at a time (the stream mutex); every
// 40 ms a cycle sends at most one queued event, then what the loop makes
// itself: a recorder error, the microphone level (modes 0, 2, 4, 5) or the
// file progress (mode 1), and a heartbeat every 10 cycles. A stream ends at
// shutdown, when the root is not ready, when a write fails or when its
// client has cancelled; each of these frees the stream within one cycle.
#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>

#include "HandlerFrame.h"
#include "HandlerSupport.h"

namespace {

constexpr auto kCycle = std::chrono::milliseconds(40);
constexpr std::uint32_t kHeartbeatEvery = 10;
constexpr std::size_t kFrameSamples = Sound::kBlockFrames;
constexpr std::size_t kFrameBytes = kFrameSamples * sizeof(float);  // 3,840

// Failure lines of the streams (typed, then legacy).
constexpr std::uint32_t kLineNoRequest2 = 430;
constexpr std::uint32_t kLineNotReady2 = 431;
constexpr std::uint32_t kLineNoWriter2 = 432;
constexpr std::uint32_t kLineNotReady = 348;
constexpr std::uint32_t kLineNoWriter = 349;

void StreamFailure(std::uint32_t line) {
  LogFailureLine('B', 1, ::qm::platform::LastError(), line, SourceTag(__FILE__));
}

// One event as the loop makes it; each stream gives it its own form.
struct Outgoing {
  std::uint32_t event = 0;
  std::uint64_t code = 0;
  const void* data = nullptr;  // payload: floats for events 0 and 2
  std::size_t bytes = 0;
};

// Legacy: the payload's bytes as they are.
void Fill(rudadazo::EReply& message, const Outgoing& o) {
  message.set_event(o.event);
  message.set_code(o.code);
  message.mutable_data()->assign(static_cast<const char*>(o.data), o.data ? o.bytes : 0);
}

// Typed: the payload's size, and the level or the progress made from it.
void Fill(rudadazo::EngineEvent2& message, const Outgoing& o) {
  message.Clear();
  message.set_event(o.event);
  message.set_code(o.code);
  if (!o.data) return;
  message.set_data_bytes(static_cast<std::uint32_t>(o.bytes));
  const float* samples = static_cast<const float*>(o.data);
  if (o.event == kEventMicLevel) {
    const engine::FrameLevel level = engine::LevelOf(samples, o.bytes / sizeof(float));
    message.set_peak(level.peak);
    message.set_rms(level.rms);
    message.set_has_peak(true);
    message.set_has_rms(true);
  } else if (o.event == kEventFileProgress && o.bytes >= sizeof(float)) {
    const float progress = samples[0];
    message.set_progress(progress >= 0.0f ? std::min(progress, 1.0f) : 0.0f);  // NaN gives 0
    message.set_has_progress(true);
  }
}

// The file player's progress while it plays; false when it is paused or has
// no sound open.
bool PlayingProgress(CFilePlay& player, float* progress) {
  bool paused = true;
  if (player.IsOpen()) {
    if (qmaudio::Channel* channel = player.GetChannel()) {
      if (channel->getPaused(&paused) != qmaudio::Result::Ok) paused = true;
    }
  }
  if (paused) return false;
  *progress = player.GetProgress();
  return true;
}

}  // namespace

template <class Message>
void RUdadazoServer::EventLoop(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer) {
  constexpr bool typed = std::is_same_v<Message, rudadazo::EngineEvent2>;
  Message message;  // reused: its data keeps its capacity from cycle to cycle
  float frame[kFrameSamples];
  auto due = std::chrono::steady_clock::now();
  for (std::uint32_t cycle = 0;; ++cycle) {
    eu_ptr<RUdadazo> root = ReadyRoot();
    if (!root.valid()) {
      StreamFailure(typed ? kLineNotReady2 : kLineNotReady);
      return;
    }
    if (!writer) {
      StreamFailure(typed ? kLineNoWriter2 : kLineNoWriter);
      return;
    }
    if (context->IsCancelled()) return;

    bool open = true;
    const auto send = [&](const Outgoing& o) {
      if (!open) return;
      Fill(message, o);
      open = writer->Write(message);
    };

    EngineEventItem item;
    if (queue_.valid() && queue_->Pop(item)) {
      const auto& payload = item.payload;
      send({item.event, item.code, payload ? payload->data() : nullptr,
            payload ? static_cast<std::size_t>(payload->length()) : 0});
    }

    if (eu_ptr<LameEncoder> recorder = root->Recorder()) {
      if (const EngineResultCode code = recorder->PendingError()) {
        recorder->Close();
        send({kEventRecorderError, code});
      }
    }

    const std::int32_t mode = mode_.load();
    if (mode == 0 || mode == 2 || mode == 4 || mode == 5) {
      if (eu_ptr<RealtimeChanger> chain = root->Realtime()) {
        chain->CopyLatestInput(frame);
        send({kEventMicLevel, 0, frame, kFrameBytes});
      }
    } else if (mode == 1) {
      if (eu_ptr<CFilePlay> player = root->FilePlayer()) {
        float progress = 0.0f;
        if (PlayingProgress(*player, &progress)) send({kEventFileProgress, 0, &progress, sizeof(progress)});
      }
    }

    if (cycle % kHeartbeatEvery == 0) send({kEventHeartbeat, 0});
    if (!open) return;  // the client has gone
    root.release();

    // A steady 40 ms cadence; after a stall (a slow write) the next cycle
    // starts a full period later instead of catching up in a burst.
    due += kCycle;
    const auto now = std::chrono::steady_clock::now();
    if (due < now) due = now + kCycle;
    std::this_thread::sleep_until(due);
    if (exiting_.load()) return;
  }
}

grpc::Status RUdadazoServer::GetEvent(grpc::ServerContext* context, const rudadazo::Request*,
                                      grpc::ServerWriter<rudadazo::EReply>* writer) {
  if (!Authorized(context)) return Unauthenticated();
  std::lock_guard<std::mutex> stream(stream_mutex_);
  EventLoop(context, writer);
  return grpc::Status::OK;
}

grpc::Status RUdadazoServer::GetEvent2(grpc::ServerContext* context,
                                       const rudadazo::EmptyRequest2* request,
                                       grpc::ServerWriter<rudadazo::EngineEvent2>* writer) {
  if (!Authorized(context)) return Unauthenticated();
  std::lock_guard<std::mutex> stream(stream_mutex_);
  if (!request) {
    StreamFailure(kLineNoRequest2);
    return grpc::Status::OK;
  }
  EventLoop(context, writer);
  return grpc::Status::OK;
}
