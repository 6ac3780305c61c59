/*
 * Checks that data was signed with a given Ed25519 key. Keys and signatures arrive as the plain
 * minisign text or as base64 of it; FileText brings both to the plain form, Lines splits it, and
 * Base64Decode turns single lines into raw bytes with fixed offsets. VerifySignature takes the
 * PublicKey that ParsePublicKey built, compares its id, then runs two Ed25519 checks, one over the
 * data and one over the trusted comment. No state is kept between calls.
 */
#include "shell/updater/Minisign.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <vector>

namespace qm::shell::updater {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 outside the alphabet. '=' also gives -1, so padding has to be handled
// before the call.
int Sextet(char c) {
  const auto at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// The text's lines without their line ends ("\n" or "\r\n").
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, whose owner must outlive them. A final line feed adds no empty
  // line: "a\n" gives one line, "a\n\n" gives two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The text itself when it reads as a minisign file, else its base64 decoding.
std::optional<std::string> FileText(std::string_view text) {
  if (StartsWith(text, "untrusted comment:")) return std::string(text);
  // Base64Decode rejects white space, so wrapped or newline-ended base64 is compacted first.
  std::string compact;
  for (char c : text) {
    if (c != '\n' && c != '\r' && c != ' ') compact += c;
  }
  return Base64Decode(compact);
}

bool Ed25519Verify(const PublicKey& key, const std::uint8_t* signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The digest stays null because Ed25519 hashes the message itself; OpenSSL takes it whole in the
  // one-shot call below.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> Blake2b512(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out, &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      const char c = text[i + static_cast<std::size_t>(j)];
      // Padding counts only in the last two places of the final group; anywhere else '=' reaches
      // Sextet and fails.
      if (c == '=' && last && j >= 2) {
        v[j] = 0;
        ++pad;
        continue;
      }
      if (pad) return std::nullopt;  // data after padding
      v[j] = Sextet(c);
      if (v[j] < 0) return std::nullopt;
    }
    // Four sextets make 24 bits. "Zg==" gives 25 and 32, so n is 6684672, whose top byte is 102,
    // "f"; the two pads suppress the other bytes.
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t v = 0;
    for (std::size_t j = 0; j < 3; ++j) {
      v = (v << 8) | (j < n ? static_cast<std::uint8_t>(bytes[i + j]) : 0u);
    }
    // n input bytes fill n + 1 characters and the rest is '=': the single byte "f" becomes "Zg==".
    for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

base::Result<PublicKey> ParsePublicKey(std::string_view text) {
  std::optional<std::string> line;
  // A bare key line is valid base64 too, but decodes to raw key bytes without the comment prefix,
  // so it takes the else branch.
  if (auto file = FileText(text); file && StartsWith(*file, "untrusted comment:")) {
    const auto lines = Lines(*file);
    if (lines.size() < 2) return base::Fail("The update key has no key line");
    line = std::string(lines[1]);
  } else {
    line = std::string(text);
  }
  const auto raw = Base64Decode(*line);
  // 42 bytes are 2 of algorithm, 8 of id and 32 of key, which makes the copies from offsets 2 and
  // 10 stay in range.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") return base::Fail("The update key is not an Ed25519 minisign key");
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

base::Status VerifySignature(const PublicKey& key, std::string_view data, std::string_view signature) {
  const auto file = FileText(signature);
  if (!file) return base::Fail("The update signature is not valid base64");
  const auto lines = Lines(*file);
  if (lines.size() < 4 || !StartsWith(lines[0], "untrusted comment:") || !StartsWith(lines[2], "trusted comment: ")) {
    return base::Fail("The update signature is not a minisign signature");
  }
  const auto sig = Base64Decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and a 64-byte signature starting at offset 10.
  if (!sig || sig->size() != 74) return base::Fail("The update signature line is malformed");
  const std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return base::Fail("The update signature's algorithm is not supported");
  // The id only tells a wrong key apart from altered data in the message; the proof is the Ed25519
  // check below.
  if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) {
    return base::Fail("The update was signed with another key");
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(sig->data() + 10);
  std::optional<std::string> hashed;
  if (algorithm == "ED") {
    hashed = Blake2b512(data);
    if (!hashed) return base::Fail("BLAKE2b-512 is not available");
  }
  if (!Ed25519Verify(key, bytes, hashed ? std::string_view(*hashed) : data)) {
    return base::Fail("The update's signature does not match its package");
  }
  const auto global = Base64Decode(lines[3]);
  const std::string_view trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  // The global signature covers the 64 raw signature bytes followed by the comment without its
  // prefix, so a comment taken from another signature fails here.
  std::string signed_comment(sig->data() + 10, 64);
  signed_comment += trusted;
  if (!global || global->size() != 64 ||
      !Ed25519Verify(key, reinterpret_cast<const std::uint8_t*>(global->data()), signed_comment)) {
    return base::Fail("The update signature's trusted comment does not match");
  }
  return base::Done{};
}

}  // namespace qm::shell::updater
