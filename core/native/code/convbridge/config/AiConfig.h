// The bridge's settings in ai_config.json beside the host executable: the
// streaming engine's chunk count (qrtvc.chunk_num) and the three denoiser
// flags (gtcrn.vvc, gtcrn.qrtvc, gtcrn.b2). The bridge never writes the file.
//
// Control code: these calls read a file; never call them on an audio thread.
// A file that is present but not JSON raises nlohmann::json::parse_error from
// ReadGtcrnFlags and ReadQrtvcChunkNum (their callers turn it into a failed
// construction or a failed model load); filesystem errors other than "not
// found" raise std::filesystem::filesystem_error.
#pragma once

#include <cstdint>
#include <string>

namespace qm::convbridge {

inline constexpr std::int32_t kDefaultChunkNum = 4;
inline constexpr std::int32_t kMinChunkNum = 1;
inline constexpr std::int32_t kMaxChunkNum = 50;

struct GtcrnFlags {
  bool vvc = false;
  bool qrtvc = false;
  bool b2 = false;
};

struct TextFileRead {
  std::string text;
  bool read = false;
};

// "<executable folder>/ai_config.json"; empty when the executable's folder is
// unknown (never a path at the filesystem root).
std::string AiConfigPath();

// The file's lines, each followed by '\n'. Not read: an empty path, a path
// that does not exist, or one that cannot be opened (a folder, say).
TextFileRead LoadAiConfig(const std::string& path);

// gtcrn.vvc, gtcrn.qrtvc, gtcrn.b2, read in that order; reading stops at the
// first value that is missing or not a boolean (the rest stay false).
GtcrnFlags ReadGtcrnFlags();
GtcrnFlags ReadGtcrnFlags(const std::string& path);

// qrtvc.chunk_num: a boolean gives 0 or 1, a number its value truncated toward
// zero; missing or another type gives 4. A value outside 1..50 also gives 4,
// with a line on standard error.
std::int32_t ReadQrtvcChunkNum();
std::int32_t ReadQrtvcChunkNum(const std::string& path);

}  // namespace qm::convbridge
