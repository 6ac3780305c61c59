// The log line: "<local time to the millisecond> [LEVEL][target] message",
// with secrets redacted from the message only.
#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "shell/logging/Log.h"

namespace qm::shell::logging {

// Replaces URL queries and fragments, URL credentials, bearer values,
// JWT-like tokens and the values of sensitive keys by "<redacted>", in that
// order (the rules compile once per process). Invalid UTF-8 becomes U+FFFD.
std::string Redact(std::string_view message);

// "2024-05-01 13:45:07.123" in local time (UTC when the offset is unknown).
std::string FormatLocalTime(std::chrono::system_clock::time_point time);

// The whole line, without its line end; line breaks in the message are
// written as \n and \r.
std::string FormatRecord(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                         std::string_view message);

// The formatter every sink carries (FormatRecord plus "\n").
class RecordFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

// Our level of an spdlog level.
Level FromSpdLevel(int level);

}  // namespace qm::shell::logging
