// The refresh token across runs: the store interface the account manager
// holds, and its implementation on the desktop's Secret Service (libsecret),
// one entry per account service. Every call blocks: run it on the blocking
// pool. No message holds the token.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"
#include "shell/base/Url.h"

namespace qm::shell::auth {

class RefreshTokenStore {
 public:
  virtual ~RefreshTokenStore() = default;
  // The stored token; none when there is no entry.
  virtual base::Result<std::optional<std::string>> Read() = 0;
  // Creates the entry or replaces its secret.
  virtual base::Status Save(const std::string& token) = 0;
  // Succeeds also when there is no entry.
  virtual base::Status Delete() = 0;
};

// The entries' schema name and their "service" attribute.
inline constexpr std::string_view kCredentialService = "com.orvena.quillmere";
// The longest token saved, in UTF-16 code units.
inline constexpr std::size_t kMaxTokenUnits = 1280;

// "desktop-refresh-token:" and the lower-case hex SHA-256 of the URL's
// origin ("scheme://host[:port]", the port only when not the default;
// "null" for an opaque origin): path, query and credentials play no part.
std::string CredentialUserName(const base::Url& base_url);
// "<user name>.com.orvena.quillmere", the entry's label.
std::string CredentialTargetName(std::string_view user_name);

// The entry {service: com.orvena.quillmere, user: <user name>} of the
// default collection, its secret the token as UTF-8. The Secret Service is
// opened once per process on first use; a failure to open it stays for the
// process. Never falls back to a file.
class SystemTokenStore final : public RefreshTokenStore {
 public:
  explicit SystemTokenStore(std::string user_name) : user_name_(std::move(user_name)) {}

  base::Result<std::optional<std::string>> Read() override;
  base::Status Save(const std::string& token) override;
  base::Status Delete() override;

  const std::string& user_name() const { return user_name_; }

 private:
  std::string user_name_;
};

}  // namespace qm::shell::auth
