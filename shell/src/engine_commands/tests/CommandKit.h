// What the engine command tests share: an engine reply carrying a result
// code, the page's EngineResult text for it, and the RPC warning lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rudadazo.pb.h"
#include "shell/engine/Client.h"
#include "shell/logging/Log.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::engine::command_kit {

inline std::string CodeReply(std::uint64_t code) {
  rudadazo::CommandReply2 reply;
  reply.set_code(code);
  return reply.SerializeAsString();
}

inline std::string ResultJson(const std::string& endpoint, std::uint64_t code) {
  return R"({"endpoint":")" + endpoint + R"(","code":)" + std::to_string(code) + R"(,"codeText":")" +
         std::to_string(code) + R"("})";
}

inline std::vector<std::string> RpcWarnings(const testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    if (r.target == kRpcTarget && r.level == logging::Level::Warn) out.push_back(r.message);
  }
  return out;
}

}  // namespace qm::shell::engine::command_kit
