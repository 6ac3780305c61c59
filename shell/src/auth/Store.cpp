/*
 * Wraps libsecret's blocking calls in Result and Status values. The account URL's origin is hashed
 * into a user name, and that name together with the fixed service name selects the entry to read,
 * save or delete. The three operations share one process-wide Keyring: they check that it opened,
 * build the attribute table, and hold its mutex for just the libsecret call. A failure is a fixed
 * sentence for the stage followed by a cause.
 */
#include "shell/auth/Store.h"

#include <libsecret/secret.h>
#include <openssl/evp.h>

#include <memory>
#include <mutex>

#include "platform/Text.h"
#include "shell/base/Utf8.h"

namespace qm::shell::auth {
namespace {

constexpr std::string_view kOpenFailed = "Unable to open system credential storage: ";
constexpr std::string_view kReadFailed = "Unable to read sign-in credentials: ";
constexpr std::string_view kSaveFailed = "Unable to securely save sign-in credentials: ";
constexpr std::string_view kDeleteFailed = "Unable to delete sign-in credentials: ";

const SecretSchema& Schema() {
  // Static because libsecret takes it by pointer. With no flag to skip the name, lookups match on
  // the schema name as well as on the two attributes.
  static const SecretSchema schema = {
      "com.orvena.quillmere",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"user", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return schema;
}

// The cause of a failure: the library's text, never holding `secret`.
std::string Cause(const GError* error, std::string_view secret = {}) {
  std::string text = error && error->message ? base::ToValidUtf8(error->message) : "unknown error";
  // An empty secret would be found at every position, so it is skipped.
  if (!secret.empty()) {
    constexpr std::string_view kMark = "<redacted>";
    // The search resumes after the mark. With the secret "red", starting again at the same place
    // would find "red" inside "<redacted>" and never end.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + kMark.size())) {
      text.replace(at, secret.size(), kMark);
    }
  }
  return text;
}

// The process's one connection to the Secret Service, opened on first use.
// Calls into it are made one at a time.
struct Keyring {
  SecretService* service = nullptr;
  std::string error;
  std::mutex calls;
};

Keyring& OpenKeyring() {
  // The static's initializer runs once even when several threads arrive together. The Keyring is
  // not deleted, so a call still running at process exit keeps a valid mutex and connection.
  // `service` and `error` don't change after this, which is why callers read them without the
  // lock.
  static Keyring* keyring = [] {
    auto* opened = new Keyring;
    GError* error = nullptr;
    opened->service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (!opened->service) opened->error = Cause(error);
    if (error) g_error_free(error);
    return opened;
  }();
  return *keyring;
}

// The entry's attributes; the table borrows the texts.
struct Attributes {
  // The table has no destroy functions and frees neither keys nor values; `user` has to outlive
  // it, so don't pass a temporary.
  explicit Attributes(const std::string& user)
      : table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref) {
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(Schema().name));
    g_hash_table_insert(table.get(), const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  }
  std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> table;
};

std::string Hex(const unsigned char* bytes, unsigned n) {
  static const char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (unsigned i = 0; i < n; ++i) {
    // High half first: 0xAB gives 10 and 11, so "ab".
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

std::string CredentialUserName(const base::Url& base_url) {
  const std::string origin = base_url.Origin();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  // SHA-256 sets `size` to 32, which Hex turns into 64 characters.
  EVP_Digest(origin.data(), origin.size(), digest, &size, EVP_sha256(), nullptr);
  return "desktop-refresh-token:" + Hex(digest, size);
}

std::string CredentialTargetName(std::string_view user_name) {
  return std::string(user_name) + "." + std::string(kCredentialService);
}

base::Result<std::optional<std::string>> SystemTokenStore::Read() {
  Keyring& keyring = OpenKeyring();
  if (!keyring.service) return base::Fail(std::string(kOpenFailed) + keyring.error);
  Attributes attributes(user_name_);
  GError* error = nullptr;
  SecretValue* value = nullptr;
  {
    std::lock_guard<std::mutex> lock(keyring.calls);
    value = secret_service_lookup_sync(keyring.service, &Schema(), attributes.table.get(), nullptr, &error);
  }
  // A null value means either a failure or no entry; `error` tells them apart, so it is looked at
  // first.
  if (error) {
    std::string cause = Cause(error);
    g_error_free(error);
    if (value) secret_value_unref(value);
    return base::Fail(std::string(kReadFailed) + cause);
  }
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value, &length);
  // The bytes belong to `value`, so they are copied before it is released.
  std::string token(bytes ? bytes : "", bytes ? length : 0);
  secret_value_unref(value);
  if (!base::IsValidUtf8(token)) return base::Fail(std::string(kReadFailed) + "the stored secret is not UTF-8 text");
  return std::optional<std::string>(std::move(token));
}

base::Status SystemTokenStore::Save(const std::string& token) {
  // Checked before the keyring is opened, so an overlong token gets this message even with no
  // Secret Service. Units are not bytes: "é" is two bytes but one unit, an emoji such as U+1F600
  // four bytes and two units.
  if (platform::WideFromUtf8(token).size() > kMaxTokenUnits) {
    return base::Fail(std::string(kSaveFailed) + "the token is longer than " + std::to_string(kMaxTokenUnits) +
                      " UTF-16 code units");
  }
  Keyring& keyring = OpenKeyring();
  if (!keyring.service) return base::Fail(std::string(kOpenFailed) + keyring.error);
  Attributes attributes(user_name_);
  // For display; entries are found by their attributes, not by this label.
  const std::string label = CredentialTargetName(user_name_);
  SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
  GError* error = nullptr;
  gboolean stored = FALSE;
  {
    std::lock_guard<std::mutex> lock(keyring.calls);
    stored = secret_service_store_sync(keyring.service, &Schema(), attributes.table.get(), SECRET_COLLECTION_DEFAULT,
                                       label.c_str(), value, nullptr, &error);
  }
  secret_value_unref(value);
  if (!stored) {
    // The token was part of this request, so it is cut out of the library's text in case that
    // repeats it.
    std::string cause = Cause(error, token);
    if (error) g_error_free(error);
    return base::Fail(std::string(kSaveFailed) + cause);
  }
  return base::Done{};
}

base::Status SystemTokenStore::Delete() {
  Keyring& keyring = OpenKeyring();
  if (!keyring.service) return base::Fail(std::string(kOpenFailed) + keyring.error);
  Attributes attributes(user_name_);
  GError* error = nullptr;
  {
    std::lock_guard<std::mutex> lock(keyring.calls);
    secret_service_clear_sync(keyring.service, &Schema(), attributes.table.get(), nullptr, &error);
  }
  // Decided by `error`, not by the call's return value, which is also false when nothing matched;
  // a missing entry thus counts as deleted.
  if (error) {
    std::string cause = Cause(error);
    g_error_free(error);
    return base::Fail(std::string(kDeleteFailed) + cause);
  }
  return base::Done{};
}

}  // namespace qm::shell::auth
