/*
 * Packs the values of a report into a JSON object and emits it under the fixed event name.
 * MakeProgressCallback binds the handle and the item id, so the code that reports supplies just
 * the values that change.
 */
#include "shell/downloads/Progress.h"

namespace qm::shell::downloads {

base::Json DownloadProgressJson(std::string_view id, std::string_view state, std::uint64_t received,
                                std::uint64_t total, std::string_view message) {
  base::Json payload = base::Json::object();
  payload["id"] = base::JsonText(id);
  payload["state"] = base::JsonText(state);
  payload["received"] = received;
  payload["total"] = total;
  payload["message"] = base::JsonText(message);
  return payload;
}

void EmitDownloadProgress(services::AppHandle& app, std::string_view id, std::string_view state,
                          std::uint64_t received, std::uint64_t total, std::string_view message) {
  app.Emit(kProgressEvent, DownloadProgressJson(id, state, received, total, message));
}

ProgressCallback MakeProgressCallback(services::AppHandle& app, std::string id) {
  // The handle is held by reference and must outlive the callback. The id is moved into the
  // closure, so the view passed on each call stays valid for as long as the callback exists.
  return [&app, id = std::move(id)](std::string_view state, std::uint64_t received, std::uint64_t total,
                                    std::string_view message) {
    EmitDownloadProgress(app, id, state, received, total, message);
  };
}

}  // namespace qm::shell::downloads
