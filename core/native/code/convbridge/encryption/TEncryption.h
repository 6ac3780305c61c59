// Model-file reader: reads a model file into a caller's buffer and, for
// scrambled files, descrambles it in place with the model key.
//
// The key (491 printable ASCII characters) and the word (4 ASCII letters) are
// a setting: model_key.json beside the host executable, {"key": ..., "word":
// ...}; the build installs our default there. Their values are never logged.
//
// Control code: file reads; never call on an audio thread. One reader per
// thread; nothing is shared between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm::convbridge {

inline constexpr std::size_t kModelKeyLength = 491;
inline constexpr std::size_t kModelWordLength = 4;

struct ModelKey {
  std::string key;   // kModelKeyLength printable ASCII characters
  std::string word;  // kModelWordLength ASCII letters
};

// True when both parts have their lengths and character sets.
bool IsValidModelKey(const ModelKey& key);

// "<executable folder>/model_key.json"; empty when that folder is unknown.
std::string ModelKeyPath();

// Reads a key file. On failure returns nothing and, when `why` is given,
// a reason that never quotes the file's content.
std::optional<ModelKey> LoadModelKey(const std::string& path, std::string* why = nullptr);

// The model-key transform: scrambled b[i] = plain b[i] + (W[i mod 4] XOR
// K[i mod 491]) modulo 256; Descramble subtracts the same.
void ScrambleBytes(std::uint8_t* bytes, std::size_t count, const ModelKey& key);
void DescrambleBytes(std::uint8_t* bytes, std::size_t count, const ModelKey& key);

class TEncryption {
 public:
  struct Result {
    void* data;
    std::int64_t count;
  };

  // The caller owns the buffer; `capacity` bytes at most are read into it.
  TEncryption(void* buffer, std::int32_t capacity) noexcept : buffer_(buffer), capacity_(capacity) {}

  // Uses `key` instead of the key file.
  void SetKey(ModelKey key) { key_ = std::move(key); }

  // Reads the file (up to the capacity); descrambles it when `scrambled`.
  Result ReadModelFile(const std::string& path, bool scrambled);

  // Reads the file and descrambles the bytes read in place. With no bytes
  // read (no buffer, a missing or empty file) it writes the failure line
  // "B(c=0x1, e=<errno>, l=<line>) <source>" on standard error. Without a
  // usable key nothing is descrambled and the count is 0.
  Result Descramble(const std::string& path);

 private:
  Result ReadPlain(const std::string& path);

  void* buffer_;
  std::int32_t capacity_;
  std::optional<ModelKey> key_;
};

// Size of the file in bytes, or -1 with "Error: <reason>" on standard error.
std::int64_t FileSize(const std::string& path);

// A whole model file as bytes, descrambled when `scrambled` (with `key`, or
// the key file when none is given): a buffer of the file's size plus one is
// read through TEncryption and cut to the bytes read. Files of 2 GiB or more
// are refused with std::length_error. An unreadable file gives no bytes.
std::vector<std::uint8_t> ReadModelBytes(const std::string& path, bool scrambled,
                                         const ModelKey* key = nullptr);

}  // namespace qm::convbridge
