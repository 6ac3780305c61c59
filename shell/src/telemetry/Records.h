// The telemetry store's records (the store file, the identity also kept in
// the mirror file, one queued event) and their JSON forms: written compactly
// with the keys in declaration order and absent values as null; read in any
// key order, unknown keys skipped, a repeated key or a wrong type refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shell/base/JsonReader.h"
#include "shell/base/Result.h"

namespace qm::shell::telemetry {

struct Identity {
  std::string device_id;   // required
  std::string install_id;  // required
  bool installed = false;
  bool ever_installed = false;
  std::string version;
  bool launch_observed = false;
  std::optional<std::string> first_launch_event_id;
  std::optional<std::string> first_launch_at;
  bool fresh_history = false;
  bool operator==(const Identity&) const = default;
};

struct Event {
  std::string event;
  std::string event_id;
  std::string device_id;
  std::string install_id;
  std::string session_id;
  std::string occurred_at;
  std::string schema_version;
  base::JsonValue properties = base::JsonValue::object();  // keys in byte order
  bool operator==(const Event&) const = default;
};

struct Disk {
  Identity identity;                       // required
  bool enabled = true;                     // required
  std::vector<Event> events;               // oldest first
  std::vector<Event> rejected;             // oldest first
  std::uint64_t dropped_events = 0;
  std::optional<std::int64_t> next_upload_at;  // Unix seconds
  bool operator==(const Disk&) const = default;
};

std::string SerializeDisk(const Disk& disk);
std::string SerializeIdentity(const Identity& identity);
std::string SerializeEvents(const std::vector<Event>& events);

// The error is the JSON reader's text.
base::Result<Disk> ParseDisk(std::string text);
base::Result<Identity> ParseIdentity(std::string text);
base::Result<std::vector<Event>> ParseEvents(std::string text);

// A random version-4 UUID, 36 lowercase characters, from getrandom.
base::Result<std::string> NewId();

// RFC 3339 in UTC: "2024-03-05T14:07:09.52Z"; the fraction cut to 100 ns
// with its trailing zeros removed, none at a whole second.
std::string TimeText(std::chrono::system_clock::time_point t);

}  // namespace qm::shell::telemetry
