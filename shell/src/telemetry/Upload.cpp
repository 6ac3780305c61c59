/*
 * Sends queued events to the endpoint in batches and removes from the store those the server has
 * settled. UploadLoop runs UploadCheck periodically; when ScheduleStep says an upload is due,
 * UploadPhase prunes old events, takes a snapshot and passes it slice by slice to DeliverPending.
 * Each store step is its own transaction and no store lock is held during a request, so the queue
 * may change while a batch is under way. For that reason results are applied by event id to a
 * freshly loaded record, never by position.
 */
#include "shell/telemetry/Upload.h"

#include <algorithm>
#include <utility>

#include "shell/base/Clock.h"
#include "shell/base/JsonReader.h"
#include "shell/base/TaskPool.h"
#include "shell/logging/Log.h"

namespace qm::shell::telemetry {
namespace {

bool Digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  // The range is checked before any character is read. On failure out may hold a partial number,
  // so callers must use it only after true.
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day last and keeps the month formula
  // regular. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 - 719468 is 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 has y = -1 and falls into era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month must be 1 to 12, as it indexes the table; the caller tests that range earlier in the
  // same condition.
  return m == 2 && leap ? 29 : kDays[m - 1];
}

void Warn(std::string_view message) { logging::Log(logging::Level::Warn, kTarget, "[telemetry] {}", message); }

base::JsonValue UploadEvent(const Event& e) {
  base::JsonValue out = base::JsonValue::object();
  out["device_id"] = e.device_id;
  out["event"] = e.event;
  out["event_id"] = e.event_id;
  out["install_id"] = e.install_id;
  out["occurred_at"] = e.occurred_at;
  // Properties that are not an object are sent as an empty one, so the field has the same type in
  // each event.
  out["properties"] = e.properties.is_object() ? e.properties : base::JsonValue::object();
  out["schema_version"] = e.schema_version;
  out["session_id"] = e.session_id;
  return out;
}

bool IsRejectStatus(int status) { return status == 400 || status == 409 || status == 413 || status == 422; }

// The ids of a 2xx body that belong to the request.
std::set<std::string> AcceptedIds(const std::string& body, const std::set<std::string>& sent) {
  std::set<std::string> out;
  // Parsing runs without exceptions; a malformed body comes back as discarded and yields an empty
  // set.
  auto parsed = base::JsonValue::parse(body, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return out;
  const auto ids = parsed.find("accepted_event_ids");
  if (ids == parsed.end() || !ids->is_array()) return out;
  for (const auto& id : *ids) {
    // Ids that were not in the request are ignored, so a reply cannot remove events that were
    // never sent.
    if (id.is_string() && sent.count(id.get<std::string>()) != 0) out.insert(id.get<std::string>());
  }
  return out;
}

// Not to be called with a Retry outcome: anything but Accepted is applied as a rejection of
// single_id.
base::Status Apply(const StoreHandle& store, const Delivery& outcome, const std::string& single_id) {
  if (outcome.kind == Delivery::Accepted) return ApplyDeliveryResult(store, false, outcome.accepted);
  return ApplyDeliveryResult(store, true, {single_id});
}

}  // namespace

std::optional<std::int64_t> ParseRfc3339Seconds(std::string_view t) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length test stands before the first direct index, so the separators can be read without
  // leaving the text.
  if (!Digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !Digits(t, 5, 2, month) || t[7] != '-' ||
      !Digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !Digits(t, 11, 2, hour) ||
      t[13] != ':' || !Digits(t, 14, 2, minute) || t[16] != ':' || !Digits(t, 17, 2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds; 23:59:60 then gives the same value as the following
  // midnight.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) {
    return std::nullopt;
  }
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    // A fraction needs at least one digit. Its value is discarded, so times are cut to whole
    // seconds.
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(t, at + 1, 2, oh) || at + 3 >= t.size() || t[at + 3] != ':' || !Digits(t, at + 4, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  const std::int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
  // The offset is taken away to reach UTC: "02:00:00+02:00" has an offset of 7200 seconds and
  // gives midnight UTC of that date.
  return seconds - offset;
}

base::Result<bool> ScheduleStep(const StoreHandle& store, std::int64_t now) {
  return Transact(store, [now](Disk& disk) -> base::Result<bool> {
    const std::optional<std::int64_t> next = disk.next_upload_at;
    bool due = false;
    // A time more than one interval ahead, as after the clock was set back, is pulled in so that
    // uploads do not stall. A time exactly one interval ahead is left alone.
    if (!next || *next > now + kUploadInterval) {
      disk.next_upload_at = now + kUploadInterval;
    } else if (*next <= now) {
      // The next time is stored before the upload starts, so a failed upload waits a full
      // interval, and another process checking meanwhile finds nothing due. The schedule moves on
      // even when collection is off or the queue is empty.
      disk.next_upload_at = now + kUploadInterval;
      due = disk.enabled && !disk.events.empty();
    }
    return due;
  });
}

base::Status PruneExpiredEvents(const StoreHandle& store, std::int64_t now) {
  const std::int64_t cutoff = now - kEventLifetime;
  return Transact(store, [cutoff](Disk& disk) -> base::Status {
    const std::size_t before = disk.events.size();
    std::erase_if(disk.events, [cutoff](const Event& e) {
      const std::optional<std::int64_t> at = ParseRfc3339Seconds(e.occurred_at);
      // An event whose time cannot be parsed is removed too, since it could never expire; one
      // exactly at the cutoff stays. Both kinds of removal are added to dropped_events.
      return !at || *at < cutoff;
    });
    disk.dropped_events += before - disk.events.size();
    return base::Done{};
  });
}

std::string UploadBody(const std::vector<Event>& batch) {
  base::JsonValue events = base::JsonValue::array();
  for (const Event& e : batch) events.push_back(UploadEvent(e));
  base::JsonValue body = base::JsonValue::object();
  body["events"] = std::move(events);
  // Invalid UTF-8 is replaced instead of making dump throw, so one bad string cannot block the
  // whole batch.
  return body.dump(-1, ' ', false, base::JsonValue::error_handler_t::replace);
}

Delivery PostBatch(const std::shared_ptr<http::Client>& client, const std::string& endpoint,
                   const std::vector<Event>& batch) {
  std::set<std::string> sent;
  for (const Event& e : batch) sent.insert(e.event_id);
  http::Request request(client, http::Method::Post, endpoint);
  request.SetHeader("Content-Type", "application/json");
  request.SetBody(UploadBody(batch));
  int status = 0;
  std::string body;
  http::Hooks hooks;
  hooks.on_head = [&status](const http::ResponseHead& head) {
    status = head.status;
    // Only a 2xx body is of use; for other statuses the exchange stops at the head, and the status
    // alone decides.
    return status >= 200 && status <= 299 ? http::HeadAction::Stream : http::HeadAction::Stop;
  };
  hooks.on_body = [&body](const char* data, std::size_t size) {
    body.append(data, size);
    return body.size() <= 16 * 1024 * 1024;
  };
  const http::Exchanged done = http::Send(request, hooks);
  if (!done.head_seen) return Delivery{};
  // This comes before the stopped test below because the head hook itself stops these replies; the
  // other way round, no rejection would be recognised.
  if (IsRejectStatus(status)) return Delivery{Delivery::Rejected, {}};
  if (status < 200 || status > 299 || done.error || done.stopped || done.truncated) return Delivery{};
  std::set<std::string> accepted = AcceptedIds(body, sent);
  // A 2xx reply that confirms none of the sent ids does not count as delivery, so the events stay
  // queued.
  if (accepted.empty()) return Delivery{};
  return Delivery{Delivery::Accepted, std::move(accepted)};
}

base::Status ApplyDeliveryResult(const StoreHandle& store, bool rejected, const std::set<std::string>& ids) {
  return Transact(store, [&](Disk& disk) -> base::Status {
    const auto listed = [&ids](const Event& e) { return ids.count(e.event_id) != 0; };
    if (rejected) {
      // The copy must come before the erase. An event that has left the queue meanwhile, for
      // instance because collection was switched off, is not found and so not added to the
      // rejected list.
      std::copy_if(disk.events.begin(), disk.events.end(), std::back_inserter(disk.rejected), listed);
      if (disk.rejected.size() > kRejectedCap) {
        // The oldest entries go first: with two over the cap, the first two are erased.
        disk.rejected.erase(disk.rejected.begin(),
                            disk.rejected.begin() + static_cast<std::ptrdiff_t>(disk.rejected.size() - kRejectedCap));
      }
    }
    std::erase_if(disk.events, listed);
    return base::Done{};
  });
}

base::Status DeliverPending(const StoreHandle& store, const ClientSource& client, const std::string& endpoint,
                            const std::vector<Event>& batch) {
  if (batch.empty()) return base::Done{};
  auto first = client();
  if (!first) return base::Fail(first.error());
  const Delivery outcome = PostBatch(first.value(), endpoint, batch);
  if (outcome.kind == Delivery::Retry) return base::Fail(std::string(kRetryDelivery));
  // An accepted batch may be confirmed in part; only the confirmed ids leave the queue and the
  // rest wait for a later upload.
  if (outcome.kind == Delivery::Accepted || batch.size() == 1) return Apply(store, outcome, batch.front().event_id);
  // A rejected batch does not tell which event is at fault, so each is sent alone. With three
  // events of which the second is bad, the first and third are delivered and the second moves to
  // the rejected list. Results are stored after each request, so a later failure does not undo
  // them.
  for (const Event& e : batch) {
    auto next = client();
    if (!next) return base::Fail(next.error());
    const Delivery single = PostBatch(next.value(), endpoint, {e});
    if (single.kind == Delivery::Retry) return base::Fail(std::string(kRetryDelivery));
    if (base::Status applied = Apply(store, single, e.event_id); !applied) return applied;
  }
  return base::Done{};
}

// Keeps the order of source and leaves out events no longer in the record, such as those another
// process has already delivered.
std::vector<Event> SelectQueued(const Disk& disk, const std::vector<Event>& source) {
  std::set<std::string> queued;
  for (const Event& e : disk.events) queued.insert(e.event_id);
  std::vector<Event> out;
  for (const Event& e : source) {
    if (queued.count(e.event_id) != 0) out.push_back(e);
  }
  return out;
}

base::Status UploadPhase(const StoreHandle& store, const std::shared_ptr<http::Client>& client,
                         const std::string& endpoint, std::int64_t now) {
  if (base::Status pruned = PruneExpiredEvents(store, now); !pruned) return pruned;
  auto snapshot = ReadStore(store);
  if (!snapshot) return base::Fail(snapshot.error());
  // The loop walks this fixed snapshot, so removals from the store do not shift the slices, and
  // events queued during the upload wait for the next one.
  const std::vector<Event>& events = snapshot.value().events;
  const ClientSource shared = [client]() -> base::Result<std::shared_ptr<http::Client>> { return client; };
  for (std::size_t start = 0; start < events.size(); start += kBatchSize) {
    // The store is read again before each slice, so switching collection off stops the upload at
    // the next slice.
    auto copy = ReadStore(store);
    if (!copy) return base::Fail(copy.error());
    if (!copy.value().enabled) return base::Done{};
    const std::size_t end = std::min(events.size(), start + kBatchSize);
    const std::vector<Event> slice(events.begin() + static_cast<std::ptrdiff_t>(start),
                                   events.begin() + static_cast<std::ptrdiff_t>(end));
    if (base::Status sent = DeliverPending(store, shared, endpoint, SelectQueued(copy.value(), slice)); !sent) {
      return sent;
    }
  }
  return base::Done{};
}

void UploadCheck(const TelemetryState& state, const WallClock& now) {
  if (!state.endpoint) return;
  const StoreHandle store = state.Store();
  // One clock reading serves both the schedule and the expiry cutoff.
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  auto due = ScheduleStep(store, seconds);
  if (!due) return Warn("could not read upload schedule: " + due.error());
  if (!due.value()) return;
  if (!UploadPhase(store, state.client, *state.endpoint, seconds)) {
    Warn("upload deferred until the next scheduled window");
  }
}

// Never returns. The shared pointer held by value keeps the state alive for as long as the loop
// runs, and the first check comes before the first sleep.
void UploadLoop(std::shared_ptr<TelemetryState> state, WallClock now) {
  for (;;) {
    UploadCheck(*state, now);
    base::GetSleeper().SleepFor(kCheckPeriod);
  }
}

void SpawnUploader(std::shared_ptr<TelemetryState> state, WallClock now) {
  // Without an endpoint every check only sleeps: no task is needed.
  if (!state || !state->endpoint) return;
  base::CommandPool().Post(
      [state = std::move(state), now = std::move(now)]() mutable { UploadLoop(std::move(state), std::move(now)); });
}

}  // namespace qm::shell::telemetry
