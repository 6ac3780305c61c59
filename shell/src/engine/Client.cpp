/*
 * Connects to the engine on the loopback address, shares one channel among calls, and words the
 * outcome of those calls. A call asks ConnectEngine for a connection, which reuses the cached
 * channel or opens and waits for a new one, and then adds the token. When the call fails,
 * RpcFailed may empty the cache, so that the next call connects again. The cache sits behind a
 * lock, and a counter of invalidations keeps a connect that began earlier from putting its channel
 * back. The remaining functions take status and reply codes apart for log lines and JSON.
 */
#include "shell/engine/Client.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <optional>

#include "platform/RpcToken.h"
#include "shell/base/Env.h"
#include "shell/base/PoisonLock.h"
#include "shell/logging/Throttle.h"

namespace qm::shell::engine {
namespace {

using logging::Level;

constexpr auto kConnectBound = std::chrono::seconds(2);
constexpr auto kConnectSlack = std::chrono::seconds(1);

// The endpoint is the cache key: when the configured port changes, the entry no longer matches and
// the next connect replaces it.
struct CachedChannel {
  std::string endpoint;
  std::shared_ptr<grpc::Channel> channel;
};

// Made on first use and never deleted, so threads still calling during process exit do not meet a
// destroyed lock.
base::PoisonLock<std::optional<CachedChannel>>& Cache() {
  static auto* cache = new base::PoisonLock<std::optional<CachedChannel>>();
  return *cache;
}

// Counts invalidations. ConnectEngine compares it before and after connecting; only a difference
// matters, not the value.
std::atomic<std::uint64_t> generation{0};

// The stub is built before the channel is moved, as the move leaves the pointer empty. Each
// connection has its own stub, while the channel may be shared with the cache and other callers.
EngineConnection MakeConnection(std::string endpoint, std::shared_ptr<grpc::Channel> channel) {
  auto stub = rudadazo::fmod::NewStub(channel);
  return EngineConnection{std::move(endpoint), std::move(channel), std::move(stub)};
}

// Bytes as a quoted text: printable ASCII kept, the rest as \xNN.
std::string QuoteBytes(std::string_view bytes) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up are escaped as two hex digits: 0xe4 becomes \xe4,
  // not a negative number.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

// The caller passes the same `first` for both metadata maps, so a comma also separates the last
// initial entry from the first trailing one. Lengths are passed explicitly because a string_ref
// need not end in NUL.
void AppendMetadata(std::string& out, const std::multimap<grpc::string_ref, grpc::string_ref>& metadata, bool& first) {
  for (const auto& [key, value] : metadata) {
    if (!first) out += ", ";
    first = false;
    out += std::string(key.data(), key.size());
    out += ": ";
    out += QuoteBytes(std::string_view(value.data(), value.size()));
  }
}

}  // namespace

std::uint16_t EngineGrpcPort() {
  const auto text = base::EnvText("QUILLMERE_DESK_GRPC_PORT");
  if (!text) return kDefaultEnginePort;
  std::string_view digits = *text;
  // One plus sign is dropped: "+45200" gives 45200, while "+" alone or "++1" gives the default.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultEnginePort;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultEnginePort;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so the value never passes 655359 and cannot overflow, however
    // long the text is. Leading zeros are accepted: "00080" is 80.
    if (value > 65535) return kDefaultEnginePort;
  }
  // The engine listens on 45145 when told 0; so does the client.
  if (value == 0) return kDefaultEnginePort;
  return static_cast<std::uint16_t>(value);
}

std::string EndpointText(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}", port); }

// Returns without connecting; the connection begins when the state is asked for with true or a
// first call is made.
std::shared_ptr<grpc::Channel> OpenEngineChannel(std::uint16_t port, int connect_timeout_ms) {
  grpc::ChannelArguments args;
  // A channel of its own connection: a new channel is a new connection.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The connection attempt's own time-out.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, connect_timeout_ms);
  // The same value as the minimum above, so the first attempt's back-off does not differ from its
  // time-out.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, connect_timeout_ms);
  // The largest interval in effect turns keepalive pings off.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  // The library does not repeat a failed call on its own; the failure reaches RpcFailed directly.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  return grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), args);
}

