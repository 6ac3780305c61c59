/*
 * Turns the shared records into the JSON objects that replies carry. Each overload builds a fresh
 * value, adding members in the order the header documents, and the list forms call the
 * single-record overload for each element. Strings from the records pass through JsonText, while
 * flags and numbers are stored directly.
 */
#include "shell/services/Records.h"

#include <charconv>
#include <cmath>
#include <string>

namespace qm::shell::services {

using base::Json;
using base::JsonText;

Json ToJson(const FeaturedRow& row) {
  Json keys = Json::array();
  for (const auto& k : row.keys) keys.push_back(JsonText(k));
  Json out = Json::object();
  out["id"] = JsonText(row.id);
  out["title"] = JsonText(row.title);
  out["keys"] = std::move(keys);
  return out;
}

Json ToJson(const std::vector<FeaturedRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(ToJson(r));
  return out;
}

Json ToJson(const DeviceEntry& device) {
  Json out = Json::object();
  out["id"] = JsonText(device.id);
  out["name"] = JsonText(device.name);
  return out;
}

Json ToJson(const DownloadCancelResult& result) {
  Json out = Json::object();
  out["id"] = JsonText(result.id);
  out["cancelled"] = result.cancelled;
  return out;
}

Json ToJson(AiMode mode) { return Json(mode == AiMode::Quality ? "quality" : "performance"); }

Json ToJson(const EngineResult& result) {
  Json out = Json::object();
  out["endpoint"] = JsonText(result.endpoint);
  out["code"] = result.code;
  // The text keeps every digit for a reader that holds numbers as doubles, where codes above 2^53
  // lose exactness: 9007199254740993 would become 9007199254740992.
  out["codeText"] = std::to_string(result.code);
  return out;
}

Json ToJson(const ManifestEntry& entry) {
  Json out = Json::object();
  out["name"] = JsonText(entry.name);
  out["path"] = JsonText(entry.path);
  return out;
}

Json ToJson(const EventStreamStart& start) {
  Json out = Json::object();
  out["started"] = start.started;
  out["alreadyRunning"] = start.already_running;
  return out;
}

Json F32Json(float value) {
  if (!std::isfinite(value)) return Json(nullptr);
  // The double nearest to the float's shortest decimal form is written with
  // that form again.
  char text[32];
  // Widening 0.1f directly would give 0.10000000149011612. Here to_chars writes "0.1" and
  // from_chars reads back the double 0.1. The shortest form of a float fits well within 32
  // characters, so the conversion cannot run out of room.
  const char* end = std::to_chars(text, text + sizeof text, value).ptr;
  double nearest = value;
  std::from_chars(text, end, nearest);
  return Json(nearest);
}

void AddDevices(Json& reply, const std::vector<DeviceEntry>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(ToJson(d));
  // With no devices the member is still present, as an empty array.
  reply["devices"] = std::move(list);
}

}  // namespace qm::shell::services
