// Test doubles of the device tests: a level channel that records its frames
// (and can refuse them), endpoints with scripted devices and meter readings,
// and a wait for a condition.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/base/Json.h"
#include "shell/devices/VolumeWorker.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::devices::test {

using Clock = std::chrono::steady_clock;

// Polls every 5 ms and returns as soon as the condition holds; the last check after the deadline
// covers a change made during the final sleep.
inline bool Eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return check();
}

// What a channel received (compact JSON texts); shared with the test after the worker took the
// channel itself.
struct ChannelRecord {
  // Guards frames and times, which the worker thread writes while the test reads; the two flags
  // are atomic instead.
  mutable std::mutex mutex;
  std::vector<std::string> frames;
  std::vector<Clock::time_point> times;
  std::atomic<bool> refuse{false};
  // Set by the channel's destructor, which is how a test sees that the worker let go of it.
  std::atomic<bool> released{false};

  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
  // Returns a copy, so the test can look at it while frames keep arriving.
  std::vector<std::string> Frames() const {
    std::lock_guard<std::mutex> lock(mutex);
    return frames;
  }
  std::vector<Clock::time_point> Times() const {
    std::lock_guard<std::mutex> lock(mutex);
    return times;
  }
};

class RecordingChannel final : public LevelChannel {
 public:
  explicit RecordingChannel(std::shared_ptr<ChannelRecord> record) : record_(std::move(record)) {}
  ~RecordingChannel() override { record_->released = true; }
  bool Send(const base::Json& frame) override {
    // A refused frame leaves no trace in the record, so Count covers accepted frames only.
    if (record_->refuse) return false;
    std::lock_guard<std::mutex> lock(record_->mutex);
    // Both entries are added under one lock, so times[i] belongs to frames[i].
    record_->frames.push_back(base::CompactJson(frame));
    record_->times.push_back(Clock::now());
    return true;
  }

 private:
  std::shared_ptr<ChannelRecord> record_;
};

// A channel and its record.
inline std::pair<std::unique_ptr<LevelChannel>, std::shared_ptr<ChannelRecord>> MakeChannel() {
  auto record = std::make_shared<ChannelRecord>();
  // The record outlives the channel, so it can be read after the worker has destroyed the channel.
  return {std::make_unique<RecordingChannel>(record), record};
}

// Devices by kind and id with their volume scalars; meter readings by kind.
struct FakeEndpointsState {
  std::mutex mutex;
  std::map<std::uint64_t, float> devices[2];  // Mic, Speaker
  // Looked up by id alone, before the devices, so such an id fails for both kinds.
  std::map<std::uint64_t, std::string> bind_errors;
  std::optional<float> peaks[2];
  // One text per call in the order made, such as "Bind mic 42"; Peak is left out, as it is asked
  // at every sample of a bound kind.
  std::vector<std::string> calls;
  bool metering = false;

  static int Slot(DeviceKind k) { return k == DeviceKind::Mic ? 0 : 1; }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
  }
  void SetPeak(DeviceKind k, std::optional<float> p) {
    std::lock_guard<std::mutex> lock(mutex);
    peaks[Slot(k)] = p;
  }
};

// Answers from a state shared with the test, which can change peaks and read calls while the
// worker runs. Each method takes the state's mutex.
class FakeEndpoints final : public Endpoints {
 public:
  explicit FakeEndpoints(std::shared_ptr<FakeEndpointsState> s) : s_(std::move(s)) {}
  base::Result<std::optional<float>> Bind(DeviceKind kind, std::uint64_t id) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Logged before the lookup, so unmatched and failing binds appear as well.
    s_->calls.push_back("Bind " + std::string(KindText(kind)) + " " + std::to_string(id));
    if (auto e = s_->bind_errors.find(id); e != s_->bind_errors.end()) return base::Fail(e->second);
    auto& devices = s_->devices[FakeEndpointsState::Slot(kind)];
    auto d = devices.find(id);
    if (d == devices.end()) return std::optional<float>();
    return std::optional<float>(d->second);
  }
  void Unbind(DeviceKind kind) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->calls.push_back("Unbind " + std::string(KindText(kind)));
  }
  base::Status SetVolume(DeviceKind kind, float scalar) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    char text[32];
    // The %g format drops trailing zeros, so 0.375 is logged as "0.375" and 1 as "1".
    std::snprintf(text, sizeof text, "%g", static_cast<double>(scalar));
    s_->calls.push_back("SetVolume " + std::string(KindText(kind)) + " " + text);
    return base::Done{};
  }
  void SetMetering(bool on) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->metering = on;
    s_->calls.push_back(on ? "Metering on" : "Metering off");
  }
  std::optional<float> Peak(DeviceKind kind) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    // Without metering there is no reading, so a frame carries a level only if the worker turned
    // the meters on first.
    return s_->metering ? s_->peaks[FakeEndpointsState::Slot(kind)] : std::nullopt;
  }

 private:
  std::shared_ptr<FakeEndpointsState> s_;
};

// Front-end events with the time each was emitted.
class TimedApp final : public services::AppHandle {
 public:
  struct Event {
    std::string text;  // name and compact payload
    Clock::time_point at;
  };
  // Joins name and payload with a space so a test can compare an event as one string.
  void Emit(std::string_view event, const base::Json& payload) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back({std::string(event) + " " + base::CompactJson(payload), Clock::now()});
  }
  void ShowMain() override {}
  void HideMain() override {}
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& e : Events()) texts.push_back(e.text);
    return texts;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

}  // namespace qm::shell::devices::test
