/*
 * Reads launch settings from environment variables, treating an empty variable as unset. The
 * deciding functions take text that was already fetched, so their rules do not depend on the
 * environment, and the FromEnv forms only supply that text.
 */
#include "LaunchEnv.h"

#include <cctype>
#include <cstdlib>

namespace engine {

std::optional<std::string> EnvValue(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string ObjectNameFromEnv(const char* name, const char* fallback) {
  auto v = EnvValue(name);
  return v ? *v : std::string(fallback);
}

// Skips leading blanks and ignores what follows the digits: " 5000x" gives 5000, while "x5000"
// yields 0 and so the default.
int ParseGrpcPort(const std::optional<std::string>& text) {
  if (!text || text->size() >= 16) return kDefaultGrpcPort;
  const std::string& s = *text;
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  long long value = 0;
  for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
    value = value * 10 + (s[i] - '0');  // fewer than 16 digits: no overflow
  }
  if (negative) value = -value;
  if (value < 1 || value > 65535) return kDefaultGrpcPort;
  return static_cast<int>(value);
}

int GrpcPortFromEnv() { return ParseGrpcPort(EnvValue("QUILLMERE_DESK_GRPC_PORT")); }

bool VstServiceEnabled(const std::optional<std::string>& disable_vst_service,
                       const std::optional<std::string>& app_id) {
  if (!disable_vst_service) return !app_id;
  const std::string& v = *disable_vst_service;
  if (v.size() >= 16) return false;
  // These three spellings keep the service on; other non-empty values, such as "no" or "False",
  // switch it off.
  return v == "0" || v == "false" || v == "FALSE";
}

bool VstServiceEnabledFromEnv() {
  return VstServiceEnabled(EnvValue("QUILLMERE_DESK_DISABLE_VST_SERVICE"),
                           EnvValue("QUILLMERE_DESK_APP_ID"));
}

}  // namespace engine
