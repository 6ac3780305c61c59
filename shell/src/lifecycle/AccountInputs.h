// What the account manager is built from: the service's base URL, its parsed
// form, the credential-store account name of its origin and the account HTTP
// client.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/base/Url.h"
#include "shell/http/Http.h"

namespace qm::shell::lifecycle {

// The account web service; trailing "/" characters are removed before use.
inline constexpr std::string_view kAccountServiceUrl = "https://account.quillmere.app/";
inline constexpr std::string_view kCredentialPrefix = "desktop-refresh-token:";
inline constexpr std::string_view kUserAgent = "Quillmere/1.0.0";
inline constexpr std::chrono::milliseconds kAccountConnectTimeout{8000};
inline constexpr std::chrono::milliseconds kAccountRequestTimeout{20000};
// The start-up's fatal error when the inputs cannot be built (exit code 101).
inline constexpr std::string_view kAccountClientFatal = "failed to initialize account client";
inline constexpr std::string_view kHttpsRequired = "The account service must use HTTPS in release builds.";

struct AccountInputs {
  std::string base_url;  // without trailing "/"
  base::Url url;
  std::string credential_account;  // kCredentialPrefix + hex SHA-256 of the origin
  std::shared_ptr<http::Client> client;
};

// "desktop-refresh-token:" and the lower-case hex SHA-256 of `url`'s origin.
std::string CredentialAccountName(const base::Url& url);
// 8 s to connect, 20 s for the whole request, the user agent; the library's
// TLS peer and host verification stay on.
http::ClientSettings AccountClientSettings();
// The inputs of `base_url`; fails with "Invalid account service URL: <why>",
// kHttpsRequired, or "Unable to initialize the account network client: <cause>".
base::Result<AccountInputs> BuildAccountInputs(std::string_view base_url = kAccountServiceUrl);

}  // namespace qm::shell::lifecycle
