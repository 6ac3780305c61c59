#include "shell/lifecycle/AccountInputs.h"

#include <openssl/evp.h>

#include <cstdio>

namespace qm::shell::lifecycle {

std::string CredentialAccountName(const base::Url& url) {
  const std::string origin = url.Origin();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(origin.data(), origin.size(), digest, &size, EVP_sha256(), nullptr);
  std::string name(kCredentialPrefix);
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned int i = 0; i < size; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name;
}

http::ClientSettings AccountClientSettings() {
  http::ClientSettings settings;
  settings.connect_timeout = kAccountConnectTimeout;
  settings.timeout = kAccountRequestTimeout;
  settings.user_agent = std::string(kUserAgent);
  return settings;
}

base::Result<AccountInputs> BuildAccountInputs(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  auto url = base::Url::Parse(base_url);
  if (!url) return base::Fail("Invalid account service URL: not an absolute URL: " + std::string(base_url));
  if (url->scheme() != "https") return base::Fail(std::string(kHttpsRequired));
  auto client = http::Client::Build(AccountClientSettings());
  if (!client) return base::Fail("Unable to initialize the account network client: " + client.error());
  return AccountInputs{std::string(base_url), *url, CredentialAccountName(*url), client.value()};
}

}  // namespace qm::shell::lifecycle
