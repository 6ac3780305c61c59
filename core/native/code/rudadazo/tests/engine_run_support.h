// The engine program for gRPC tests: a private runtime folder, the shell's
// main mutex held by a helper process, the audio core's test backend, the
// token, a stub, the engine's log and memory figures.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rudadazo.grpc.pb.h"
#include "testkit/ScratchDir.h"

namespace engine_rpc {

using namespace std::chrono_literals;

class EngineRun {
 public:
  EngineRun();
  ~EngineRun();
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // The test backend's configuration (the engine reads it at start).
  void Backend(const std::vector<std::string>& lines);
  // An environment variable of the engine (set before Start).
  void Env(const std::string& key, const std::string& value) { env_.insert_or_assign(key, value); }
  // The VST service on, through the test double of the proxy library.
  void UseFakeVstProxy();

  // Holds the main mutex, starts the engine and waits until it answers.
  bool Start();
  // Asks the engine to stop through its exit event; its exit code, or -1.
  int Stop(std::chrono::milliseconds limit = 8s);
  pid_t pid() const { return engine_; }

  rudadazo::fmod::Stub& Stub() { return *stub_; }
  // Token metadata and a deadline.
  void Prepare(grpc::ClientContext& context, std::chrono::milliseconds deadline = 10s) const;

  // One unary call with status OK expected; the reply.
  template <class Request, class Reply>
  Reply Call(grpc::Status (rudadazo::fmod::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             const Request& request = Request()) {
    grpc::ClientContext context;
    Prepare(context);
    Reply reply;
    const grpc::Status status = (stub_.get()->*method)(&context, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  // A call of `method` ("/rudadazo.fmod/Name") with raw request bytes; the
  // raw reply bytes.
  grpc::Status RawCall(const std::string& method, const std::string& request, std::string* reply);

  std::string Log() const;
  // A "Vm..." field of the engine's /proc status, in kB (-1 when missing).
  long StatusKb(const std::string& field) const;

 private:
  pid_t HoldMainMutex();

  qm::testkit::ScratchDir scratch_{"qm-engine-rpc"};
  std::string dir_;
  int port_ = 0;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> children_;
  pid_t engine_ = -1;
  std::string token_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rudadazo::fmod::Stub> stub_;
};

// Kind, line and OS-error parts of an engine result code.
inline unsigned Kind(std::uint64_t code) { return static_cast<unsigned>(code & 0xFFFF); }
inline unsigned Line(std::uint64_t code) { return static_cast<unsigned>((code >> 16) & 0xFFFF); }

// Microphone test device id as the engine computes it from a backend name.
std::string DeviceId(const std::string& name);

}  // namespace engine_rpc
