// One unary call of the engine's service for a command: the shared channel
// (engine/Client.h), then the call on the library's callback interface with
// the token and no deadline. The request is built once the channel is there.
// A failed call answers "<label> RPC failed: <status>" (Client.h RpcFailed);
// the reply's code is left to the caller.
//
// StartUnary returns at once and runs `done` on the library's thread when the
// call ends: a waiting call holds no thread of ours. CallUnary waits for it,
// for bodies that answer by returning. Control code; any thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "shell/base/Json.h"
#include "shell/base/Result.h"
#include "shell/base/TaskPool.h"
#include "shell/engine/Client.h"

namespace qm::shell::engine {

template <class Request, class Reply>
using CallbackMethod = void (rudadazo::fmod::StubInterface::async_interface::*)(grpc::ClientContext*, const Request*,
                                                                                Reply*,
                                                                                std::function<void(grpc::Status)>);

template <class Reply>
using UnaryDone = std::function<void(base::Result<EngineReply<Reply>>)>;

template <class Request, class Reply, class MakeRequest>
void StartUnary(std::string_view label, CallbackMethod<Request, Reply> method, MakeRequest make, UnaryDone<Reply> done) {
  auto connection = ConnectEngine();
  if (!connection) {
    done(base::Fail(connection.error()));
    return;
  }
  struct Call {
    std::string label;
    EngineConnection connection;
    grpc::ClientContext context;
    Request request;
    Reply reply;
    UnaryDone<Reply> done;
  };
  auto call = std::make_shared<Call>();
  call->label = std::string(label);
  call->connection = std::move(connection.value());
  call->request = make();
  call->done = std::move(done);
  AddEngineToken(call->context);
  auto* async = call->connection.stub->async();
  (async->*method)(&call->context, &call->request, &call->reply, [call](grpc::Status status) mutable {
    if (!status.ok()) {
      call->done(base::Fail(RpcFailed(call->label, status, &call->context)));
    } else {
      call->done(EngineReply<Reply>{call->connection.endpoint, std::move(call->reply)});
    }
    // The call may hold the last reference to its channel (the shared one
    // can have been replaced meanwhile). A channel must not end on the
    // library's callback thread: its end shuts down the completion queue
    // that thread is serving.
    base::CommandPool().Post([ended = std::move(call)] {});
  });
}

template <class Request, class Reply, class MakeRequest>
base::Result<EngineReply<Reply>> CallUnary(std::string_view label, CallbackMethod<Request, Reply> method,
                                           MakeRequest make) {
  auto promise = std::make_shared<std::promise<base::Result<EngineReply<Reply>>>>();
  auto future = promise->get_future();
  StartUnary<Request, Reply>(label, method, std::move(make),
                             [promise](base::Result<EngineReply<Reply>> outcome) { promise->set_value(std::move(outcome)); });
  return future.get();
}

// CallUnary with the reply's code checked (Client.h CheckReplyCode), answered
// as an EngineResult.
template <class Request, class MakeRequest>
base::Result<base::Json> CallForResult(std::string_view label,
                                       CallbackMethod<Request, rudadazo::CommandReply2> method, MakeRequest make) {
  auto answer = CallUnary<Request, rudadazo::CommandReply2>(label, method, std::move(make));
  if (!answer) return base::Fail(answer.error());
  CheckReplyCode(label, answer.value().reply.code());
  return SerializeEngineResult({answer.value().endpoint, answer.value().reply.code()});
}

}  // namespace qm::shell::engine
