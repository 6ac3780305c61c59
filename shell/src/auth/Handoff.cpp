/*
 * Builds the address of an account page and opens it, signed in where possible. WebHandoffUrl asks
 * HandoffToken for a token and wraps it with the page path into a hand-off address; with no token,
 * or after a failure, it falls back to WebPageUrl. OpenProfile passes the result to the manager's
 * opener, so a failed hand-off by itself does not stop the page from opening.
 */
#include "shell/auth/Handoff.h"

#include "shell/auth/Client.h"
#include "shell/auth/Manager.h"
#include "shell/auth/State.h"
#include "shell/base/UrlJoin.h"
#include "shell/http/Http.h"
#include "shell/logging/Log.h"

namespace qm::shell::auth {
namespace {

constexpr std::string_view kHandoffPage = "/account/handoff/";

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// The hand-off token for a signed-in user; none when signed out.
base::Result<std::optional<std::string>> HandoffToken(AuthManager& manager) {
  // There are three outcomes to keep apart: an error, an empty optional for a signed-out user (no
  // hand-off request is made), and a token.
  auto access = manager.FreshAccessToken();
  if (!access) return base::Fail(access.error());
  if (!access.value()) return std::optional<std::string>();
  auto url = AccountUrl(manager.base_url(), kHandoffPath);
  if (!url) return base::Fail(url.error());
  http::Request request = http::RequestForUrl(manager.client(), http::Method::Post, url.value());
  WithBearerToken(request, *access.value());
  SetJsonBody(request, base::Json::object());
  auto reply = SendAccountRequest(request);
  if (!reply) return base::Fail(UnreachableError().message);
  // Only the status goes into the error, not the reply's body, because WebHandoffUrl writes this
  // text to the log.
  if (!IsSuccess(reply->status)) return base::Fail("HTTP " + http::StatusText(reply->status));
  if (!reply->body) return base::Fail(UnreachableError().message);
  auto token = ParseWebHandoffResponse(*reply->body);
  if (!token) return base::Fail(UnrecognizedReply(*reply, token.error()).message);
  return std::optional<std::string>(std::move(token.value()));
}

}  // namespace

base::Result<std::string> ParseWebHandoffResponse(std::string_view body) {
  return ReadOneMemberRecord<std::string>(body, "token", [](const base::JsonView& v) { return v.String(); });
}

base::Result<std::string> WebPageUrl(const base::Url& base, std::string_view page_path) {
  auto page = base::ResolveUrl(base, page_path);
  if (!page) return base::Fail(std::string("Unable to create the web URL: the page's path does not resolve against the base URL"));
  return page->Href();
}

base::Result<std::string> WebHandoffAddress(const base::Url& base, std::string_view token,
                                            std::string_view page_path) {
  auto page = WebPageUrl(base, kHandoffPage);
  if (!page) return page;
  // Encoding keeps both values whole inside the query: token "a+b" and page "/account/profile/"
  // give "?token=a%2Bb&next=%2Faccount%2Fprofile%2F". A raw "+" would be read back as a space.
  return page.value() + "?token=" + base::FormUrlEncode(token) + "&next=" + base::FormUrlEncode(page_path);
}

base::Result<std::string> WebHandoffUrl(AuthManager& manager, std::string_view page_path) {
  auto token = HandoffToken(manager);
  // Signed out, the result is a success holding nothing: it skips this branch and the warning
  // below and goes straight to the plain page.
  if (token && token.value()) {
    auto address = WebHandoffAddress(manager.base_url(), *token.value(), page_path);
    if (address) return address;
    // The failure is put back into token so that the one warning below covers both a failed
    // request and an address that could not be built.
    token = base::Fail(address.error());
  }
  if (!token) {
    logging::Log(logging::Level::Warn, kTarget, "web handoff failed, opening the page without it: {}", token.error());
  }
  return WebPageUrl(manager.base_url(), page_path);
}

base::Status OpenProfile(AuthManager& manager) {
  auto url = WebHandoffUrl(manager, kProfilePage);
  if (!url) return base::Fail(url.error());
  if (auto opened = manager.opener().Open(url.value()); !opened) {
    return base::Fail("Unable to open your browser: " + opened.error());
  }
  return base::Done{};
}

}  // namespace qm::shell::auth
