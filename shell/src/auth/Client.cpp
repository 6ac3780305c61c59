/*
 * Builds requests to the account service, sends them and turns their failures into sentences for
 * the page. A caller joins the endpoint with AccountUrl, adds a body or bearer header and calls
 * SendAccountRequest, which gives either no reply or a status with an optional body. A missing
 * reply maps to UnreachableError, a status outside 2xx to ReplyStatusError, and a 2xx body that
 * does not parse to UnrecognizedReply, which logs before it answers. The functions keep no state
 * between calls.
 */
#include "shell/auth/Client.h"

#include <chrono>

#include "shell/auth/State.h"
#include "shell/base/JsonReader.h"
#include "shell/base/UrlJoin.h"
#include "shell/base/Utf8.h"
#include "shell/logging/Log.h"

namespace qm::shell::auth {
namespace {

// Larger replies are not the account service's and count as unreadable.
constexpr std::size_t kMaxBody = 1024 * 1024;

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The parser's text without the input it quotes (the text last read, a
// string value), which may be a piece of a token.
std::string WithoutQuotedInput(std::string text) {
  constexpr std::string_view kLastRead = "; last read: ";
  if (auto at = text.find(kLastRead); at != std::string::npos) {
    // Searching from the end keeps a marker inside the quoted input from ending the cut early. For
    // example, "syntax error; last read: 'ab'; expected '}'" becomes "syntax error; expected '}'".
    // The closing quote is cut too, while the position marker begins with a space and is kept
    // whole.
    auto end = text.rfind("'; expected ");
    if (end == std::string::npos || end < at) end = text.rfind(" at line ");
    if (end != std::string::npos && end > at) text.erase(at, end + (text[end] == '\'' ? 1 : 0) - at);
  }
  constexpr std::string_view kString = "invalid type: string ";
  if (auto at = text.find(kString); at != std::string::npos) {
    auto end = text.rfind(", expected ");
    // The cut starts at the space after "string", so 'invalid type: string "ab", expected u64'
    // becomes 'invalid type: string, expected u64'.
    if (end != std::string::npos && end > at) text.erase(at + kString.size() - 1, end - (at + kString.size() - 1));
  }
  return text;
}

}  // namespace

http::ClientSettings AccountClientSettings() {
  http::ClientSettings settings;
  settings.user_agent = "Quillmere/" QM_APP_VERSION;
  settings.connect_timeout = std::chrono::seconds(8);
  settings.timeout = std::chrono::seconds(20);
  settings.max_redirects = 10;
  settings.https_only = true;
  return settings;
}

base::Result<std::string> AccountUrl(const base::Url& base, std::string_view path) {
  auto joined = base::ResolveUrl(base, path);
  // The resolver's own error is replaced by a fixed sentence, because callers pass this text on to
  // the user.
  if (!joined) return base::Fail(std::string(kInvalidUrlMessage));
  return joined->Href();
}

void SetJsonBody(http::Request& request, const base::Json& body) {
  if (request.error()) return;
  bool typed = false;
  for (const auto& header : request.headers()) {
    // Header names ignore case, so a type the caller set in another spelling is found and left in
    // force.
    if (base::EqualsIgnoringAsciiCase(header.name, "content-type")) typed = true;
  }
  if (!typed) request.SetHeader("Content-Type", "application/json");
  request.SetBody(base::CompactJson(body));
}

void WithBearerToken(http::Request& request, std::string_view token) {
  request.SetHeader("Authorization", "Bearer " + std::string(token), true);
}

AccountError UnreachableError() { return AccountError{std::string(kUnreachableMessage), false}; }

AccountError UnrecognizedResponseError() { return AccountError{std::string(kUnrecognizedMessage), false}; }

AccountError StatusError(std::uint16_t status, const std::optional<std::string>& error_text) {
  // These three win over the service's text: a 429 that carries one still gives the fixed
  // sentence, a 400 gives the text as sent, and a 400 without text gives the general sentence.
  switch (status) {
    case 503: return {"The account service is temporarily unavailable. Please try again later.", false};
    case 429: return {"Too many requests. Please try again later.", false};
    case 401: return {"Your session has expired. Please sign in again.", true};
    default: break;
  }
  if (error_text) return {*error_text, false};
  return {"The account request failed. Please try again later.", false};
}

std::optional<std::string> ErrorResponseText(std::string_view body) {
  base::JsonReadOptions options;
  // A repeated key makes the whole read fail, so a reply with two "error" members gives no text.
  options.repeated_keys = base::RepeatedKeys::kRefuseRead;
  auto document = base::JsonDocument::Read(std::string(body), options);
  if (!document) return std::nullopt;
  base::JsonView root(document.value());
  if (!root.ExpectObject()) return std::nullopt;
  auto member = root.Member("error");
  if (!member || !member.value() || member.value()->value().is_null()) return std::nullopt;
  auto text = member.value()->String();
  if (!text) return std::nullopt;
  return text.value();
}

std::optional<AccountReply> SendAccountRequest(const http::Request& request, bool read_success_body) {
  AccountReply reply;
  std::string body;
  bool too_large = false;
  http::Hooks hooks;
  hooks.on_head = [&](const http::ResponseHead& head) {
    reply.status = head.status;
    reply.url = head.effective_url.empty() ? request.url() : head.effective_url;
    // Stopping at the head skips just a success body; an error body is still read, as it may hold
    // the service's text.
    return (!read_success_body && IsSuccess(head.status)) ? http::HeadAction::Stop : http::HeadAction::Stream;
  };
  hooks.on_body = [&](const char* data, std::size_t size) {
    // Tested before appending, so the buffer stays within 1048576 bytes; a body of exactly that
    // size is kept.
    if (body.size() + size > kMaxBody) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  };
  http::Exchanged done = http::Send(request, hooks);
  if (!done.head_seen) return std::nullopt;
  const bool skipped = !read_success_body && IsSuccess(reply.status);
  // A failed read drops the body but keeps the status and URL, so a cut-off error reply still gets
  // its sentence by status and a partial body is not handed to a parser.
  if (!skipped && !done.error && !done.truncated && !too_large) reply.body = std::move(body);
  return reply;
}

AccountError ReplyStatusError(const AccountReply& reply) {
  std::optional<std::string> text;
  // Without a body the text stays empty, and StatusError decides by the status alone.
  if (reply.body) text = ErrorResponseText(*reply.body);
  return StatusError(static_cast<std::uint16_t>(reply.status), text);
}

AccountError UnrecognizedReply(const AccountReply& reply, std::string_view parser_error) {
  logging::Log(logging::Level::Warn, kTarget, "[auth] unrecognized response from {}: {}", reply.url,
               WithoutQuotedInput(std::string(parser_error)));
  return UnrecognizedResponseError();
}

}  // namespace qm::shell::auth
