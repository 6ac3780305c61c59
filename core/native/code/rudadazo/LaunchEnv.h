// The engine's launch environment: object names, RPC port, VST-service switch.
#pragma once

#include <optional>
#include <string>

namespace engine {

inline constexpr int kDefaultGrpcPort = 45145;

// Value of an environment variable; nullopt when missing or empty.
std::optional<std::string> EnvValue(const char* name);

// An object name from the environment, or the default. Long names are used
// whole.
std::string ObjectNameFromEnv(const char* name, const char* fallback);

// Port from the text of QUILLMERE_DESK_GRPC_PORT: the integer its text begins
// with; 45145 when unset, 16 characters or longer, or outside 1..65535.
int ParseGrpcPort(const std::optional<std::string>& text);
int GrpcPortFromEnv();

// Whether effects run through the VST host service.
bool VstServiceEnabled(const std::optional<std::string>& disable_vst_service,
                       const std::optional<std::string>& app_id);
bool VstServiceEnabledFromEnv();

}  // namespace engine
