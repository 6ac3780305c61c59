// The AI base module: a ZIP archive unpacked into the module folder,
// installed when the folder holds the regular file "768_12.onnx". Calls run
// one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/downloads/Item.h"
#include "shell/services/AppHandle.h"
#include "shell/services/UsageRecorder.h"

namespace qm::shell::ai_catalog {

inline constexpr const char* kBaseModuleId = "ai.base-module";
inline constexpr const char* kBaseModuleProbe = "768_12.onnx";
inline constexpr std::uint64_t kBuiltinBaseModuleSize = 221300510;

// The build's archive digest (upper case) and default URL
// (https://<host>/ai/base-module/<md5 lower case>/ai_onnx_v2.zip).
std::string BuiltinBaseModuleMd5();
std::string DefaultBaseModuleUrl();

// "AI base module unpacked without 768_12.onnx: <path>" unless
// <module_dir>/768_12.onnx is a regular file.
base::Status CheckBaseModuleFiles(const std::string& module_dir);

// A decimal u64 with one optional leading "+", after trimming; the error
// is the parse error's text.
base::Result<std::uint64_t> ParseSizeText(std::string_view text);

// The download item of the module folder: URLs from the environment, the
// cached record in `cache_dir`, else the defaults; the MD5 and size rules.
base::Result<downloads::DownloadItem> BaseModuleItem(const std::optional<std::string>& cache_dir,
                                                     const std::string& module_dir);

// The download's result as JSON, or the failure's text (logged and
// recorded).
base::Result<base::Json> DownloadAiBaseModule(services::AppHandle& app, services::UsageRecorder& usage);

}  // namespace qm::shell::ai_catalog
