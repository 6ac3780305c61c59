// Stand-ins for the engine in the shell's tests.
//
// FakeEngineService: an in-process server of rudadazo.fmod on 127.0.0.1 that
// answers every unary method from a script (raw reply bytes, a status, a
// delay), records each call's raw request, metadata and peer, and counts the
// connections calls arrived on.
// SilentListener: a port that takes connections into its backlog and never
// answers. DelayedForwarder: passes connections on to a port after a delay.
// FakeEngineProgram(): the path of the fake engine program (modes in
// fake_engine/main.cpp).
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qm::shell::testing {

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

struct FakeCall {
  std::string method;   // without the path: "SetVoice2"
  std::string request;  // the raw request message
  std::multimap<std::string, std::string> metadata;
  std::string peer;  // "ipv4:127.0.0.1:<client port>"
};

struct FakeReply {
  grpc::StatusCode status = grpc::StatusCode::OK;
  std::string message;  // the status message when not OK
  std::string payload;  // raw reply bytes (empty: all fields 0)
  std::chrono::milliseconds delay{0};

  static FakeReply Ok(std::string payload, std::chrono::milliseconds delay = {}) {
    FakeReply r;
    r.payload = std::move(payload);
    r.delay = delay;
    return r;
  }
  static FakeReply Failing(grpc::StatusCode status, std::string message) {
    FakeReply r;
    r.status = status;
    r.message = std::move(message);
    return r;
  }
};

class FakeEngineService {
 public:
  // Listens on `port` (0: a free one).
  explicit FakeEngineService(int port = 0);
  ~FakeEngineService();
  FakeEngineService(const FakeEngineService&) = delete;
  FakeEngineService& operator=(const FakeEngineService&) = delete;

  bool Running() const;
  int Port() const;
  // The next call of `method` gets `reply` (queued, one each); calls without
  // a scripted reply get the default one (OK, empty reply).
  void Script(const std::string& method, FakeReply reply);
  void SetDefault(FakeReply reply);
  std::vector<FakeCall> Calls() const;
  // Connections that carried at least one call.
  std::size_t Connections() const;
  // Stops serving (delayed replies end at once); the port becomes free.
  void Shutdown();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class DelayedForwarder {
 public:
  DelayedForwarder(int target_port, std::chrono::milliseconds delay);
  ~DelayedForwarder();
  DelayedForwarder(const DelayedForwarder&) = delete;
  DelayedForwarder& operator=(const DelayedForwarder&) = delete;
  int Port() const;
  std::size_t Accepted() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The fake engine program built beside the tests.
std::string FakeEngineProgram();

}  // namespace qm::shell::testing
