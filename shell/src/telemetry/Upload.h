// The uploader: the six-hour schedule kept in the store, pruning of expired
// events, and the delivery of queued events to the collector in batches of
// at most 100, each outcome applied to the store by event id.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"
#include "shell/http/Http.h"
#include "shell/telemetry/Records.h"
#include "shell/telemetry/Store.h"
#include "shell/telemetry/Telemetry.h"

namespace qm::shell::telemetry {

inline constexpr std::int64_t kUploadInterval = 21600;  // seconds: six hours
inline constexpr std::chrono::seconds kCheckPeriod{60};
inline constexpr std::size_t kBatchSize = 100;
inline constexpr std::int64_t kEventLifetime = 604800;  // seconds: seven days
inline constexpr std::size_t kRejectedCap = 100;
inline constexpr std::string_view kRetryDelivery = "retry delivery";

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// The collector's answer to one request.
struct Delivery {
  enum Kind { Accepted, Rejected, Retry };
  Kind kind = Retry;
  std::set<std::string> accepted;  // Accepted: ids of the request, never empty
};

// The client for the next request; a failure ends the delivery with its text.
using ClientSource = std::function<base::Result<std::shared_ptr<http::Client>>()>;

// An RFC 3339 date-time as whole Unix seconds (the fraction dropped).
std::optional<std::int64_t> ParseRfc3339Seconds(std::string_view text);

// Plans the next window (now + 6 h when none is planned, it has come, or
// it lies more than 6 h ahead); true when it had come and collection is on
// with events queued.
base::Result<bool> ScheduleStep(const StoreHandle& store, std::int64_t now);

// Drops events older than seven days or whose time does not parse, counting
// them in dropped_events.
base::Status PruneExpiredEvents(const StoreHandle& store, std::int64_t now);

// The request body: {"events":[...]} with every object's keys in byte order.
std::string UploadBody(const std::vector<Event>& batch);

// One POST of a non-empty batch, classified.
Delivery PostBatch(const std::shared_ptr<http::Client>& client, const std::string& endpoint,
                   const std::vector<Event>& batch);

// Removes the queued events of `ids`; with `rejected` they are first copied
// to the rejected list, which keeps its newest 100.
base::Status ApplyDeliveryResult(const StoreHandle& store, bool rejected, const std::set<std::string>& ids);

// Sends the batch and stores its outcome; a refused batch of several events
// is sent again one event at a time.
base::Status DeliverPending(const StoreHandle& store, const ClientSource& client, const std::string& endpoint,
                            const std::vector<Event>& batch);

// The events of `source` whose ids are queued in `disk`, in source order.
std::vector<Event> SelectQueued(const Disk& disk, const std::vector<Event>& source);

// The upload of one due window: prune, snapshot, then slices of 100 each
// re-read before it is sent.
base::Status UploadPhase(const StoreHandle& store, const std::shared_ptr<http::Client>& client,
                         const std::string& endpoint, std::int64_t now);

// One check of the loop: nothing without an endpoint, else the schedule
// step and, when due, the upload phase; failures are logged.
void UploadCheck(const TelemetryState& state, const WallClock& now);

// Checks at once, then every 60 s (base::GetSleeper()); never returns.
[[noreturn]] void UploadLoop(std::shared_ptr<TelemetryState> state, WallClock now);

// Runs UploadLoop as a long-running task on the command pool; nothing for a
// state without an endpoint, whose checks would touch nothing.
void SpawnUploader(std::shared_ptr<TelemetryState> state, WallClock now);

}  // namespace qm::shell::telemetry
