// The account's web pages, opened in the browser: signed in, with a
// one-time hand-off token the site exchanges for a session; otherwise, or
// when the hand-off fails for any reason (one warning), the plain page.
// Neither the token nor the hand-off address is logged or answered.
#pragma once

#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/base/Url.h"

namespace qm::shell::auth {

class AuthManager;

inline constexpr std::string_view kProfilePage = "/account/profile/";
inline constexpr std::string_view kHandoffPath = "/api/auth/desktop/web-handoff";

// {"token": text} (or [text]); the error is the parser's.
base::Result<std::string> ParseWebHandoffResponse(std::string_view body);

// `page_path` in place of the base's path, query and fragment; "Unable to
// create the web URL: ..." when it cannot be made.
base::Result<std::string> WebPageUrl(const base::Url& base, std::string_view page_path);
// "/account/handoff/?token=<token>&next=<page_path>", both form-urlencoded.
base::Result<std::string> WebHandoffAddress(const base::Url& base, std::string_view token,
                                            std::string_view page_path);
// The address to open for `page_path`; fails only when not even the plain
// page can be made.
base::Result<std::string> WebHandoffUrl(AuthManager& manager, std::string_view page_path);

// auth_open_profile: the profile page opened; "Unable to open your
// browser: ..." when the opener fails.
base::Status OpenProfile(AuthManager& manager);

}  // namespace qm::shell::auth
