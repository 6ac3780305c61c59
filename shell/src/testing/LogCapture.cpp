/*
 * Registers a spdlog sink that stores each record it receives, and removes it when the capture is
 * destroyed. Logging threads come in through sink_it_, while tests take copies of the records or
 * block until enough have arrived; both sides share the base sink's mutex.
 */
#include "shell/testing/LogCapture.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

#include "shell/logging/Format.h"

namespace qm::shell::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  Sink() { set_formatter_(std::make_unique<logging::RecordFormatter>()); }

  std::vector<CapturedRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return records_.size() >= count; });
  }

 protected:
  // base_sink calls this with mutex_ already held, so the records are guarded here and taking the
  // lock again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::string text(line.data(), line.size());
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // A log_msg only views its name and payload, so both are copied into strings before the call
    // returns.
    records_.push_back({logging::FromSpdLevel(msg.level), std::string(msg.logger_name.data(), msg.logger_name.size()),
                        std::string(msg.payload.data(), msg.payload.size()), std::move(text)});
    arrived_.notify_all();
  }
  void flush_() override {}

 private:
  std::vector<CapturedRecord> records_;
  std::condition_variable arrived_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { logging::AddSink(sink_); }
LogCapture::~LogCapture() { logging::RemoveSink(sink_); }

std::vector<CapturedRecord> LogCapture::Records() const { return sink_->Records(); }

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  for (auto& r : sink_->Records()) out.push_back(r.message);
  return out;
}

bool LogCapture::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
  return sink_->WaitForCount(count, timeout);
}

}  // namespace qm::shell::testing
