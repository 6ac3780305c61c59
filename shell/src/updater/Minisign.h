// Signatures in the minisign forms: an Ed25519 public key (algorithm "Ed",
// 8-byte key id, 32-byte key) and a signature file (untrusted comment, the
// signature line "Ed" over the data or "ED" over its BLAKE2b-512 hash,
// trusted comment, global signature over the signature and the trusted
// comment). Checked with OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// Standard base64 with padding; white space is not allowed.
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64Encode(std::string_view bytes);

// A key as configured: base64 of the key file's text, the file's text, or
// its key line alone.
base::Result<PublicKey> ParsePublicKey(std::string_view text);

// Done when `signature` (base64 of the signature file's text, or the text)
// is `key`'s valid signature of `data`, its trusted comment included.
base::Status VerifySignature(const PublicKey& key, std::string_view data, std::string_view signature);

}  // namespace qm::shell::updater
