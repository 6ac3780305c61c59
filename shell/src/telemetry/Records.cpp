/*
 * Turns the telemetry records into JSON text and back, and makes the ids and timestamps they hold.
 * Writing builds a JSON tree from the structs and prints it compactly. Parsing reads the text into
 * a document, then descends through one reader per record, which fills its struct member by member
 * with Field; the first error ends the whole parse. Writer and reader of a record name the same
 * keys, so a change to one needs the same change in the other.
 */
#include "shell/telemetry/Records.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "shell/base/Files.h"
#include "shell/base/Json.h"

namespace qm::shell::telemetry {
namespace {

using base::Json;
using base::JsonValue;
using base::JsonView;
using base::Result;
using base::Status;

// Generic values keep their keys in byte order when written.
Json Ordered(const JsonValue& value) {
  if (value.is_object()) {
    Json out = Json::object();
    // Members arrive in byte order and are written in the order they are inserted, so copying them
    // one by one fixes the order; the recursion does the same for nested objects.
    for (const auto& [key, member] : value.items()) out[key] = Ordered(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(Ordered(element));
    return out;
  }
  switch (value.type()) {
    case JsonValue::value_t::boolean: return Json(value.get<bool>());
    // Signed and unsigned integers are kept apart so that negative values and values above the
    // signed 64-bit maximum both survive.
    case JsonValue::value_t::number_unsigned: return Json(value.get<std::uint64_t>());
    case JsonValue::value_t::number_integer: return Json(value.get<std::int64_t>());
    case JsonValue::value_t::number_float: return Json(value.get<double>());
    case JsonValue::value_t::string: return Json(value.get<std::string>());
    default: return Json(nullptr);
  }
}

Json Text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json IdentityJson(const Identity& i) {
  // The order of these assignments is the key order in the written text.
  Json out = Json::object();
  out["device_id"] = i.device_id;
  out["install_id"] = i.install_id;
  out["installed"] = i.installed;
  out["ever_installed"] = i.ever_installed;
  out["version"] = i.version;
  out["launch_observed"] = i.launch_observed;
  out["first_launch_event_id"] = Text(i.first_launch_event_id);
  out["first_launch_at"] = Text(i.first_launch_at);
  out["fresh_history"] = i.fresh_history;
  return out;
}

Json EventJson(const Event& e) {
  Json out = Json::object();
  out["event"] = e.event;
  out["event_id"] = e.event_id;
  out["device_id"] = e.device_id;
  out["install_id"] = e.install_id;
  out["session_id"] = e.session_id;
  out["occurred_at"] = e.occurred_at;
  out["schema_version"] = e.schema_version;
  out["properties"] = Ordered(e.properties);
  return out;
}

Json EventsJson(const std::vector<Event>& events) {
  Json out = Json::array();
  for (const Event& e : events) out.push_back(EventJson(e));
  return out;
}

// Names the kind of value found, for the error text of Bool; the number types share the default.
std::string Describe(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::value_t::null: return "null";
    case JsonValue::value_t::boolean: return "boolean";
    case JsonValue::value_t::string: return "string";
    case JsonValue::value_t::array: return "sequence";
    case JsonValue::value_t::object: return "map";
    default: return "number";
  }
}

// Readers of one member value.
Result<bool> Bool(const JsonView& v) {
  if (!v.value().is_boolean()) {
    return base::Fail(v.ErrorText("invalid type: " + Describe(v.value()) + ", expected a boolean"));
  }
  return v.value().get<bool>();
}
Result<std::string> String(const JsonView& v) { return v.String(); }
Result<std::optional<std::string>> OptionalString(const JsonView& v) {
  if (v.value().is_null()) return std::optional<std::string>();
  auto text = v.String();
  if (!text) return base::Fail(text.error());
  return std::optional<std::string>(std::move(text.value()));
}
Result<std::optional<std::int64_t>> OptionalI64(const JsonView& v) {
  if (v.value().is_null()) return std::optional<std::int64_t>();
  auto n = v.I64();
  if (!n) return base::Fail(n.error());
  return std::optional<std::int64_t>(n.value());
}
Result<std::uint64_t> U64(const JsonView& v) { return v.U64(); }
// Checks only that the value is an object. Its members are taken as they are, with no test against
// the event catalogue.
Result<JsonValue> Object(const JsonView& v) {
  if (Status s = v.ExpectObject(); !s) return base::Fail(s.error());
  return v.value();
}

// Reads member `key` of `object` into `out`; an absent member fails when
// required and leaves `out` as it is otherwise.
template <class T, class Reader>
Status Field(const JsonView& object, std::string_view key, bool required, T& out, Reader read) {
  // A failed lookup, an absent member and a present one are told apart. A present null counts as a
  // value and goes to `read`, where Bool refuses it and OptionalString yields an empty optional.
  auto member = object.Member(key);
  if (!member) return base::Fail(member.error());
  if (!member.value()) {
    if (required) return base::Fail(object.Required(key).error());
    return base::Done{};
  }
  auto value = read(*member.value());
  if (!value) return base::Fail(value.error());
  out = std::move(value.value());
  return base::Done{};
}

// Leaves the enclosing reader with the error at the first failure. `s_` lives only inside the
// `if`, so the macro can be repeated within one function.
#define QM_READ(call) \
  if (Status s_ = (call); !s_) return base::Fail(s_.error())

Result<Identity> ReadIdentity(const JsonView& v) {
  QM_READ(v.ExpectObject());
  // Members that are not required keep the struct's defaults when absent: a file without
  // `fresh_history` reads as false.
  Identity i;
  QM_READ(Field(v, "device_id", true, i.device_id, String));
  QM_READ(Field(v, "install_id", true, i.install_id, String));
  QM_READ(Field(v, "installed", false, i.installed, Bool));
  QM_READ(Field(v, "ever_installed", false, i.ever_installed, Bool));
  QM_READ(Field(v, "version", false, i.version, String));
  QM_READ(Field(v, "launch_observed", false, i.launch_observed, Bool));
  QM_READ(Field(v, "first_launch_event_id", false, i.first_launch_event_id, OptionalString));
  QM_READ(Field(v, "first_launch_at", false, i.first_launch_at, OptionalString));
  QM_READ(Field(v, "fresh_history", false, i.fresh_history, Bool));
  return i;
}

Result<Event> ReadEvent(const JsonView& v) {
  QM_READ(v.ExpectObject());
  // Unlike an identity, an event has no optional member; one missing key fails it.
  Event e;
  QM_READ(Field(v, "event", true, e.event, String));
  QM_READ(Field(v, "event_id", true, e.event_id, String));
  QM_READ(Field(v, "device_id", true, e.device_id, String));
  QM_READ(Field(v, "install_id", true, e.install_id, String));
  QM_READ(Field(v, "session_id", true, e.session_id, String));
  QM_READ(Field(v, "occurred_at", true, e.occurred_at, String));
  QM_READ(Field(v, "schema_version", true, e.schema_version, String));
  QM_READ(Field(v, "properties", true, e.properties, Object));
  return e;
}

Result<std::vector<Event>> ReadEvents(const JsonView& v) {
  auto elements = v.Elements();
  if (!elements) return base::Fail(elements.error());
  std::vector<Event> events;
  events.reserve(elements.value().size());
  for (const JsonView& element : elements.value()) {
    // One bad event fails the whole list, and through ReadDisk the whole store; it is not skipped.
    auto e = ReadEvent(element);
    if (!e) return base::Fail(e.error());
    events.push_back(std::move(e.value()));
  }
  return events;
}

Result<Disk> ReadDisk(const JsonView& v) {
  QM_READ(v.ExpectObject());
  Disk d;
  QM_READ(Field(v, "identity", true, d.identity, ReadIdentity));
  // Required, so a file lacking the switch is an error and does not silently take the struct's
  // default of true.
  QM_READ(Field(v, "enabled", true, d.enabled, Bool));
  QM_READ(Field(v, "events", false, d.events, ReadEvents));
  QM_READ(Field(v, "rejected", false, d.rejected, ReadEvents));
  QM_READ(Field(v, "dropped_events", false, d.dropped_events, U64));
  // Null and absent both mean that no upload time is set.
  QM_READ(Field(v, "next_upload_at", false, d.next_upload_at, OptionalI64));
  return d;
}

#undef QM_READ

template <class T, class Reader>
Result<T> ParseWith(std::string text, Reader read) {
  auto document = base::JsonDocument::Read(std::move(text));
  if (!document) return base::Fail(document.error());
  // `document` stays alive while the view is being read, and the returned record holds its own
  // strings and values.
  return read(JsonView(document.value()));
}

}  // namespace

std::string SerializeDisk(const Disk& disk) {
  Json out = Json::object();
  out["identity"] = IdentityJson(disk.identity);
  out["enabled"] = disk.enabled;
  out["events"] = EventsJson(disk.events);
  out["rejected"] = EventsJson(disk.rejected);
  out["dropped_events"] = disk.dropped_events;
  out["next_upload_at"] = disk.next_upload_at ? Json(*disk.next_upload_at) : Json(nullptr);
  return base::CompactJson(out);
}

std::string SerializeIdentity(const Identity& identity) { return base::CompactJson(IdentityJson(identity)); }

std::string SerializeEvents(const std::vector<Event>& events) { return base::CompactJson(EventsJson(events)); }

Result<Disk> ParseDisk(std::string text) { return ParseWith<Disk>(std::move(text), ReadDisk); }
Result<Identity> ParseIdentity(std::string text) { return ParseWith<Identity>(std::move(text), ReadIdentity); }
Result<std::vector<Event>> ParseEvents(std::string text) {
  return ParseWith<std::vector<Event>>(std::move(text), ReadEvents);
}

Result<std::string> NewId() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; the loop carries
    // on after the bytes already filled.
    const ssize_t n = getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::OsErrorText(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  // The top bits mark version 4 and the UUID variant; the rest stays random. A byte 6 of 0xab
  // becomes 0x4b, a byte 8 of 0xff becomes 0xbf.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
  // Rounding down instead of towards zero keeps the fraction non-negative before 1970: -0.5 s
  // splits into second -1 and 5000000 ticks.
  const auto ticks = std::chrono::floor<Ticks>(t.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ticks);
  const std::int64_t fraction = (ticks - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string out = text;
  if (fraction != 0) {
    // One tick is 100 ns, so seven digits with leading zeros: 5200000 gives ".5200000", then
    // ".52"; 40 gives ".0000040", then ".000004". The fraction is not zero here, so the stripping
    // stops at a digit before it reaches the point.
    std::snprintf(text, sizeof text, ".%07lld", static_cast<long long>(fraction));
    std::string digits = text;
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out.push_back('Z');
  return out;
}

}  // namespace qm::shell::telemetry