base::Result<EngineConnection> ConnectEngine() {
  const std::uint16_t port = EngineGrpcPort();
  std::string endpoint = EndpointText(port);
  {
    // The lock covers only the lookup. Connecting can take seconds, and holding it would stall
    // other callers and InvalidateChannel. Threads that miss together each open a channel, and the
    // last to store wins. While the lock is poisoned the cache is neither read nor written, so
    // each call connects anew.
    auto cache = Cache().Lock();
    if (!cache.poisoned() && *cache && (*cache)->endpoint == endpoint) {
      return MakeConnection(std::move(endpoint), (*cache)->channel);
    }
  }
  // Must be read before connecting starts, or an invalidation during the connect would go
  // unnoticed.
  const std::uint64_t seen = generation.load();

  // The library's own connect time-out lies beyond the bound, so a peer that
  // never answers is reported by the bound ("timed out").
  auto channel =
      OpenEngineChannel(port, static_cast<int>(std::chrono::milliseconds(kConnectBound + kConnectSlack).count()));
  const auto deadline = std::chrono::system_clock::now() + kConnectBound;
  std::optional<std::string> failure;
  // Passing true makes an idle channel start connecting; with false it could stay idle until the
  // deadline.
  grpc_connectivity_state state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    // The first failed attempt ends the wait at once, for instance when nothing listens on the
    // port, rather than waiting for the library's next try.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      failure = fmt::format("Cannot connect to rudadazo at {}: transport error", endpoint);
      break;
    }
    // The deadline is a fixed point in time, so going from idle to connecting does not extend the
    // 2 seconds. False means it passed with the state unchanged.
    if (!channel->WaitForStateChange(state, deadline)) {
      failure = fmt::format("Cannot connect to rudadazo at {}: timed out", endpoint);
      break;
    }
    state = channel->GetState(true);
  }
  if (failure) {
    logging::LogThrottled(Level::Warn, kRpcTarget, "connect", "{}", *failure);
    return base::Fail(std::move(*failure));
  }
  {
    auto cache = Cache().Lock();
    // Checked under the lock. An invalidation counted earlier prevents the store; one counted just
    // after this check waits for the lock and then clears the entry. Either way the caller still
    // gets its own connection.
    if (!cache.poisoned() && generation.load() == seen) *cache = CachedChannel{endpoint, channel};
  }
  return MakeConnection(std::move(endpoint), std::move(channel));
}

void InvalidateChannel() {
  // The count rises before the lock is taken. The other way round, a connect could store its old
  // channel between the reset and the count. Calls already running keep their channel through
  // their shared pointer.
  generation.fetch_add(1);
  auto cache = Cache().Lock();
  if (!cache.poisoned()) cache->reset();
}

void AddEngineToken(grpc::ClientContext& context) {
  // An empty token still goes out: the engine then answers UNAUTHENTICATED.
  context.AddMetadata(platform::kRpcTokenMetadataKey, platform::LoadOrCreateRpcToken());
}

std::string_view StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "Ok";
    case grpc::StatusCode::CANCELLED:
      return "Cancelled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// With a context, call this only once the RPC has finished, as the server's metadata is not
// available earlier. Without one, the metadata part reads "{}".
std::string StatusText(const grpc::Status& status, const grpc::ClientContext* context) {
  std::string metadata = "{";
  if (context) {
    bool first = true;
    AppendMetadata(metadata, context->GetServerInitialMetadata(), first);
    AppendMetadata(metadata, context->GetServerTrailingMetadata(), first);
  }
  metadata += "}";
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}", StatusCodeName(status.error_code()),
                     base::JsonText(status.error_message()).dump(), QuoteBytes(status.error_details()), metadata);
}

std::string RpcFailed(std::string_view method, const grpc::Status& status, const grpc::ClientContext* context) {
  const auto code = status.error_code();
  // These codes can mean the connection itself is gone. With others, such as InvalidArgument, the
  // channel stays cached. The failed call is not repeated here; only later calls get the new
  // connection.
  if (code == grpc::StatusCode::CANCELLED || code == grpc::StatusCode::UNKNOWN ||
      code == grpc::StatusCode::UNAVAILABLE) {
    InvalidateChannel();
  }
  std::string text = fmt::format("{} RPC failed: {}", method, StatusText(status, context));
  logging::LogThrottled(Level::Warn, kRpcTarget, method, "{}", text);
  return text;
}

void CheckReplyCode(std::string_view method, std::uint64_t code) {
  if ((code & 0xffff) == 0) return;
  // The code is part of the throttle key, so a repeated code of one method does not hold back the
  // first line for a different code.
  logging::LogThrottled(Level::Warn, kRpcTarget, fmt::format("{}:{}", method, code), "{} returned {}", method,
                        ReplyCodeText(code));
}

// The numbers have gaps: 7, 8 and 10 to 15 fall to UNKNOWN, like everything above 16.
std::string_view KindName(std::uint16_t kind) {
  switch (kind) {
    case 0:
      return "OK";
    case 1:
      return "FAIL";
    case 2:
      return "INVALID_PARAMS";
    case 3:
      return "NOT_SUPPORT";
    case 4:
      return "NO_MEMORY";
    case 5:
      return "NOT_INIT";
    case 6:
      return "PATH_INVALID";
    case 9:
      return "NEED_MORE_MEMORY";
    case 16:
      return "WITHOUT_FREE_SPACE";
    default:
      return "UNKNOWN";
  }
}

std::string ReplyCodeText(std::uint64_t code) {
  const auto kind = static_cast<std::uint16_t>(code & 0xffff);
  const auto line = static_cast<std::uint16_t>((code >> 16) & 0xffff);
  const auto system = static_cast<std::uint32_t>(code >> 32);
  return fmt::format("QM_CODE {} (0x{:x}: kind 0x{:x} {}, line {}, system error {})", code, code, kind, KindName(kind),
                     line, system);
}

base::Json SerializeEngineResult(const EngineResult& result) {
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(result.endpoint);
  json["code"] = result.code;
  // The digits are also sent as text because a reader that keeps numbers as doubles, as JavaScript
  // does, loses exactness above 2^53, which any code with a large system error exceeds.
  json["codeText"] = std::to_string(result.code);
  return json;
}

}  // namespace qm::shell::engine
