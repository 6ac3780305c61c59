// The engine's RPC service: entry-side lifetime (Run/Close), the handler
// frame every method passes through, and the event streams.
//
// Threads: Run on the main thread; Close on whichever lifetime watcher fires
// first (it ends the process); handlers on the RPC library's worker threads,
// several at once. Nothing here runs on an audio thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "LegacyPayload.h"
#include "RUdadazo.h"
#include "RpcListener.h"
#include "RpcMethods.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "rudadazo.grpc.pb.h"

class RUdadazoServer final : public rudadazo::fmod::Service {
 public:
  RUdadazoServer();
  ~RUdadazoServer() override;

  // Builds the root, starts the RPC server and blocks until it has shut down.
  void Run();
  // Shuts everything down and ends the process with 0; runs once. A second
  // caller returns at once.
  void Close();
  bool IsClosing() const { return closing_.load(); }

#define QM_DECLARE_LEGACY(Name)                                              \
  grpc::Status Name(grpc::ServerContext* context, const rudadazo::Request* request, \
                    rudadazo::Reply* reply) override;
#define QM_DECLARE_TYPED(Name, Req, Rep)                                     \
  grpc::Status Name(grpc::ServerContext* context, const rudadazo::Req* request, \
                    rudadazo::Rep* reply) override;
  QM_RPC_METHODS(QM_DECLARE_LEGACY, QM_DECLARE_TYPED)
#undef QM_DECLARE_LEGACY
#undef QM_DECLARE_TYPED

  grpc::Status GetEvent(grpc::ServerContext* context, const rudadazo::Request* request,
                        grpc::ServerWriter<rudadazo::EReply>* writer) override;
  grpc::Status GetEvent2(grpc::ServerContext* context, const rudadazo::EmptyRequest2* request,
                         grpc::ServerWriter<rudadazo::EngineEvent2>* writer) override;

 private:
  // Where a handler's checks sit: its source file and the line of its first
  // check; the request, reply and ready checks use line, line + 1, line + 2.
  struct Site {
    const char* file;
    int line;
  };

  bool Authorized(const grpc::ServerContext* context) const;
  // A copy of the root holder when the root is ready; empty otherwise.
  eu_ptr<RUdadazo> ReadyRoot() const;
  static EngineResultCode FrameFailure(const Site& site, int offset);

  // The typed frame: body(RUdadazo&) returns the operation's result code.
  template <class Request, class Reply, class Body>
  grpc::Status Typed(grpc::ServerContext* context, const Request* request, Reply* reply,
                     Site site, Body&& body);
  // The legacy frame: body(RUdadazo&, PayloadReader&, PayloadWriter&).
  template <class Body>
  grpc::Status Legacy(grpc::ServerContext* context, const rudadazo::Request* request,
                      rudadazo::Reply* reply, Site site, Body&& body);

  // The frames of the methods that also serve an engine that is not ready:
  // request and reply checks only; body gets the root holder, which may be
  // empty or not ready. Typed: body(eu_ptr<RUdadazo>); legacy:
  // body(eu_ptr<RUdadazo>, PayloadReader&, PayloadWriter&).
  template <class Request, class Reply, class Body>
  grpc::Status TypedAnyState(grpc::ServerContext* context, const Request* request, Reply* reply,
                             Site site, Body&& body);
  template <class Body>
  grpc::Status LegacyAnyState(grpc::ServerContext* context, const rudadazo::Request* request,
                              rudadazo::Reply* reply, Site site, Body&& body);
  // A copy of the root holder, ready or not.
  eu_ptr<RUdadazo> HeldRoot() const;
  // The checks every frame runs first: the token, a request, a reply. False
  // when the call ends there, with *status its answer.
  template <class Request, class Reply>
  bool FrameOpen(grpc::ServerContext* context, const Request* request, Reply* reply, Site site,
                 grpc::Status* status);
  // A legacy body over the request's payload; its code and payload answer.
  template <class Root, class Body>
  static grpc::Status RunLegacy(Root&& root, const rudadazo::Request& request, rudadazo::Reply* reply,
                                Body&& body);

  static grpc::Status Unauthenticated();
  // The event-stream cycle shared by both streams (stream mutex held).
  template <class Message>
  void EventLoop(grpc::ServerContext* context, grpc::ServerWriter<Message>* writer);

  eu_ptr<RUdadazo> root_;
  eu_ptr<CallbackMsgQueue> queue_;
  mutable std::mutex root_mutex_;  // guards copies of root_ against Close
  std::atomic<int32_t> mode_{0};
  std::atomic<bool> exiting_{false};
  std::atomic<bool> closing_{false};
  std::mutex stream_mutex_;
  std::mutex server_mutex_;
  engine::RpcListener listener_;  // started and stopped under server_mutex_
  std::unique_ptr<grpc::Server> server_;
  std::string token_;
};

// Thread bodies of the two lifetime watchers.
void WatchShellMutexThread(RUdadazoServer* server);
void WatchExitEventThread(RUdadazoServer* server);
