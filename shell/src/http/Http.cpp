/*
 * Runs blocking HTTP exchanges over libcurl. A Client checks its settings and owns a curl share
 * object, through which its requests reuse connections, DNS answers and TLS sessions. A Request
 * keeps its client alive and remembers its first mistake, which Send reports without touching the
 * network. Otherwise Exchange sets up one easy handle, and curl's callbacks, run inside
 * curl_easy_perform on the calling thread, collect the headers, hand the head to on_head once and
 * then pass the body in pieces to on_body. Fetch uses Send to gather a whole body up to a limit.
 */
#include "shell/http/Http.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "shell/base/Env.h"
#include "shell/base/Url.h"
#include "shell/logging/Log.h"

namespace qm::shell::http {
namespace {

constexpr std::string_view kTarget = "quillmere_desk_lib::http";

// The first call's result is kept, so a failed curl setup makes each later Build fail with the
// same text. call_once also makes racing callers wait until that result exists.
bool GlobalInit(std::string* error) {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) *error = curl_easy_strerror(code);
  return code == CURLE_OK;
}

// The explicit length 3 keeps the NUL in the search set; a plain literal would end before it.
bool HasLineBreak(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A header value's bytes: tab, visible ASCII, space and bytes above 127.
bool ValidHeaderValue(std::string_view text) {
  // The unsigned type matters: where char is signed, UTF-8 bytes would be negative and be refused
  // as control characters.
  for (unsigned char c : text) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it. CR and LF are cut only at
// the end, where curl's header lines carry them.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

const char* MethodName(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

// A variable set to the empty string counts as unset: with https_proxy empty and HTTPS_PROXY set,
// the second is chosen.
std::optional<std::string> FirstEnv(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = base::EnvText(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

// The connection pool: one curl share object behind a lock per data kind.
struct Client::Pool {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  // The kind of data curl is about to touch picks the mutex. The access mode is ignored, so
  // readers exclude each other too.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Pool*>(self)->locks[data].unlock(); }
};

Client::Client(ClientSettings settings) : settings_(std::move(settings)), pool_(std::make_unique<Pool>()) {}

// No easy handle can still use the share here: each Request holds a shared_ptr to its client, and
// Run cleans up its handle before returning. The share is null if Build failed to create it.
Client::~Client() {
  if (pool_->share) curl_share_cleanup(pool_->share);
}

base::Result<std::shared_ptr<Client>> Client::Build(ClientSettings settings) {
  std::string error;
  if (!GlobalInit(&error)) return base::Fail(error);
  if (settings.user_agent && HasLineBreak(*settings.user_agent)) {
    return base::Fail("invalid header value for user-agent");
  }
  // Only the path's existence is checked, not the contents, so a mistyped path fails here and not
  // at the first TLS connection.
  if (settings.ca_file) {
    struct stat st {};
    if (::stat(settings.ca_file->c_str(), &st) != 0) {
      return base::Fail("CA file " + *settings.ca_file + ": " + std::strerror(errno));
    }
  }
  std::shared_ptr<Client> client(new Client(std::move(settings)));
  Pool& pool = *client->pool_;
  pool.share = curl_share_init();
  if (!pool.share) return base::Fail("connection pool could not be created");
  curl_share_setopt(pool.share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
  curl_share_setopt(pool.share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
  // curl keeps this pointer for the lock callbacks. It stays valid because the Pool is a separate
  // heap object owned by the client.
  curl_share_setopt(pool.share, CURLSHOPT_USERDATA, &pool);
  for (curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    CURLSHcode code = curl_share_setopt(pool.share, CURLSHOPT_SHARE, data);
    if (code != CURLSHE_OK) return base::Fail(curl_share_strerror(code));
  }
  return client;
}

Request::Request(std::shared_ptr<Client> client, Method method, std::string url)
    : client_(std::move(client)), method_(method), url_(std::move(url)) {
  // A constructor cannot return an error, so it is stored for Run to report. The scheme http
  // passes only while https_only is off, https passes either way, and others such as ftp are
  // refused.
  auto parsed = base::Url::Parse(url_);
  if (!parsed || !parsed->host() || parsed->host()->empty()) {
    error_ = "builder error: relative URL without a base or no host: " + url_;
  } else if ((parsed->scheme() != "http" || client_->settings().https_only) && parsed->scheme() != "https") {
    error_ = "builder error: URL scheme is not allowed: " + parsed->scheme();
  }
}

void Request::SetHeader(std::string name, std::string value, bool sensitive) {
  // The first error is kept. For a sensitive header the message leaves out the name as well. An
  // invalid header is still appended, but the stored error keeps the request from being sent.
  if (!error_ && (HasLineBreak(name) || !ValidHeaderValue(value) || name.empty() ||
                  name.find(':') != std::string::npos)) {
    error_ = "builder error: invalid header " + (sensitive ? std::string("value") : name);
  }
  headers_.push_back(Header{std::move(name), std::move(value), sensitive});
}

std::string Request::Describe() const {
  std::string out = std::string(MethodName(method_)) + " " + url_;
  if (headers_.empty()) return out;
  out += " [";
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    if (i) out += ", ";
    out += headers_[i].name + ": " + (headers_[i].sensitive ? std::string("<redacted>") : headers_[i].value);
  }
  return out + "]";
}

Request RequestForUrl(std::shared_ptr<Client> client, Method method, std::string url) {
  return Request(std::move(client), method, std::move(url));
}

std::optional<std::string> ResponseHead::Header(std::string_view name) const {
  // Of repeated headers the first one wins; the others can be reached only through `headers`.
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return value;
  }
  return std::nullopt;
}

// Narrower than ValidHeaderValue: bytes above 126 also give nullopt, so a value containing ü reads
// like a missing header.
std::optional<std::string> HeaderText(const ResponseHead& head, std::string_view name) {
  auto value = head.Header(name);
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 32 || c > 126)) return std::nullopt;
  }
  return value;
}

// The views point at string literals and so stay valid for the whole run. Codes not listed, such
// as 306 or 0, get the placeholder text.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Pads to three digits, so 404 gives "404 Not Found" and 7 starts with "007".
std::string StatusText(int status) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%03d", status);
  return std::string(digits) + " " + std::string(ReasonPhrase(status));
}

// One exchange: the easy handle and what its callbacks share.
class Exchange {
 public:
  // Only references are kept, so the request and the hooks must outlive Run. The flags are not
  // reset, so one Exchange serves one Run.
  Exchange(const Request& request, const Hooks& hooks) : request_(request), hooks_(hooks) {}

  Exchanged Run() {
    Exchanged out;
    if (request_.error_) {
      out.error = *request_.error_;
      return out;
    }
    const ClientSettings& s = request_.client_->settings();
    stall_ = request_.stall_timeout_ ? *request_.stall_timeout_ : s.stall_timeout;
    CURL* easy = curl_easy_init();
    if (!easy) {
      out.error = "transfer could not be created";
      return out;
    }
    curl_slist* list = nullptr;
    for (const auto& h : request_.headers_) {
      // curl takes "Name:" with nothing after it as an order to drop that header; "Name;" is its
      // form for sending one with an empty value.
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      list = curl_slist_append(list, line.c_str());
    }
    curl_slist* connect_to = nullptr;
    for (const auto& entry : s.connect_to) connect_to = curl_slist_append(connect_to, entry.c_str());

    curl_easy_setopt(easy, CURLOPT_URL, request_.url_.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, request_.client_->pool_->share);
    // Keeps curl from using signals for its timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer_);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    const char* protocols = s.https_only ? "https" : "http,https";
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, protocols);
    // Redirect targets are held to the same schemes, so a Location header cannot lead an
    // https_only client to http.
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    // With max_redirects 0 a 3xx reply is itself the answer; with 3, a fourth redirect ends the
    // transfer with an error.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, s.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, s.max_redirects);
    // curl sends the Accept-Encoding header and unpacks the body itself, so on_body and the limit
    // in Fetch see decoded bytes.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(s.receive_buffer));
    if (s.connect_timeout) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout->count()));
    if (s.timeout) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout->count()));
    if (s.user_agent) curl_easy_setopt(easy, CURLOPT_USERAGENT, s.user_agent->c_str());
    if (s.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, s.ca_file->c_str());
    if (connect_to) curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
    std::string proxy, no_proxy;
    if (s.use_proxy) {
      // The proxy is chosen once, from the scheme of the request's own URL, and a redirect does
      // not change it. The variables for that scheme go before all_proxy.
      bool https = request_.url_.size() >= 6 && EqualsNoCase(std::string_view(request_.url_).substr(0, 6), "https:");
      auto chosen = https ? FirstEnv({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
                          : FirstEnv({"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"});
      if (chosen) proxy = *chosen;
      if (auto np = FirstEnv({"no_proxy", "NO_PROXY"})) no_proxy = *np;
    }
    curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());  // "" : no proxy, whatever the environment says
    if (!no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, no_proxy.c_str());
    switch (request_.method_) {
      case Method::Get: break;
      case Method::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
      case Method::Post: curl_easy_setopt(easy, CURLOPT_POST, 1L); break;
      // CUSTOMREQUEST replaces only the method word; a payload comes from POSTFIELDS below.
      case Method::Put: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT"); break;
      case Method::Delete: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
    }
    if (request_.body_) {
      // curl does not copy these bytes, so body_ must stay unchanged until the transfer ends. The
      // explicit size lets the body contain NUL bytes.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_.body_->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body_->size()));
    }
    if (list) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &Exchange::OnProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Progress callbacks are off by default; without this line neither on_poll nor the stall limit
    // would take effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    easy_ = easy;

    logging::Log(logging::Level::Debug, kTarget, "{}", request_.Describe());
    // The stall clock starts before the connection is made, so a slow connect counts towards the
    // limit too.
    last_byte_ = base::GetClock().Now();
    CURLcode code = curl_easy_perform(easy);
    // HEAD and 204 replies come this way. It has to happen before curl_easy_cleanup, because
    // DeliverHead asks the handle for the status and URL.
    if (code == CURLE_OK && !head_seen_ && !stopped_) {
      // An empty body: the head still goes to its hook.
      if (!DeliverHead()) stopped_ = true;
    }
    out.head_seen = head_seen_;
    out.stopped = stopped_;
    // A body cut short after the head is marked truncated instead of failed, so the caller can
    // decide what the received part is worth. A hook that stops the transfer also makes curl
    // return an error code; stopped_ keeps that out of `error`. An abort from OnProgress brings
    // its own text, which goes before curl's.
    if (code == CURLE_PARTIAL_FILE && head_seen_) {
      out.truncated = true;
    } else if (code != CURLE_OK && !stopped_) {
      if (poll_error_) {
        out.error = *poll_error_;
      } else {
        out.error = error_buffer_[0] ? std::string(error_buffer_) : std::string(curl_easy_strerror(code));
        if (out.error->empty()) out.error = curl_easy_strerror(code);
      }
    }
    curl_easy_cleanup(easy);
    // curl holds only pointers to these lists, so they are freed after the transfer.
    curl_slist_free_all(list);
    curl_slist_free_all(connect_to);
    return out;
  }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    std::string_view line(data, size * count);
    self->last_byte_ = base::GetClock().Now();
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
      self->head_ = ResponseHead{};  // a new response (after a redirect or 100 Continue)
      return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      // "X-Id: 7" is stored as "x-id" and "7". Splitting at the first colon keeps later ones in
      // the value, and the blank line ending the head has no colon and is skipped.
      std::string name(Trim(line.substr(0, colon)));
      for (char& c : name) c = Lower(c);
      self->head_.headers.emplace_back(std::move(name), std::string(Trim(line.substr(colon + 1))));
    }
    return size * count;
  }

  static size_t OnWrite(char* data, size_t size, size_t count, void* self_ptr) {
    auto* self = static_cast<Exchange*>(self_ptr);
    size_t n = size * count;
    self->last_byte_ = base::GetClock().Now();
    // The head is held back until body bytes arrive: curl does not pass on the bodies of redirects
    // it follows, so by then head_ belongs to the final response. Returning a count other than n
    // makes curl abort.
    if (!self->head_seen_ && !self->DeliverHead()) {
      self->stopped_ = true;
      return 0;
    }
    if (n == 0) return 0;
    if (self->hooks_.on_body && !self->hooks_.on_body(data, n)) {
      self->stopped_ = true;
      return 0;
    }
    return n;
  }

  // curl calls this about once a second even when nothing moves, so on_poll can cancel a silent
  // connection. A nonzero return aborts the transfer.
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* self = static_cast<Exchange*>(self_ptr);
    base::Instant now = base::GetClock().Now();
    if (dlnow != self->last_dlnow_) {
      self->last_dlnow_ = dlnow;
      self->last_byte_ = now;
    }
    if (self->hooks_.on_poll) {
      if (auto stop = self->hooks_.on_poll()) {
        self->poll_error_ = std::move(stop);
        return 1;
      }
    }
    // With a limit of 1500 ms and the last byte at 10.0 s, a call at 11.4 s goes on and one at
    // 11.5 s aborts. The check runs only when curl calls, so the abort can come somewhat later
    // than the limit.
    if (self->stall_ && now - self->last_byte_ >= *self->stall_) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*self->stall_).count();
      self->poll_error_ = "no data received for " + std::to_string(ms) + " ms";
      return 1;
    }
    return 0;
  }

  // Runs at most once per exchange, as both callers test head_seen_ first. A false return means
  // the hook wants no body.
  bool DeliverHead() {
    head_seen_ = true;
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    head_.status = static_cast<int>(status);
    char* effective = nullptr;
    if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) {
      head_.effective_url = effective;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    auto encoding = head_.Header("content-encoding");
    // The declared length counts packed bytes. If 300 gzip bytes unpack to 1000, reporting 300
    // would mislead on_body's user, so content_length stays unset, as it does when curl reports -1
    // for an unknown length.
    bool encoded = encoding && !EqualsNoCase(Trim(*encoding), "identity");
    if (length >= 0 && !encoded) head_.content_length = static_cast<std::uint64_t>(length);
    if (!hooks_.on_head) return true;
    return hooks_.on_head(head_) == HeadAction::Stream;
  }

  const Request& request_;
  const Hooks& hooks_;
  CURL* easy_ = nullptr;
  ResponseHead head_;
  bool head_seen_ = false;
  bool stopped_ = false;
  std::optional<base::Duration> stall_;
  base::Instant last_byte_{};
  curl_off_t last_dlnow_ = 0;
  std::optional<std::string> poll_error_;
  char error_buffer_[CURL_ERROR_SIZE] = {0};
};

Exchanged Send(const Request& request, const Hooks& hooks) { return Exchange(request, hooks).Run(); }

// The status is not judged: a 500 reply is a successful Fetch, and the caller has to look at
// head.status.
base::Result<Response> Fetch(const Request& request, std::size_t max_body) {
  Response response;
  bool too_large = false;
  Hooks hooks;
  hooks.on_head = [&](const ResponseHead& head) {
    response.head = head;
    return HeadAction::Stream;
  };
  hooks.on_body = [&](const char* data, std::size_t size) {
    // Tested before appending, so the body never grows past max_body: with a limit of 10 and 8
    // bytes held, a piece of 2 fits and one of 3 is refused.
    if (response.body.size() + size > max_body) {
      too_large = true;
      return false;
    }
    response.body.append(data, size);
    return true;
  };
  Exchanged done = Send(request, hooks);
  if (done.error) return base::Fail(*done.error);
  // Refusing a piece counts as a stop and leaves `error` empty, so without this flag a cut body
  // would be returned as complete.
  if (too_large) return base::Fail("response body exceeds " + std::to_string(max_body) + " bytes");
  if (done.truncated) return base::Fail("response body ended before its declared length");
  return response;
}

}  // namespace qm::shell::http
