/*
 * Turns a model file on disk into plain bytes in memory. ReadModelBytes sizes a buffer and lends
 * it to a TEncryption, which fills it and, for a scrambled file, subtracts a repeating mask built
 * from the key and the word. The key comes from SetKey or, at the first scrambled read, from the
 * key file, and then stays with that reader. Unreadable files and unusable keys end as a count of
 * 0 with a line on standard error, while an oversized file throws.
 */
#include "convbridge/encryption/TEncryption.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"

namespace qm::convbridge {

bool IsValidModelKey(const ModelKey& k) {
  // Mask indexes both texts modulo these fixed lengths, so a shorter text would be read past its
  // end.
  if (k.key.size() != kModelKeyLength || k.word.size() != kModelWordLength) return false;
  for (unsigned char c : k.key)
    if (c < 0x20 || c > 0x7e) return false;
  for (unsigned char c : k.word)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::string ModelKeyPath() {
  const std::string dir = platform::ExecutableDir();
  if (dir.empty()) return std::string();
  return platform::JoinPath(dir, "model_key.json");
}

std::optional<ModelKey> LoadModelKey(const std::string& path, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<ModelKey> {
    if (why) *why = reason;
    return std::nullopt;
  };
  if (path.empty()) return fail("the key file's folder is unknown");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("the key file cannot be opened");
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into a reason.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("the key file is not a JSON object");
  const auto k = doc.find("key");
  const auto w = doc.find("word");
  if (k == doc.end() || w == doc.end() || !k->is_string() || !w->is_string())
    return fail("the key file needs the texts \"key\" and \"word\"");
  ModelKey key{k->get<std::string>(), w->get<std::string>()};
  if (!IsValidModelKey(key))
    return fail("the key must be 491 printable ASCII characters and the word 4 ASCII letters");
  return key;
}

namespace {
// The pair of indexes repeats every 4 x 491 = 1964 bytes. Byte 491, for example, uses word[3] and
// key[0]. The key must have passed IsValidModelKey.
inline std::uint8_t Mask(const ModelKey& k, std::size_t i) {
  return static_cast<std::uint8_t>(static_cast<unsigned char>(k.word[i % kModelWordLength]) ^
                                   static_cast<unsigned char>(k.key[i % kModelKeyLength]));
}
}  // namespace

void ScrambleBytes(std::uint8_t* bytes, std::size_t count, const ModelKey& key) {
  // The cast wraps the sum modulo 256: byte 250 with mask 10 gives 260, stored as 4.
  // DescrambleBytes gets 4 - 10 = -6, stored as 250 again.
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + Mask(key, i));
}

void DescrambleBytes(std::uint8_t* bytes, std::size_t count, const ModelKey& key) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] - Mask(key, i));
}

TEncryption::Result TEncryption::ReadPlain(const std::string& path) {
  std::int64_t count = 0;
  if (buffer_ && capacity_ > 0) {
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      // At most capacity_ bytes are read, so a longer file yields only its beginning.
      count = static_cast<std::int64_t>(std::fread(buffer_, 1, static_cast<std::size_t>(capacity_), f));
      std::fclose(f);
    }
  }
  return Result{buffer_, count};
}

TEncryption::Result TEncryption::ReadModelFile(const std::string& path, bool scrambled) {
  return scrambled ? Descramble(path) : ReadPlain(path);
}

TEncryption::Result TEncryption::Descramble(const std::string& path) {
  // Cleared so that the value printed below can't be left over from an earlier call; an empty file
  // can therefore report e=0.
  errno = 0;
  Result r = ReadPlain(path);
  if (!buffer_ || r.count == 0) {
    // Saved first, because the printing itself may change errno.
    const int e = errno;
    std::fprintf(stderr, "B(c=0x%X, e=%d, l=%d) %s\r\n", 1u, e, __LINE__, __FILE__);
    return r;
  }
  // A key that loads is kept for later calls. After a failed load key_ stays empty, so the next
  // call tries the file again.
  if (!key_) {
    std::string why;
    const std::string key_path = ModelKeyPath();
    key_ = LoadModelKey(key_path, &why);
    if (!key_) {
      std::fprintf(stderr, "model key %s unusable: %s\n", key_path.c_str(), why.c_str());
      return Result{buffer_, 0};
    }
  }
  DescrambleBytes(static_cast<std::uint8_t*>(buffer_), static_cast<std::size_t>(r.count), *key_);
  return r;
}

std::int64_t FileSize(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(std::filesystem::path(path), ec);
  if (ec) {
    std::fprintf(stderr, "Error: %s: %s\n", ec.message().c_str(), path.c_str());
    return -1;
  }
  return static_cast<std::int64_t>(size);
}

std::vector<std::uint8_t> ReadModelBytes(const std::string& path, bool scrambled,
                                         const ModelKey* key) {
  const std::int64_t size = FileSize(path);
  // The reader's capacity is a 32-bit int and the buffer is one byte larger than the file, so the
  // largest accepted size is 2147483646. The -1 of a failed FileSize passes on to the next step.
  if (size >= static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("model file of 2 GiB or more: " + path);
  }
  // An empty file still gets a one-byte buffer, whereas a failed size gives an empty vector and a
  // null buffer, from which the reader returns count 0.
  std::vector<std::uint8_t> bytes(size >= 0 ? static_cast<std::size_t>(size) + 1 : 0);
  TEncryption reader(bytes.empty() ? nullptr : bytes.data(), static_cast<std::int32_t>(bytes.size()));
  if (key) reader.SetKey(*key);
  const TEncryption::Result r = reader.ReadModelFile(path, scrambled);
  bytes.resize(static_cast<std::size_t>(r.count));
  return bytes;
}

}  // namespace qm::convbridge
