// The shell's HTTP client layer (libcurl underneath), shared by every web
// item: a Client is built once from its settings and used by many requests
// at once; its connections, DNS answers and TLS sessions are pooled. Only
// http and https are spoken, also across redirects. Nothing is logged but a
// Debug line per request (URL redacted by the log, sensitive header values
// as "<redacted>"); the library's verbose output is never on.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/base/Clock.h"
#include "shell/base/Result.h"

namespace qm::shell::http {

struct ClientSettings {
  // Absent: no limit of our own (the library's connect limit stays).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange
  // No byte received for this long ends the exchange ("no data received
  // for <n> ms"); read on the shell's clock about once a second.
  std::optional<base::Duration> stall_timeout;
  long max_redirects = 10;
  // Only https, for the request's URL and across redirects.
  bool https_only = false;
  std::optional<std::string> user_agent;  // none: no User-Agent header
  // Take a proxy from the environment (http_proxy, HTTP_PROXY, https_proxy,
  // HTTPS_PROXY, all_proxy, ALL_PROXY; no_proxy, NO_PROXY), read at every
  // request; false: never a proxy.
  bool use_proxy = true;
  std::optional<std::string> ca_file;   // PEM bundle instead of the system's
  std::vector<std::string> connect_to;  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"
  std::size_t receive_buffer = 128 * 1024;  // bytes per body callback at most
};

class Client {
 public:
  // Fails with the library's or the settings' error text (a user agent with
  // a control character, a CA file that does not exist).
  static base::Result<std::shared_ptr<Client>> Build(ClientSettings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientSettings& settings() const { return settings_; }

 private:
  friend class Exchange;
  struct Pool;
  explicit Client(ClientSettings settings);
  ClientSettings settings_;
  std::unique_ptr<Pool> pool_;
};

enum class Method { Get, Head, Post, Put, Delete };

struct Header {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in a log line
};

class Request {
 public:
  Request(std::shared_ptr<Client> client, Method method, std::string url);

  // Adds one header (the name as given; a value holding a control
  // character other than tab makes the request fail on send, and the first
  // such error stays).
  void SetHeader(std::string name, std::string value, bool sensitive = false);
  void SetBody(std::string body) { body_ = std::move(body); }
  // Replaces the client's stall limit for this request.
  void SetStallTimeout(std::optional<base::Duration> limit) { stall_timeout_ = limit; }

  const std::string& url() const { return url_; }
  Method method() const { return method_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The error that sending reports instead of sending (a URL that is not an
  // absolute http or https URL with a host, or not https for a client that
  // speaks only https).
  const std::optional<std::string>& error() const { return error_; }
  // "GET <url> [name: value, secret: <redacted>]".
  std::string Describe() const;

 private:
  friend class Exchange;
  std::shared_ptr<Client> client_;
  Method method_;
  std::string url_;
  std::vector<Header> headers_;
  std::optional<std::string> body_;
  std::optional<std::optional<base::Duration>> stall_timeout_;
  std::optional<std::string> error_;
};

// A request for `url` on the shared client; adds nothing of its own.
Request RequestForUrl(std::shared_ptr<Client> client, Method method, std::string url);

// The final response's status line and headers (after redirects).
struct ResponseHead {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower case
  // The body length the response declares exactly: its Content-Length,
  // absent without one and when the body is content-encoded (the decoded
  // body the callback sees has another length).
  std::optional<std::uint64_t> content_length;
  std::string effective_url;

  // The first value of header `name` (any case), as received.
  std::optional<std::string> Header(std::string_view name) const;
};

// The first value of header `name` when it holds only visible ASCII (32 to
// 126) and tabs; absent otherwise.
std::optional<std::string> HeaderText(const ResponseHead& head, std::string_view name);

// The standard reason phrase, "<unknown status code>" when there is none.
std::string_view ReasonPhrase(int status);
// "404 Not Found".
std::string StatusText(int status);

enum class HeadAction { Stream, Stop };

struct Hooks {
  // Called once with the final head, before the first body byte. Stop ends
  // the exchange without reading the body.
  std::function<HeadAction(const ResponseHead& head)> on_head;
  // Every body piece in order (decoded when content-encoded); false ends
  // the exchange.
  std::function<bool(const char* data, std::size_t size)> on_body;
  // Called while the exchange runs (about once a second when idle, more
  // often while bytes flow); a text ends it with that error.
  std::function<std::optional<std::string>()> on_poll;
};

struct Exchanged {
  bool head_seen = false;   // on_head ran
  bool stopped = false;     // on_head said Stop or on_body said false
  bool truncated = false;   // the body ended before its declared length
  // The exchange failed (the library's text, or on_poll's); before the head
  // when !head_seen.
  std::optional<std::string> error;
};

// Runs the exchange on the calling thread.
Exchanged Send(const Request& request, const Hooks& hooks);

// A whole response, the body collected in memory (at most `max_body` bytes,
// else "response body exceeds <n> bytes").
struct Response {
  ResponseHead head;
  std::string body;
};
base::Result<Response> Fetch(const Request& request, std::size_t max_body = 64 * 1024 * 1024);

}  // namespace qm::shell::http
