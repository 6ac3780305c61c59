#include "convbridge/config/AiConfig.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Paths.h"

namespace qm::convbridge {

using nlohmann::json;

std::string AiConfigPath() {
  const std::string dir = platform::ExecutableDir();
  if (dir.empty()) return std::string();
  return platform::JoinPath(dir, "ai_config.json");
}

TextFileRead LoadAiConfig(const std::string& path) {
  TextFileRead out;
  if (path.empty()) return out;
  // Throws on failures other than "not found" (which give false).
  const std::filesystem::path p(path);
  if (!std::filesystem::exists(p)) return out;
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return out;  // a folder does not open as a file
  std::ifstream in(path);
  if (!in) return out;
  std::string line;
  while (std::getline(in, line)) {
    out.text += line;
    out.text += '\n';
  }
  if (in.bad()) return TextFileRead{};
  out.read = true;
  return out;
}

GtcrnFlags ReadGtcrnFlags() { return ReadGtcrnFlags(AiConfigPath()); }

GtcrnFlags ReadGtcrnFlags(const std::string& path) {
  GtcrnFlags flags;
  const TextFileRead file = LoadAiConfig(path);
  if (!file.read) return flags;
  json doc = json::parse(file.text, nullptr, true, false);
  try {
    // operator[] on null makes an object; on other types it raises a type
    // error, as does get<bool>() on a missing (null) or non-boolean value.
    json& gtcrn = doc["gtcrn"];
    flags.vvc = gtcrn["vvc"].get<bool>();
    flags.qrtvc = gtcrn["qrtvc"].get<bool>();
    flags.b2 = gtcrn["b2"].get<bool>();
  } catch (const json::type_error&) {
  }
  return flags;
}

std::int32_t ReadQrtvcChunkNum() { return ReadQrtvcChunkNum(AiConfigPath()); }

std::int32_t ReadQrtvcChunkNum(const std::string& path) {
  const TextFileRead file = LoadAiConfig(path);
  if (!file.read) return kDefaultChunkNum;
  const json doc = json::parse(file.text, nullptr, true, false);
  if (!doc.is_object()) return kDefaultChunkNum;
  const auto q = doc.find("qrtvc");
  if (q == doc.end() || !q->is_object()) return kDefaultChunkNum;
  const auto c = q->find("chunk_num");
  if (c == q->end()) return kDefaultChunkNum;

  // Widened first so that large values are range-checked, not wrapped.
  double value = 0;
  if (c->is_boolean()) {
    value = c->get<bool>() ? 1 : 0;
  } else if (c->is_number_integer() && !c->is_number_unsigned()) {
    value = static_cast<double>(c->get<std::int64_t>());
  } else if (c->is_number_unsigned()) {
    value = static_cast<double>(c->get<std::uint64_t>());
  } else if (c->is_number_float()) {
    value = std::trunc(c->get<double>());
  } else {
    return kDefaultChunkNum;
  }
  if (!(value >= kMinChunkNum && value <= kMaxChunkNum)) {
    std::fprintf(stderr, "ai_config.json: qrtvc.chunk_num %.17g is outside %d..%d; using %d\n",
                 value, kMinChunkNum, kMaxChunkNum, kDefaultChunkNum);
    return kDefaultChunkNum;
  }
  return static_cast<std::int32_t>(value);
}

}  // namespace qm::convbridge
