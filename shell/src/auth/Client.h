// Requests to the account service: the client's settings, joining an
// endpoint onto the base URL, JSON bodies, the bearer header, one exchange
// with its reply, and the user messages every failure ends as.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/base/Url.h"
#include "shell/http/Http.h"

namespace qm::shell::auth {

// The account client: user agent "Quillmere/<version>", 8 s to connect, 20 s
// for a whole request with its body, https only (also across redirects, at
// most 10).
http::ClientSettings AccountClientSettings();

// A failed account request: the sentence the page shows, and whether the
// service refused the credentials (HTTP 401).
struct AccountError {
  std::string message;
  bool auth_failure = false;
  bool operator==(const AccountError&) const = default;
};

template <class T>
class AccountResult {
 public:
  AccountResult(T value) : value_(std::move(value)) {}
  AccountResult(AccountError error) : error_(std::move(error)) {}
  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  const AccountError& error() const { return error_; }

 private:
  std::optional<T> value_;
  AccountError error_;
};

inline constexpr std::string_view kInvalidUrlMessage = "The account service URL is invalid.";
inline constexpr std::string_view kUnreachableMessage =
    "Unable to reach the account service. Check your connection and try again.";
inline constexpr std::string_view kUnrecognizedMessage = "The account service returned an unrecognized response.";

// `path` (beginning with "/") in place of the base's path, query and
// fragment.
base::Result<std::string> AccountUrl(const base::Url& base, std::string_view path);

// `body` as compact JSON, with "Content-Type: application/json" unless the
// request has a Content-Type; a request in error is left as it is.
void SetJsonBody(http::Request& request, const base::Json& body);
// "Authorization: Bearer <token>", marked sensitive.
void WithBearerToken(http::Request& request, std::string_view token);

AccountError UnreachableError();
// 503, 429 and 401 by their fixed sentences (401 with auth_failure), else
// the service's text as sent, else a general sentence.
AccountError StatusError(std::uint16_t status, const std::optional<std::string>& error_text);
AccountError UnrecognizedResponseError();

// The "error" text of an error reply; none for a body that is not a JSON
// object or holds no string there.
std::optional<std::string> ErrorResponseText(std::string_view body);

struct AccountReply {
  int status = 0;
  std::string url;  // the reply's, after redirects
  // None when the body was not read or reading it failed.
  std::optional<std::string> body;
};

// Sends `request` and collects the reply; none when no reply came (no
// connection, TLS or time-out failure, a request in error). A 2xx body is
// read only when `read_success_body`.
std::optional<AccountReply> SendAccountRequest(const http::Request& request, bool read_success_body = true);

// The request's error for a reply outside 2xx: StatusError with the reply's
// "error" text.
AccountError ReplyStatusError(const AccountReply& reply);

// The warning for a 2xx body that is not the expected record: the reply's
// URL and the parser's text, never the body. Returns
// UnrecognizedResponseError().
AccountError UnrecognizedReply(const AccountReply& reply, std::string_view parser_error);

}  // namespace qm::shell::auth
