// The per-user token that every call on the engine's RPC port carries.
//
// The token file is "<runtime>/quillmere/rpc-token" (mode 0600), or the path
// in QUILLMERE_DESK_RPC_TOKEN_FILE. Whoever needs it first (shell or engine)
// creates it with 32 random bytes in hex; creation is atomic, so two processes
// that race agree on one token. Control code only.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// Metadata key of the token on every RPC call.
inline constexpr const char* kRpcTokenMetadataKey = "x-quillmere-token";

// Path of the token file; empty when no private runtime folder is available.
std::string RpcTokenPath();

// Reads the token, creating the file when it is missing or malformed.
// Returns the 64-digit hex token, or an empty string with `error` set.
std::string LoadOrCreateRpcToken(std::string* error = nullptr);

// Compares two tokens in time independent of where they differ.
bool RpcTokenEquals(std::string_view a, std::string_view b);

}  // namespace qm::platform
