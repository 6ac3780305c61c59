/*
 * Turns a model's JSON sidecar into a speaker embedding, two flags and zeroed state buffers.
 * ReadTextFile feeds two separate paths: QrtvcVoiceConfig parses once, keeps the document and
 * answers queries from it, while ReadStateShapes parses its file on each call and keeps nothing.
 * The first path reports trouble through -1, 0 or empty results; the second lets parse, type and
 * size errors out as exceptions. Until a Parse succeeds, the queries answer as if their key were
 * absent.
 */
#include "convbridge/model/VoiceConfig.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace qm::convbridge {

using nlohmann::json;
using nlohmann::ordered_json;

// A last line without a line feed gains one, which JSON treats as white space. An empty file
// counts as read, with empty text, and is then rejected by the parser.
TextRead ReadTextFile(const std::string& path) {
  TextRead out;
  const std::filesystem::path p(path);
  std::error_code ec;
  const bool there = std::filesystem::exists(p, ec);
  if (ec) throw std::filesystem::filesystem_error("exists", p, ec);
  if (!there) return out;
  if (std::filesystem::is_directory(p, ec)) return out;  // a folder does not open as a file
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    out.text += line;
    out.text += '\n';
  }
  // The loop ends alike at the end of the file and on a read error; bad() tells them apart. The
  // text gathered so far is dropped, so a half-read file does not reach the parser.
  if (in.bad()) return TextRead{};
  out.ok = true;
  return out;
}

namespace {

// JSON number or boolean -> int32, truncating decimals toward zero and
// saturating at the type's limits. Other types raise the library's
// "type must be number" error.
template <typename Json>
std::int32_t ToInt32(const Json& v) {
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (v.is_boolean()) return v.template get<bool>() ? 1 : 0;
  // Must come before the signed test, because the library counts unsigned values as integers too:
  // 2^63 read as int64 would turn negative and saturate at the wrong end. Here 4294967296 gives
  // 2147483647.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(hi) ? std::numeric_limits<std::int32_t>::max()
                                              : static_cast<std::int32_t>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.template get<std::int64_t>();
    if (i < static_cast<std::int64_t>(lo)) return std::numeric_limits<std::int32_t>::min();
    if (i > static_cast<std::int64_t>(hi)) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(i);
  }
  if (v.is_number_float()) {
    // 2.9 becomes 2 and -2.9 becomes -2. The tests that follow keep NaN and values out of range
    // away from the cast, whose result would be undefined.
    const double d = std::trunc(v.template get<double>());
    if (std::isnan(d)) return 0;
    if (d <= lo) return std::numeric_limits<std::int32_t>::min();
    if (d >= hi) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(d);
  }
  return v.template get<std::int32_t>();  // raises the type error
}

}  // namespace

int QrtvcVoiceConfig::Parse(const std::string& path) {
  TextRead file;
  try {
    file = ReadTextFile(path);
  } catch (const std::exception&) {
    return -1;
  }
  if (!file.ok) return -1;
  // The two false arguments turn off exceptions and comments in the text, so bad input comes back
  // as a discarded value. Parsing into a local keeps doc_ as it was until success is certain.
  json parsed = json::parse(file.text, nullptr, false, false);
  if (parsed.is_discarded()) return -1;
  doc_ = std::move(parsed);
  return 0;
}

std::vector<float> QrtvcVoiceConfig::SpeakerEmbedding() {
  std::vector<float> out;
  if (!doc_.is_object() && !doc_.is_null()) return out;
  // On a non-const document operator[] inserts the missing key and turns a null document into an
  // object, so this method cannot be const and document() may show a null "spk_emb" afterwards.
  // For other types it would throw, hence the test above.
  const json& emb = doc_["spk_emb"];  // an absent key becomes null: no elements
  if (emb.is_null()) return out;
  if (!emb.is_array()) return out;
  out.reserve(emb.size());
  for (const json& e : emb) {
    if (e.is_boolean()) {
      out.push_back(e.get<bool>() ? 1.0f : 0.0f);
    } else if (e.is_number()) {
      out.push_back(e.get<float>());
    } else {
      // One unusable element voids the whole embedding, so the caller does not get a shortened
      // vector.
      return std::vector<float>();
    }
  }
  return out;
}

