#include "shell/services/Records.h"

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

void AddDevices(Json& reply, const std::vector<DeviceEntry>& devices) {
  Json list = Json::array();
  for (const auto& d : devices) list.push_back(ToJson(d));
  reply["devices"] = std::move(list);
}

}  // namespace qm::shell::services
