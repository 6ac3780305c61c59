/*
 * Gives the account tests their tokens, replies, fakes and a ready manager. AccountService ties
 * them together: it writes the fake service's certificate to a scratch file, builds clients that
 * trust it, and hands the manager hooks onto the in-memory store, the settable clock and the
 * account id recorder. The store and the recorder guard their lists with a mutex and return
 * copies, so a test can look at them while the manager works on another thread.
 */
#include "AuthTesting.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "shell/auth/Client.h"
#include "shell/base/Url.h"

namespace qm::shell::auth {

void PrintTo(const AccountError& error, std::ostream* out) {
  *out << "{\"" << error.message << "\", auth_failure " << (error.auth_failure ? "set" : "clear") << "}";
}

void PrintTo(const AuthState& state, std::ostream* out) { *out << AuthStatusJson(state); }

}  // namespace qm::shell::auth

namespace qm::shell::auth::testing {

std::string Base64UrlEncode(std::string_view bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  // Unsigned, because a negative char such as 0xC3 would be sign-extended and overwrite the bits
  // still waiting.
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // Pads the last bits with zeros on the right, as DecodeBase64Url demands. "a" is 97: first 24,
  // "Y", then the last two bits 01 become 010000, 16, "Q".
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  return out;
}

// The claims text is encoded as given, so a test can pass malformed JSON. The third piece is a
// fixed text, which is enough for ReadAccessClaims since it looks at the second piece alone.
std::string AccessToken(std::string_view claims_json) {
  return Base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})") + "." + Base64UrlEncode(claims_json) + ".c2lnbmF0dXJl";
}

std::string AccessToken(std::string_view sub, std::string_view email) {
  base::Json claims = base::Json::object();
  claims["sub"] = sub;
  claims["email"] = email;
  // A fixed number, so the same id and email give the same token on each run.
  claims["iat"] = 1700000000;
  return AccessToken(base::CompactJson(claims));
}

std::string TokenReply(std::string_view access_token, std::string_view refresh_token, std::uint64_t expires_in,
                       std::string_view token_type) {
  base::Json reply = base::Json::object();
  reply["access_token"] = access_token;
  reply["refresh_token"] = refresh_token;
  reply["token_type"] = token_type;
  reply["expires_in"] = expires_in;
  return base::CompactJson(reply);
}

base::Result<std::optional<std::string>> MemoryTokenStore::Read() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Noted before the failure switches are looked at, so Calls() also lists calls that throw or
  // fail. `crash` is atomic and may be flipped at any time; the error fields are plain, so set
  // them while no call is running.
  calls_.push_back("Read");
  if (crash) throw std::runtime_error("store crashed");
  if (read_error) return base::Fail(*read_error);
  return stored_;
}

base::Status MemoryTokenStore::Save(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Save");
  if (crash) throw std::runtime_error("store crashed");
  // A refused save leaves the earlier token in place, which lets a test check that nothing was
  // lost.
  if (save_error) return base::Fail(*save_error);
  stored_ = token;
  return base::Done{};
}

base::Status MemoryTokenStore::Delete() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back("Delete");
  if (crash) throw std::runtime_error("store crashed");
  if (delete_error) return base::Fail(*delete_error);
  stored_.reset();
  return base::Done{};
}

std::optional<std::string> MemoryTokenStore::Stored() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stored_;
}

// Seeds or clears the token without adding to Calls().
void MemoryTokenStore::Put(std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  stored_ = std::move(token);
}

std::vector<std::string> MemoryTokenStore::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void AccountIds::Set(const std::optional<std::string>& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(id);
}

std::vector<std::optional<std::string>> AccountIds::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// None can also mean that the last call cleared the id; Calls() tells the two apart.
std::optional<std::string> AccountIds::Last() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_.empty() ? std::nullopt : calls_.back();
}

AccountService::AccountService()
    : web(qm::shell::testing::FakeWebService::Options{true, {"account.test.invalid"}, 0}) {
  // Runs after `scratch` and `web` are built; ClientTo reads this file as its trusted certificate.
  qm::testkit::WriteFile(scratch.File("ca.pem"), web.CertificatePem());
}

std::shared_ptr<http::Client> AccountService::ClientTo(int port, std::optional<int> http_port) const {
  http::ClientSettings settings = AccountClientSettings();
  settings.ca_file = scratch.File("ca.pem");
  settings.use_proxy = false;
  settings.connect_to = {"account.test.invalid:443:127.0.0.1:" + std::to_string(port)};
  if (http_port) settings.connect_to.push_back("account.test.invalid:80:127.0.0.1:" + std::to_string(*http_port));
  auto client = http::Client::Build(std::move(settings));
  // Null when the client can't be built.
  return client ? client.value() : nullptr;
}

// Null when `base` does not parse. The hooks hold `this`, so this AccountService must outlive the
// manager. Managers made here share one store, so a second one sees the token the first one saved.
std::unique_ptr<AuthManager> AccountService::Manager(std::string base, std::shared_ptr<http::Client> client) {
  auto parsed = base::Url::Parse(base);
  if (!parsed) return nullptr;
  AuthHooks hooks;
  hooks.token_store = store;
  hooks.unix_now = [this] { return now.load(); };
  hooks.set_account = [this](const std::optional<std::string>& id) { account_ids.Set(id); };
  // Worked out before the URL is moved into the manager.
  std::string user = CredentialUserName(*parsed);
  return std::make_unique<AuthManager>(std::move(base), std::move(*parsed), std::move(user),
                                       client ? std::move(client) : ClientTo(web.port()), std::move(hooks));
}

int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one, which getsockname reads back. The socket is closed
  // without ever listening, so a connection there is refused. The number is not reserved
  // afterwards, so use it soon.
  address.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::vector<std::string> Leaks(const qm::shell::testing::LogCapture& logs, const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  for (const auto& record : logs.Records()) {
    for (const auto& secret : secrets) {
      // A line is added once per secret found in it, so one holding two secrets appears twice. An
      // empty secret would match every record.
      if (record.message.find(secret) != std::string::npos || record.line.find(secret) != std::string::npos) {
        out.push_back(record.line);
      }
    }
  }
  return out;
}

}  // namespace qm::shell::auth::testing
