/*
 * Turns an account service address into the checked inputs of the account manager, refusing an
 * address that is not https before an HTTP client is built.
 */
#include "shell/lifecycle/AccountInputs.h"

#include "shell/auth/Client.h"
#include "shell/auth/Store.h"

namespace qm::shell::lifecycle {

base::Result<AccountInputs> BuildAccountInputs(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Parsing the shortened text keeps base_url and url in agreement; an address of slashes alone is
  // empty by now.
  auto url = base::Url::Parse(base_url);
  if (!url) return base::Fail("Invalid account service URL: not an absolute URL: " + std::string(base_url));
  if (url->scheme() != "https") return base::Fail(std::string(kHttpsRequired));
  auto client = http::Client::Build(auth::AccountClientSettings());
  if (!client) return base::Fail("Unable to initialize the account network client: " + client.error());
  return AccountInputs{std::string(base_url), *url, auth::CredentialUserName(*url), client.value()};
}

}  // namespace qm::shell::lifecycle
