// Sending a completed feedback report to the account service, and the
// command submit_feedback (diagnostics, then the send).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "shell/auth/Manager.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/feedback/Builder.h"
#include "shell/services/Commands.h"

namespace qm::shell::feedback {

inline constexpr std::size_t kMaxFeedbackBytes = 9'437'184;
inline constexpr std::chrono::milliseconds kFeedbackDeadline{30000};
inline constexpr std::string_view kFeedbackPath = "/api/feedback/desktop";
inline constexpr std::string_view kTooLarge = "Feedback is too large.";

// Compact JSON with every object's keys in byte order, UTF-8 unescaped.
std::string SortedCompactJson(const base::Json& value);

// POSTs the report (at most kMaxFeedbackBytes of body) with the signed-in
// user's fresh token when there is one; the answer's JSON value or the
// account service's sentence. `deadline` bounds the whole exchange.
base::Result<base::Json> SendFeedback(auth::AuthManager& manager, const base::Json& report,
                                      std::chrono::milliseconds deadline = kFeedbackDeadline);

// submit_feedback: BuildFeedbackPayload over `sources`, then SendFeedback.
// False when the table lacks the entry.
bool BindFeedbackCommands(services::CommandTable& table, auth::AuthManager& manager, FeedbackSources sources,
                          std::chrono::milliseconds deadline = kFeedbackDeadline);

}  // namespace qm::shell::feedback
