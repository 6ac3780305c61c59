// A voice model's JSON sidecar (the model's path with the extension .json):
// speaker embedding, scrambling flags and the acoustic model's recurrent
// state shapes, kept in the order they stand in the file.
//
// Control code: file reads and JSON parsing during a model load; never call
// on an audio thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::convbridge {

// Largest number of state elements a sidecar may ask for, over all states.
inline constexpr std::int64_t kMaxStateElements = std::int64_t{16} << 20;

struct TextRead {
  std::string text;
  bool ok = false;
};

// The file's lines, each followed by '\n' (a '\r' before a line feed stays).
// A path that is not there fails; an existence test that fails otherwise
// raises std::filesystem::filesystem_error for the operation "exists".
TextRead ReadTextFile(const std::string& path);

class QrtvcVoiceConfig {
 public:
  // 0, or -1 when the file cannot be read or is not JSON (the held document
  // is then unchanged).
  int Parse(const std::string& path);

  // spk_emb as floats; empty when absent or malformed.
  std::vector<float> SpeakerEmbedding();
  // vcmodel_encryption / pitchmodel_encryption as an int; 0 when absent
  // (with "Field '<key>' does not exist." on standard output) or of another
  // type (silently).
  int VcModelScrambled() const;
  int PitchModelScrambled() const;

  const nlohmann::json& document() const noexcept { return doc_; }

 private:
  int Flag(const char* key) const;
  nlohmann::json doc_;
};

// The acoustic model's recurrent states: zero-filled buffers and their
// shapes, one pair per state, in sidecar order.
struct QrtvcStateList {
  std::vector<std::vector<float>> buffers;
  std::vector<std::vector<std::int64_t>> shapes;
};

// Rebuilds `states` from param_shapes, skipping "contents", "spk_emb", "f0"
// and "energy". An unreadable sidecar gives no states. Raises the JSON
// library's parse and type errors for malformed sidecars, std::length_error
// for a negative element count or one above kMaxStateElements in total.
void ReadStateShapes(const std::string& sidecar_path, QrtvcStateList& states);

}  // namespace qm::convbridge
