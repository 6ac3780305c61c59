// "download-progress" events: one per report, emitted at once on the
// reporting thread through the application handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/services/AppHandle.h"

namespace qm::shell::downloads {

inline constexpr std::string_view kProgressEvent = "download-progress";

// {"id","state","received","total","message"}.
base::Json DownloadProgressJson(std::string_view id, std::string_view state, std::uint64_t received,
                                std::uint64_t total, std::string_view message);

void EmitDownloadProgress(services::AppHandle& app, std::string_view id, std::string_view state,
                          std::uint64_t received, std::uint64_t total, std::string_view message);

// The reporter of one download: (state, received, total, message).
using ProgressCallback =
    std::function<void(std::string_view state, std::uint64_t received, std::uint64_t total, std::string_view message)>;

// Emits through `app` under the item id `id`.
ProgressCallback MakeProgressCallback(services::AppHandle& app, std::string id);

}  // namespace qm::shell::downloads
