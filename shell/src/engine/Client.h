// The shell's client of the engine's RPC service rudadazo.fmod on
// 127.0.0.1: one shared channel kept in a process-wide cache and re-created
// on demand, the token every call carries, and the helpers that turn a call's
// outcome into error sentences, log lines and the command answer.
//
// Every channel this module opens has its own connection (a local subchannel
// pool), so dropping the cached channel really starts a new connection.
// Control code: calls block their thread (at most about 2 s to connect, no
// deadline on calls). Any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "rudadazo.grpc.pb.h"
#include "shell/base/Json.h"
#include "shell/base/Result.h"

namespace qm::shell::engine {

inline constexpr std::uint16_t kDefaultEnginePort = 45145;
// Target of the client's log lines.
inline constexpr std::string_view kRpcTarget = "engine::rpc";

// QUILLMERE_DESK_GRPC_PORT: an optional "+" and decimal digits up to 65535;
// anything else, and 0 (which the engine replaces the same way), is 45145.
std::uint16_t EngineGrpcPort();
// "http://127.0.0.1:<port>".
std::string EndpointText(std::uint16_t port);

struct EngineConnection {
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<rudadazo::fmod::Stub> stub;
};

// The cached channel when its endpoint matches, else a new connection made
// within 2 s (stored in the cache unless an invalidation happened meanwhile).
// Errors: "Cannot connect to rudadazo at <endpoint>: timed out" or
// ": <transport error>", logged throttled under the key "connect".
base::Result<EngineConnection> ConnectEngine();

// Empties the cache; connects already under way will not store theirs.
void InvalidateChannel();

// Opens a channel of its own to `port` (not cached), `connect_timeout_ms` as
// its connection time-out. Used by the shared channel and by probes.
std::shared_ptr<grpc::Channel> OpenEngineChannel(std::uint16_t port, int connect_timeout_ms);

// Adds the user's RPC token (platform/RpcToken.h) to a call's metadata. The
// engine answers a call without it UNAUTHENTICATED.
void AddEngineToken(grpc::ClientContext& context);

// "Ok", "Cancelled", ... "Unauthenticated".
std::string_view StatusCodeName(grpc::StatusCode code);
// "status: <Name>, message: \"...\", details: \"...\", metadata: {...}";
// the metadata is the server's, when the call's context is given.
std::string StatusText(const grpc::Status& status, const grpc::ClientContext* context = nullptr);

// "<method> RPC failed: <status text>", logged throttled under the method's
// name; codes Cancelled, Unknown and Unavailable invalidate the channel.
std::string RpcFailed(std::string_view method, const grpc::Status& status,
                      const grpc::ClientContext* context = nullptr);

// Logs "<method> returned <detail>" (key "<method>:<code>") when the code's
// kind is not 0. Never an error.
void CheckReplyCode(std::string_view method, std::uint64_t code);

// "QM_CODE 5 (0x5: kind 0x5 NOT_INIT, line 0, system error 0)".
std::string ReplyCodeText(std::uint64_t code);
// OK, FAIL, ... UNKNOWN.
std::string_view KindName(std::uint16_t kind);

struct EngineResult {
  std::string endpoint;
  std::uint64_t code = 0;
};
// {"endpoint", "code" (the exact 64-bit number), "codeText" (its digits)}.
base::Json SerializeEngineResult(const EngineResult& result);

// A reply and the endpoint it came from.
template <class Reply>
struct EngineReply {
  std::string endpoint;
  Reply reply;
};

template <class Request, class Reply>
using EngineMethod = grpc::Status (rudadazo::fmod::Stub::*)(grpc::ClientContext*, const Request&, Reply*);

// The standard unary call up to the reply: connect, one call with the token
// and no deadline, a status becomes RpcFailed's sentence, the reply's code is
// checked. `method` is the method's name ("SetVoice2").
template <class Request, class Reply>
base::Result<EngineReply<Reply>> CallEngine(std::string_view method, EngineMethod<Request, Reply> call,
                                            const Request& request) {
  auto connection = ConnectEngine();
  if (!connection) return base::Fail(connection.error());
  grpc::ClientContext context;
  AddEngineToken(context);
  EngineReply<Reply> answer{connection.value().endpoint, Reply()};
  grpc::Status status = ((*connection.value().stub).*call)(&context, request, &answer.reply);
  if (!status.ok()) return base::Fail(RpcFailed(method, status, &context));
  CheckReplyCode(method, answer.reply.code());
  return answer;
}

// CallEngine answered as an EngineResult, whatever the reply's code.
template <class Request, class Reply>
base::Result<base::Json> CallEngineResult(std::string_view method, EngineMethod<Request, Reply> call,
                                          const Request& request) {
  auto answer = CallEngine(method, call, request);
  if (!answer) return base::Fail(answer.error());
  return SerializeEngineResult({answer.value().endpoint, answer.value().reply.code()});
}

}  // namespace qm::shell::engine
