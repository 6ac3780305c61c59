// Installing an AI voice's model files (types 2, 3 and 4) through the
// download task: one URL each, no digests, no unpacking, companions before
// the model. Calls for the same voice run one after the other.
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

// `value` when present and not empty, else "AI voice <id> has no <field>;
// refresh the online catalog first".
base::Result<std::string> RequireCatalogUrl(std::string_view voice_id, const std::optional<std::string>& value,
                                            std::string_view field);

// The URL with its first ".onnx" (any case) replaced by `suffix`; the rest
// (query, fragment) kept.
base::Result<std::string> ReplaceOnnxSuffix(std::string_view url, std::string_view suffix);

// One file through the download task (one URL, no digests, size 0).
base::Result<downloads::DownloadResult> DownloadAiModelFile(std::string id, std::string url, std::string target,
                                                            services::AppHandle& app);

// {"voiceId","modelType","modelPath","modelBytes","downloadedFiles"}, or
// the first failure's text (logged and recorded).
base::Result<base::Json> DownloadAiVoice(const std::string& voice_id, std::optional<std::int32_t> model_type,
                                         services::AppHandle& app, services::UsageRecorder& usage);

}  // namespace qm::shell::ai_catalog
