// The handler frame every RPC method runs: token, request, reply and ready
// checks, then its operation on the root. Included by the handler files.
#pragma once

#include <utility>

#include "RUdadazoServer.h"
#include "common/Log.h"

// Carries each RPC through one sequence. FrameOpen settles what can be refused before the engine
// is touched, then Typed and Legacy fetch the ready root, while the AnyState pair takes whatever
// root is held. The operation's result goes into the reply's code, so the gRPC status stays OK
// unless authorization fails. QM_SITE must expand in the handler itself, since its line is what a
// failure is reported with.
#define QM_SITE Site{__FILE__, __LINE__}

// False means the call is finished and *status is the final answer; the caller returns it without
// running the body.
template <class Request, class Reply>
bool RUdadazoServer::FrameOpen(grpc::ServerContext* context, const Request* request, Reply* reply,
                               Site site, grpc::Status* status) {
  *status = grpc::Status::OK;
  // Comes first, so a caller without authorization learns nothing from the later checks.
  if (!Authorized(context)) {
    *status = Unauthenticated();
    return false;
  }
  if (!request) {
    const EngineResultCode code = FrameFailure(site, 0);
    // The reply has not been checked yet, so both pointers may be null here.
    if (reply) reply->set_code(code);
    return false;
  }
  if (!reply) {
    // With no reply there is nowhere to put the code; FrameFailure's result is dropped.
    FrameFailure(site, 1);
    return false;
  }
  return true;
}

// Root is forwarded as given: Legacy passes a reference to the engine, LegacyAnyState a pointer.
template <class Root, class Body>
grpc::Status RUdadazoServer::RunLegacy(Root&& root, const rudadazo::Request& request, rudadazo::Reply* reply,
                                       Body&& body) {
  engine::PayloadReader in(request.data());
  engine::PayloadWriter out;
  const EngineResultCode code = std::forward<Body>(body)(std::forward<Root>(root), in, out);
  reply->set_code(code);
  // Set whatever the code is, so bytes written before a failure are sent too.
  reply->set_data(std::move(out.data()));
  return grpc::Status::OK;
}

template <class Request, class Reply, class Body>
grpc::Status RUdadazoServer::Typed(grpc::ServerContext* context, const Request* request,
                                   Reply* reply, Site site, Body&& body) {
  grpc::Status status;
  if (!FrameOpen(context, request, reply, site, &status)) return status;
  // This local keeps its pointer until the body has returned.
  eu_ptr<RUdadazo> root = ReadyRoot();
  if (!root.valid()) {
    reply->set_code(FrameFailure(site, 2));
    return grpc::Status::OK;
  }
  reply->set_code(std::forward<Body>(body)(*root));
  return grpc::Status::OK;
}

// The legacy form answers a failed check with its code too, so a legacy
// caller is not told that a refused call succeeded.
template <class Body>
grpc::Status RUdadazoServer::Legacy(grpc::ServerContext* context, const rudadazo::Request* request,
                                    rudadazo::Reply* reply, Site site, Body&& body) {
  grpc::Status status;
  if (!FrameOpen(context, request, reply, site, &status)) return status;
  eu_ptr<RUdadazo> root = ReadyRoot();
  if (!root.valid()) {
    reply->set_code(FrameFailure(site, 2));
    return grpc::Status::OK;
  }
  return RunLegacy(*root, *request, reply, std::forward<Body>(body));
}

inline eu_ptr<RUdadazo> RUdadazoServer::HeldRoot() const {
  std::lock_guard<std::mutex> lock(root_mutex_);
  // The copy is made under the lock, which is released before the body runs.
  return root_;
}

template <class Request, class Reply, class Body>
grpc::Status RUdadazoServer::TypedAnyState(grpc::ServerContext* context, const Request* request,
                                           Reply* reply, Site site, Body&& body) {
  grpc::Status status;
  if (!FrameOpen(context, request, reply, site, &status)) return status;
  // No validity test here: the body must check the pointer before using it.
  reply->set_code(std::forward<Body>(body)(HeldRoot()));
  return grpc::Status::OK;
}

template <class Body>
grpc::Status RUdadazoServer::LegacyAnyState(grpc::ServerContext* context, const rudadazo::Request* request,
                                            rudadazo::Reply* reply, Site site, Body&& body) {
  grpc::Status status;
  if (!FrameOpen(context, request, reply, site, &status)) return status;
  return RunLegacy(HeldRoot(), *request, reply, std::forward<Body>(body));
}
