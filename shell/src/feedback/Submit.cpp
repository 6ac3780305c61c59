/*
 * Completes a feedback report and posts it to the account service. The bound command runs
 * BuildFeedbackPayload and hands the result to SendFeedback, which serializes it, checks its size,
 * builds a client with its own deadline, adds a bearer token if one is available and parses the
 * reply. Each failing step returns a message as the error and ends the sequence, except the token,
 * which is optional.
 */
#include "shell/feedback/Submit.h"

#include <utility>

#include "shell/auth/Client.h"
#include "shell/base/JsonReader.h"
#include "shell/commands/Table.h"

namespace qm::shell::feedback {
namespace {

// Works on a copy of the manager's client settings, so the shared client keeps its own timeouts. A
// connect timeout of 60 s under a 30 s deadline becomes 30 s; an unset one stays unset.
base::Result<std::shared_ptr<http::Client>> DeadlineClient(const auth::AuthManager& manager,
                                                           std::chrono::milliseconds deadline) {
  if (!manager.client()) return base::Fail(std::string(auth::kUnreachableMessage));
  http::ClientSettings settings = manager.client()->settings();
  settings.timeout = deadline;
  if (settings.connect_timeout) settings.connect_timeout = std::min(*settings.connect_timeout, deadline);
  auto client = http::Client::Build(std::move(settings));
  if (!client) return base::Fail(std::string(auth::kUnreachableMessage));
  return client.value();
}

}  // namespace

std::string SortedCompactJson(const base::Json& value) {
  const base::JsonValue sorted(value);
  // The replace handler substitutes invalid UTF-8, where the default strict handler would throw.
  return sorted.dump(-1, ' ', false, base::JsonValue::error_handler_t::replace);
}

base::Result<base::Json> SendFeedback(auth::AuthManager& manager, const base::Json& report,
                                      std::chrono::milliseconds deadline) {
  std::string body = SortedCompactJson(report);
  // The limit applies to the serialized bytes and is checked before any network use; a body of
  // exactly 9437184 bytes still passes.
  if (body.size() > kMaxFeedbackBytes) return base::Fail(std::string(kTooLarge));
  auto url = auth::AccountUrl(manager.base_url(), kFeedbackPath);
  if (!url) return base::Fail(url.error());
  auto client = DeadlineClient(manager, deadline);
  if (!client) return base::Fail(client.error());
  http::Request request(client.value(), http::Method::Post, url.value());
  request.SetHeader("Content-Type", "application/json");
  request.SetBody(std::move(body));
  // A failed refresh sends the report without the header.
  if (auto token = manager.FreshAccessToken(); token.ok() && token.value()) {
    auth::WithBearerToken(request, *token.value());
  }
  const std::optional<auth::AccountReply> reply = auth::SendAccountRequest(request);
  if (!reply) return base::Fail(std::string(auth::kUnreachableMessage));
  if (reply->status < 200 || reply->status > 299) return base::Fail(auth::ReplyStatusError(*reply).message);
  // A success status without a readable body is reported as unreachable, since there is no JSON to
  // return.
  if (!reply->body) return base::Fail(std::string(auth::kUnreachableMessage));
  base::JsonReadError error;
  base::JsonReadOptions options;
  // If the reply repeats a key, the last value is kept instead of the reply being refused.
  options.repeated_keys = base::RepeatedKeys::kLaterWins;
  auto parsed = base::JsonDocument::Read(*reply->body, options, &error);
  if (!parsed) return base::Fail(auth::UnrecognizedReply(*reply, error.Text()).message);
  return base::Json(parsed.value().root());
}

bool BindFeedbackCommands(services::CommandTable& table, auth::AuthManager& manager, FeedbackSources sources,
                          std::chrono::milliseconds deadline) {
  // The handler holds manager by reference, so manager must outlive the table's entry; sources is
  // moved into the handler and lives with it.
  return commands::BindCommand(table, "submit_feedback",
                               [&manager, sources = std::move(sources),
                                deadline](const services::CommandCall& call) -> base::Result<base::Json> {
                                 auto report = BuildFeedbackPayload(call.args.Get<base::Json>(0), sources);
                                 if (!report) return base::Fail(report.error());
                                 return SendFeedback(manager, report.value(), deadline);
                               });
}

}  // namespace qm::shell::feedback
