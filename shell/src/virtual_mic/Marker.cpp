// The pending marker's text, the clocks it is judged by, and the attention
// rule over it.
#include <time.h>

#include <chrono>
#include <string>

#include "shell/base/JsonReader.h"
#include "shell/virtual_mic/Internal.h"

namespace qm::shell::virtual_mic {
namespace {

using services::PendingReason;

// Compares with the texts PendingReasonText gives, so reading cannot drift from what MarkerText
// writes. A new reason has to be added to this list or its markers will not be read.
std::optional<PendingReason> ReasonFromText(std::string_view text) {
  for (PendingReason r : {PendingReason::Missing, PendingReason::Outdated, PendingReason::Reboot}) {
    if (services::PendingReasonText(r) == text) return r;
  }
  return std::nullopt;
}

// A reason as its text, or as an object whose one key is the text and whose
// value is null.
std::optional<PendingReason> ReasonOf(const base::JsonView& view) {
  const base::JsonValue& value = view.value();
  if (value.is_string()) return ReasonFromText(value.get_ref<const std::string&>());
  // The size is tested before begin() is used, since an empty object has no first member.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return ReasonFromText(value.begin().key());
  return std::nullopt;
}

}  // namespace

std::uint64_t UnixNowSecs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives a negative count, which would become a huge number when cast to
  // unsigned.
  return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

// CLOCK_BOOTTIME also counts time spent suspended, so a sleep does not shift the result. With now
// at 1000000 and 3600 s up, the start is 996400. A failed clock call gives 0, and then any marker
// with a time above 0 counts as written since the start.
std::uint64_t BootTimeSecs() {
  timespec since_boot{};
  if (clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) return 0;
  const std::uint64_t now = UnixNowSecs();
  const auto up = static_cast<std::uint64_t>(since_boot.tv_sec);
  return now > up ? now - up : 0;
}

std::string MarkerText(PendingReason reason, std::uint64_t written_at) {
  base::Json marker = base::Json::object();
  marker["reason"] = std::string(services::PendingReasonText(reason));
  marker["writtenAt"] = written_at;
  return base::CompactJson(marker);
}

// Takes the object that MarkerText writes and also a two-element array, reason first and time
// second. A repeated key, an unknown reason or a time that is no unsigned integer makes the whole
// marker invalid.
std::optional<PendingMarker> ParseMarker(std::string_view text) {
  base::JsonReadOptions options;
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  auto document = base::JsonDocument::Read(std::string(text), options);
  if (!document) return std::nullopt;
  const base::JsonView root(document.value());
  std::optional<base::JsonView> reason_view;
  std::optional<base::JsonView> written_view;
  if (root.value().is_array()) {
    auto elements = root.Elements();
    if (!elements || elements.value().size() != 2) return std::nullopt;
    reason_view = elements.value()[0];
    written_view = elements.value()[1];
  } else {
    auto reason = root.Required("reason");
    auto written = root.Required("writtenAt");
    if (!reason || !written) return std::nullopt;
    reason_view = reason.value();
    written_view = written.value();
  }
  const auto reason = ReasonOf(*reason_view);
  auto written_at = written_view->U64();
  if (!reason || !written_at) return std::nullopt;
  return PendingMarker{*reason, written_at.value()};
}

std::optional<PendingReason> AttentionReason(PendingReason drift, const std::optional<PendingMarker>& marker,
                                             std::uint64_t boot_time) {
  // Without a marker a missing endpoint raises no attention; only an outdated driver does.
  if (!marker) return drift == PendingReason::Outdated ? std::optional<PendingReason>(drift) : std::nullopt;
  // A reboot marker holds only until the next start: written at 2000 with the start at 1500 it
  // asks for a restart, but once the start is 2100 the drift decides. Equal times count as already
  // restarted.
  if (marker->reason == PendingReason::Reboot && marker->written_at > boot_time) return PendingReason::Reboot;
  // Any other marker only lets the drift through; its own reason is not returned, as the drift is
  // the current finding.
  return drift;
}

}  // namespace qm::shell::virtual_mic