int QrtvcVoiceConfig::Flag(const char* key) const {
  if (doc_.is_object()) {
    const auto it = doc_.find(key);
    if (it != doc_.end()) {
      // Keeps ToInt32 away from its throwing branch, so a text or list under the key reads as 0.
      if (!it->is_number() && !it->is_boolean()) return 0;
      return ToInt32(*it);
    }
  }
  std::printf("Field '%s' does not exist.\n", key);
  return 0;
}

int QrtvcVoiceConfig::VcModelScrambled() const { return Flag("vcmodel_encryption"); }
int QrtvcVoiceConfig::PitchModelScrambled() const { return Flag("pitchmodel_encryption"); }

// The list is emptied first and filled only by the move at the end, so an unreadable file or an
// exception leaves it empty and not partly built.
void ReadStateShapes(const std::string& sidecar_path, QrtvcStateList& states) {
  states.buffers.clear();
  states.shapes.clear();
  const TextRead file = ReadTextFile(sidecar_path);
  if (!file.ok) return;
  // ordered_json keeps the keys as they stand in the file; plain json would sort them and change
  // the order of the states.
  ordered_json doc = ordered_json::parse(file.text, nullptr, true, false);
  // Raises "cannot use operator[] with a string argument with <type>" for a
  // top level that is neither an object nor null.
  ordered_json& shapes = doc["param_shapes"];
  if (shapes.is_null()) return;

  // dims points into doc, which must stay alive and unchanged while the entries are in use.
  struct Entry {
    std::string name;
    const ordered_json* dims;
  };
  std::vector<Entry> entries;
  if (shapes.is_object()) {
    for (auto it = shapes.begin(); it != shapes.end(); ++it) entries.push_back({it.key(), &it.value()});
  } else if (shapes.is_array()) {
    for (std::size_t i = 0; i < shapes.size(); ++i) entries.push_back({std::to_string(i), &shapes[i]});
  } else {
    (void)shapes[0];  // raises "cannot use operator[] with a numeric argument with <type>"
  }

  QrtvcStateList built;
  std::int64_t total = 0;
  for (const Entry& e : entries) {
    // Entries of an array are named "0", "1" and so on, so nothing is skipped there.
    if (e.name == "contents" || e.name == "spk_emb" || e.name == "f0" || e.name == "energy") continue;
    const ordered_json& dims = *e.dims;
    std::vector<std::int64_t> shape;
    // Starting at 1 gives an empty dimension list a one-element buffer. [2, 1, 256] gives 512
    // elements, and a 0 among the dimensions gives an empty buffer.
    std::int64_t product = 1;
    // size() of a scalar is 1, so a bare number or text reaches operator[]
    // and raises the library's numeric-argument type error.
    for (std::size_t i = 0; i < dims.size(); ++i) {
      const std::int32_t d = ToInt32(dims[i]);
      shape.push_back(d);
      product *= d;  // 64 bits; each factor is at most 2^31
      // Checked after each factor: the product is at most 2^24 before a multiplication, so the
      // result stays within 2^55. A later 0 does not rescue a shape that has already gone over.
      if (product > kMaxStateElements || product < -kMaxStateElements) {
        throw std::length_error("state \"" + e.name + "\" has more than " +
                                std::to_string(kMaxStateElements) + " elements");
      }
    }
    if (product < 0) throw std::length_error("state \"" + e.name + "\" has a negative size");
    total += product;
    // Tested before the buffer is made, so a sidecar over the limit fails without claiming that
    // memory.
    if (total > kMaxStateElements) {
      throw std::length_error("states have more than " + std::to_string(kMaxStateElements) +
                              " elements in all");
    }
    built.buffers.emplace_back(static_cast<std::size_t>(product), 0.0f);
    built.shapes.push_back(std::move(shape));
  }
  states = std::move(built);
}

}  // namespace qm::convbridge
