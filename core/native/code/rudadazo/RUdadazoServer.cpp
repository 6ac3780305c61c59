#include "RUdadazoServer.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "LaunchEnv.h"
#include "common/Log.h"
#include "platform/NamedObjects.h"
#include "platform/RpcToken.h"

namespace {

constexpr const char* kMainMutexDefault = "Global\\orvena_quillmere_desk";
constexpr const char* kExitEventDefault = "Global\\orvena_quillmere_desk_rudadazo_exit";

// A connection that has not sent the protocol's opening within this time is
// closed; so is one that has carried no call for the idle time (a client
// reconnects on its next call).
constexpr int kHandshakeTimeoutMs = 5000;
constexpr int kConnectionIdleMs = 60000;

// The failure line when the server cannot start (the port among causes).
constexpr std::uint32_t kLineNoServer = 286;

void LogNoServer() {
  LogFailureLine('B', 1, qm::platform::LastError(), kLineNoServer, SourceTag(__FILE__));
}

}  // namespace

RUdadazoServer::RUdadazoServer() = default;

RUdadazoServer::~RUdadazoServer() {
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    listener_.Stop();
    server_.reset();
  }
  std::lock_guard<std::mutex> lock(root_mutex_);
  queue_.release();
  root_.release();
}

void RUdadazoServer::Run() {
  LogMessage(u"rudadazo.exe");

  queue_ = eu_make<CallbackMsgQueue>();
  eu_ptr<RUdadazo> root = eu_make<RUdadazo>(queue_);
  if (!root.valid()) {
    QM_LOG_FAILURE('B', 1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(root_mutex_);
    root_ = root;
  }
  if (const EngineResultCode code = root->Init(); code != 0) {
    QM_LOG_FAILURE('B', static_cast<uint32_t>(code));
    return;
  }

  std::string token_error;
  token_ = qm::platform::LoadOrCreateRpcToken(&token_error);
  if (token_.empty()) {
    LogMessageUtf8("RPC token unavailable: %s", token_error.c_str());
    QM_LOG_FAILURE('B', 1);
    return;
  }

  const int port = engine::GrpcPortFromEnv();
  char address[64];
  std::snprintf(address, sizeof(address), "%s:%d", "127.0.0.1", port);

  // The engine accepts on its own socket (RpcListener says why) and hands
  // each connection to the server.
  grpc::Server* server = nullptr;
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (!listener_.Bind(port)) {
      LogNoServer();
      return;
    }
    grpc::ServerBuilder builder;
    // No second listener on the port: a running engine keeps it.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, kHandshakeTimeoutMs);
    builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kConnectionIdleMs);
    auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
        grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD,
        grpc::InsecureServerCredentials());
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    server = server_.get();
    if (!server) {
      listener_.Stop();
      LogNoServer();
      return;
    }
    listener_.Start(std::move(acceptor));
  }
  LogMessageUtf8("gRPC server listening on %s", address);
  server->Wait();
}

void RUdadazoServer::Close() {
  if (closing_.exchange(true)) return;
  LogMessage(u"RUdadazoServer::Close() called");
  exiting_.store(true);
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    listener_.Stop();  // before the server stops taking connections
    if (server_) {
      LogMessage(u"Shutting down gRPC server...");
      // Streams end on `exiting_` within a cycle; an idle client connection
      // would hold the shutdown until its deadline, and the shell ends an
      // engine that is not gone 1.5 s after it was asked.
      server_->Shutdown(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
      LogMessage(u"gRPC server shutdown initiated");
    }
  }
  { std::lock_guard<std::mutex> wait_for_stream(stream_mutex_); }
  {
    eu_ptr<RUdadazo> last;
    {
      std::lock_guard<std::mutex> lock(root_mutex_);
      last.swap(root_);
    }
    last.release();  // the last holder tears the audio objects down
  }
  {
    std::lock_guard<std::mutex> lock(server_mutex_);
    if (server_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      server_.reset();
      LogMessage(u"gRPC server cleaned up");
    }
  }
  // The main thread may still sit in the RPC library; leave without running
  // static destructors under it.
  std::fflush(nullptr);
  _exit(0);
}

bool RUdadazoServer::Authorized(const grpc::ServerContext* context) const {
  if (!context || token_.empty()) return false;
  const auto& metadata = context->client_metadata();
  auto it = metadata.find(qm::platform::kRpcTokenMetadataKey);
  if (it == metadata.end()) return false;
  return qm::platform::RpcTokenEquals(std::string_view(it->second.data(), it->second.size()),
                                      token_);
}

grpc::Status RUdadazoServer::Unauthenticated() {
  return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "missing or wrong RPC token");
}

eu_ptr<RUdadazo> RUdadazoServer::ReadyRoot() const {
  eu_ptr<RUdadazo> root;
  {
    std::lock_guard<std::mutex> lock(root_mutex_);
    root = root_;
  }
  if (!root.valid() || !root->IsReady()) root.release();
  return root;
}

EngineResultCode RUdadazoServer::FrameFailure(const Site& site, int offset) {
  const uint32_t line = static_cast<uint32_t>(site.line + offset);
  return ReportFailure(1, qm::platform::LastError(), line, EngineResultKind::FAIL,
                       SourceTag(site.file));
}

void WatchShellMutexThread(RUdadazoServer* server) {
  const std::string name = engine::ObjectNameFromEnv("QUILLMERE_DESK_MAIN_MUTEX", kMainMutexDefault);
  qm::platform::NamedMutex shell;
  if (shell.Open(name)) {
    // The shell never releases it: the wait ends when its holder has gone.
    shell.Lock();
  }
  server->Close();
  if (shell.OwnedByCaller()) shell.Unlock();
}

void WatchExitEventThread(RUdadazoServer* server) {
  const std::string name =
      engine::ObjectNameFromEnv("QUILLMERE_DESK_RUDADAZO_EXIT_EVENT", kExitEventDefault);
  qm::platform::NamedEvent exit_event;
  if (!exit_event.Open(name, /*manual_reset=*/true, /*initial_state=*/true)) return;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (exit_event.IsSet()) continue;
    exit_event.Set();
    server->Close();
    return;
  }
}
