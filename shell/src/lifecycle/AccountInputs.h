// What the account manager is built from: the service's base URL, its parsed
// form, the credential-store account name of its origin and the account HTTP
// client.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/base/Url.h"
#include "shell/http/Http.h"

namespace qm::shell::lifecycle {

// The account web service; trailing "/" characters are removed before use.
inline constexpr std::string_view kAccountServiceUrl = "https://account.quillmere.app/";
// The start-up's fatal error when the inputs cannot be built (exit code 101).
inline constexpr std::string_view kAccountClientFatal = "failed to initialize account client";
inline constexpr std::string_view kHttpsRequired = "The account service must use HTTPS in release builds.";

struct AccountInputs {
  std::string base_url;  // without trailing "/"
  base::Url url;
  std::string credential_account;  // auth::CredentialUserName of the URL
  std::shared_ptr<http::Client> client;
};

// The inputs of `base_url`, the client built from auth::AccountClientSettings;
// fails with "Invalid account service URL: <why>",
// kHttpsRequired, or "Unable to initialize the account network client: <cause>".
base::Result<AccountInputs> BuildAccountInputs(std::string_view base_url = kAccountServiceUrl);

}  // namespace qm::shell::lifecycle
