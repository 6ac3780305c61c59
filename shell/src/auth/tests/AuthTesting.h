// What the account tests share: access tokens and token replies, an
// in-memory token store, and a manager on a fake TLS account service at
// https://account.test.invalid.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/auth/Manager.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::auth {

// Readable failures.
void PrintTo(const AccountError& error, std::ostream* out);
void PrintTo(const AuthState& state, std::ostream* out);

}  // namespace qm::shell::auth

namespace qm::shell::auth::testing {

inline constexpr std::string_view kTestBase = "https://account.test.invalid";

std::string Base64UrlEncode(std::string_view bytes);
// "<header>.<base64url claims>.<signature>".
std::string AccessToken(std::string_view claims_json);
std::string AccessToken(std::string_view sub, std::string_view email);
// A token reply body.
std::string TokenReply(std::string_view access_token, std::string_view refresh_token, std::uint64_t expires_in = 3600,
                       std::string_view token_type = "Bearer");

class MemoryTokenStore final : public RefreshTokenStore {
 public:
  base::Result<std::optional<std::string>> Read() override;
  base::Status Save(const std::string& token) override;
  base::Status Delete() override;

  std::optional<std::string> Stored() const;
  void Put(std::optional<std::string> token);
  std::vector<std::string> Calls() const;  // "Read", "Save", "Delete"

  std::optional<std::string> save_error, delete_error, read_error;
  // Every call throws (a task that fails to deliver its result).
  std::atomic<bool> crash{false};

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> stored_;
  std::vector<std::string> calls_;
};

// Records the telemetry account id the manager sets.
class AccountIds {
 public:
  void Set(const std::optional<std::string>& id);
  std::vector<std::optional<std::string>> Calls() const;
  std::optional<std::string> Last() const;  // none also before any call

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> calls_;
};

// The fake account service, a client that trusts it and reaches it as
// account.test.invalid, and a manager over them.
class AccountService {
 public:
  AccountService();
  // A client aimed at `port` on 127.0.0.1 instead of the fake (and plain
  // http to `http_port`).
  std::shared_ptr<http::Client> ClientTo(int port, std::optional<int> http_port = std::nullopt) const;
  std::unique_ptr<AuthManager> Manager(std::string base = std::string(kTestBase),
                                       std::shared_ptr<http::Client> client = nullptr);

  qm::testkit::ScratchDir scratch{"qm-auth"};
  qm::shell::testing::FakeWebService web;
  std::shared_ptr<MemoryTokenStore> store = std::make_shared<MemoryTokenStore>();
  AccountIds account_ids;
  std::atomic<std::uint64_t> now{1'700'000'000};
};

// A port on 127.0.0.1 where nothing listens.
int ClosedPort();

// Every captured log message and line that holds one of `secrets`.
std::vector<std::string> Leaks(const qm::shell::testing::LogCapture& logs, const std::vector<std::string>& secrets);

}  // namespace qm::shell::auth::testing
