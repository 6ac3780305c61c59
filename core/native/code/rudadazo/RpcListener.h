// The engine's RPC listening socket. The engine accepts connections itself
// and hands each one to the RPC server, so that running short of file
// descriptors refuses connections for a while instead of stopping the port
// for good, and a descriptor reserve stays free for the engine's own files.
//
// Threads: Bind, Start and Stop from the engine's lifetime code (one at a
// time); the accept loop on a thread of its own. No audio thread.
#pragma once

#include <grpcpp/server_builder.h>

#include <memory>
#include <thread>

namespace engine {

class RpcListener {
 public:
  // Descriptors kept free below the open-file limit: a connection accepted
  // into this reserve is closed at once.
  static constexpr int kReserveFds = 64;

  RpcListener() = default;
  RpcListener(const RpcListener&) = delete;
  RpcListener& operator=(const RpcListener&) = delete;
  ~RpcListener();

  // Binds 127.0.0.1:port and listens. False (errno set) when the port is
  // taken or the socket cannot be made.
  bool Bind(int port);
  // Starts accepting; each connection goes to `acceptor`, which must belong
  // to a started server.
  void Start(std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);
  // Stops accepting and closes the socket; waits for the accept loop. The
  // acceptor is not used after this returns. Safe to call more than once.
  void Stop();

 private:
  void Loop();
  // Sleeps up to `ms` or until Stop; false when stopping.
  bool Pause(int ms);

  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
};

}  // namespace engine
