/*
 * Reads and changes the account's favourite voices through one shared request path. Both public
 * calls first get a token from the manager, which may refresh the session, then hand Exchange the
 * method, an optional body and the parser for the expected reply. Exchange turns every failure
 * into a plain message, so callers see either the parsed value or text.
 */
#include "shell/auth/Favorites.h"

#include "shell/auth/Client.h"
#include "shell/auth/Manager.h"

namespace qm::shell::auth {
namespace {

bool IsSuccess(int status) { return status >= 200 && status <= 299; }

// One favourites request with the bearer token and its reply's record.
template <class T, class Parse>
base::Result<T> Exchange(AuthManager& manager, const std::string& token, http::Method method,
                         const base::Json* body, Parse parse) {
  auto url = AccountUrl(manager.base_url(), kFavoritesPath);
  if (!url) return base::Fail(url.error());
  http::Request request = http::RequestForUrl(manager.client(), method, url.value());
  WithBearerToken(request, token);
  // A null body means none is attached, as in the GET; the POST passes the address of a local that
  // lives until the reply is parsed.
  if (body) SetJsonBody(request, *body);
  auto reply = SendAccountRequest(request);
  if (!reply) return base::Fail(UnreachableError().message);
  // The status is checked before the body, so an error reply is never parsed as a favourites
  // record.
  if (!IsSuccess(reply->status)) return base::Fail(ReplyStatusError(*reply).message);
  // A success without a readable body gives the same message as no reply at all.
  if (!reply->body) return base::Fail(UnreachableError().message);
  auto parsed = parse(*reply->body);
  if (!parsed) return base::Fail(UnrecognizedReply(*reply, parsed.error()).message);
  return std::move(parsed.value());
}

}  // namespace

base::Result<std::vector<std::string>> ParseFavoritesResponse(std::string_view body) {
  return ReadOneMemberRecord<std::vector<std::string>>(body, "favorites",
                                                       [](const base::JsonView& v) { return v.StringList(); });
}

base::Result<bool> ParseFavoriteResponse(std::string_view body) {
  return ReadOneMemberRecord<bool>(body, "favorited", [](const base::JsonView& v) -> base::Result<bool> {
    // Checked before get<bool>, so a 1 or "true" becomes a parse error instead of reaching the
    // conversion.
    if (!v.value().is_boolean()) return base::Fail(v.ErrorText("invalid type, expected a boolean"));
    return v.value().get<bool>();
  });
}

base::Result<std::vector<std::string>> FetchVoiceFavorites(AuthManager& manager) {
  auto token = manager.FreshAccessToken();
  if (!token) return base::Fail(token.error());
  if (!token.value()) return std::vector<std::string>();
  return Exchange<std::vector<std::string>>(manager, *token.value(), http::Method::Get, nullptr,
                                            ParseFavoritesResponse);
}

base::Result<bool> SetVoiceFavorite(AuthManager& manager, std::string_view voice_key, bool favorited) {
  auto token = manager.FreshAccessToken();
  if (!token) return base::Fail(token.error());
  // Unlike the fetch, which can answer an empty list, a change needs an account, so being signed
  // out is an error here.
  if (!token.value()) return base::Fail(std::string(kSignInForFavorites));
  base::Json body = base::Json::object();
  body["voice_key"] = base::JsonText(voice_key);
  body["favorited"] = favorited;
  return Exchange<bool>(manager, *token.value(), http::Method::Post, &body, ParseFavoriteResponse);
}

}  // namespace qm::shell::auth
