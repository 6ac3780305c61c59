#include "shell/logging/Log.h"

#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace qm::shell::logging {
namespace {

struct Router {
  std::shared_mutex mutex;
  LogFilter filter = [] {
    LogFilter f;
    SetModuleFilter(f);
    return f;
  }();
  std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
};

Router& GetRouter() {
  static Router* router = new Router();  // outlives every static that logs
  return *router;
}

bool Covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
    case Level::Off: break;
  }
  return spdlog::level::off;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

void SetTargetLevel(LogFilter& filter, std::string target, Level level) {
  auto& t = filter.targets;
  t.erase(std::remove_if(t.begin(), t.end(), [&](const auto& e) { return e.first == target; }), t.end());
  t.emplace_back(std::move(target), level);
}

void SetModuleFilter(LogFilter& filter) { SetTargetLevel(filter, std::string(kToolkitTarget), Level::Error); }

void SetFilter(LogFilter filter) {
  Router& r = GetRouter();
  std::unique_lock lock(r.mutex);
  r.filter = std::move(filter);
}

bool Enabled(Level level, std::string_view target) {
  if (level == Level::Off) return false;
  Router& r = GetRouter();
  std::shared_lock lock(r.mutex);
  Level max = r.filter.global;
  std::size_t best = 0;
  bool found = false;
  for (const auto& [prefix, lvl] : r.filter.targets) {
    if (Covers(prefix, target) && (!found || prefix.size() >= best)) {
      max = lvl;
      best = prefix.size();
      found = true;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(max);
}

void AddSink(std::shared_ptr<spdlog::sinks::sink> sink) {
  Router& r = GetRouter();
  std::unique_lock lock(r.mutex);
  r.sinks.push_back(std::move(sink));
}

void RemoveSink(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  Router& r = GetRouter();
  std::unique_lock lock(r.mutex);
  r.sinks.erase(std::remove(r.sinks.begin(), r.sinks.end(), sink), r.sinks.end());
}

void Flush() {
  Router& r = GetRouter();
  std::shared_lock lock(r.mutex);
  for (auto& s : r.sinks) s->flush();
}

void Write(Level level, std::string_view target, std::string_view message) {
  if (!Enabled(level, target)) return;
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), ToSpd(level),
                               spdlog::string_view_t(message.data(), message.size()));
  Router& r = GetRouter();
  std::shared_lock lock(r.mutex);
  for (auto& s : r.sinks) {
    try {
      s->log(msg);
    } catch (...) {
      // A sink that cannot write (disk full, closed file) loses the line.
    }
  }
}

}  // namespace qm::shell::logging
