// The built QuillmereEngine for gRPC tests: a private runtime folder, the
// shell's main mutex held by a helper process, the audio core's test backend,
// the token, a stub, the engine's log and memory figures.
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media_probe.h"
#include "rudadazo.grpc.pb.h"
#include "testkit/Ports.h"
#include "testkit/ScratchDir.h"

namespace engine_rpc {

using namespace std::chrono_literals;
using Stub = rudadazo::fmod::Stub;

class EngineRun {
 public:
  EngineRun();
  ~EngineRun() { End(); }
  EngineRun(const EngineRun&) = delete;
  EngineRun& operator=(const EngineRun&) = delete;

  const std::string& dir() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  int port() const { return port_; }
  // The test backend's configuration (the engine reads it at start).
  void Backend(const std::vector<std::string>& lines);
  // An environment variable of the engine (set before Start).
  void Env(const std::string& key, const std::string& value) { env_.insert_or_assign(key, value); }
  // The VST service on, through the test double of the proxy library.
  void UseFakeVstProxy();
  // The engine's output and errors go to engine.out and engine.err in the
  // folder (see Errors).
  void CaptureOutput() { capture_ = true; }
  // A copy of the engine in a folder of its own, beside it the files of the
  // engine's folder and, as its AI bridge, the library `bridge`.
  std::string EngineWithBridge(const std::string& bridge);

  // A helper process that takes the shell's main mutex (of `runtime`, or the
  // folder) and keeps it; its id, or -1.
  pid_t HoldMainMutex(const std::string& runtime = "");
  // Starts `exe` with `extra` over the environment; `files`, when given, is
  // its open-file limit (soft and hard) from before exec. Its id, or -1.
  pid_t Launch(const std::map<std::string, std::string>& extra = {}, const rlimit* files = nullptr,
               const std::string& exe = QM_ENGINE_EXE);
  // Holds the main mutex, launches `exe` and waits until it answers.
  ::testing::AssertionResult Start(const std::string& exe = QM_ENGINE_EXE,
                                   const std::map<std::string, std::string>& extra = {});
  // Waits until the engine answers a probe with status OK; the stub then
  // calls it.
  bool WaitServing(std::chrono::milliseconds limit = 10s);
  // Exit code of `pid`, or -1 when it is still running after `limit`.
  int WaitExit(pid_t pid, std::chrono::milliseconds limit);
  // Ends `pid` (one this started) and forgets it.
  void Kill(pid_t pid);
  // Ends every process it started.
  void End();
  // Asks the engine to stop through its exit event; false when the event is
  // not there.
  bool ResetExitEvent();
  // ResetExitEvent, then the engine's exit code, or -1.
  int Stop(std::chrono::milliseconds limit = 8s);
  pid_t pid() const { return engine_; }

  // The token the engine wrote.
  std::string Token() const;
  std::shared_ptr<grpc::Channel> Channel() const;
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
  // A legacy call with `data` as its payload.
  rudadazo::Reply Legacy(grpc::Status (rudadazo::fmod::Stub::*method)(grpc::ClientContext*, const rudadazo::Request&,
                                                                      rudadazo::Reply*),
                         const std::string& data = {});
  // A call of `method` ("/rudadazo.fmod/Name") with raw request bytes and
  // `token` (empty: none; default: the engine's); the raw reply bytes.
  grpc::Status RawCall(const std::string& method, const std::string& request, std::string* reply,
                       const std::optional<std::string>& token = std::nullopt);

  // The engine's debug log.
  std::string Log() const;
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 5s) const;
  // Whether `lines` appear in the log in this order.
  ::testing::AssertionResult LogInOrder(const std::vector<std::string>& lines) const;
  // What the engine wrote to its error output (with CaptureOutput).
  std::string Errors() const;
  // A "Vm..." field of the engine's /proc status, in kB (-1 when missing).
  long StatusKb(const std::string& field) const;

 private:
  qm::testkit::ScratchDir scratch_{"qm-engine-rpc"};
  std::string dir_;
  int port_ = 0;
  bool capture_ = false;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> children_;
  pid_t engine_ = -1;
  std::string token_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rudadazo::fmod::Stub> stub_;
};

// A fixture with the engine on the default backend (a speaker and a sine
// microphone); its output is kept, and a sanitizer's report in it fails the
// test that drove it.
class EngineRpc : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  void SetBackend(const std::vector<std::string>& lines) { engine_.Backend(lines); }
  ::testing::AssertionResult Start(const std::string& exe = QM_ENGINE_EXE,
                                   const std::map<std::string, std::string>& extra = {}) {
    return engine_.Start(exe, extra);
  }
  std::string EngineWithBridge(const std::string& bridge) { return engine_.EngineWithBridge(bridge); }
  template <class Request, class Reply>
  Reply Call(grpc::Status (rudadazo::fmod::Stub::*method)(grpc::ClientContext*, const Request&, Reply*),
             const Request& request) {
    return engine_.Call(method, request);
  }
  rudadazo::Reply Legacy(grpc::Status (rudadazo::fmod::Stub::*method)(grpc::ClientContext*, const rudadazo::Request&,
                                                                      rudadazo::Reply*),
                         const std::string& data = {}) {
    return engine_.Legacy(method, data);
  }
  std::string Log() const { return engine_.Log(); }
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 5s) const {
    return engine_.WaitLog(text, limit);
  }
  std::string File(const std::string& name) const { return engine_.File(name); }

  EngineRun engine_;
  const std::string dir_ = engine_.dir();
};

using qm::testkit::FreePort;

// Kind, line and OS-error parts of an engine result code.
inline std::uint32_t Kind(std::uint64_t code) { return static_cast<std::uint32_t>(code & 0xFFFF); }
inline std::uint32_t Line(std::uint64_t code) { return static_cast<std::uint32_t>((code >> 16) & 0xFFFF); }

// A legacy request with `bytes` as its payload.
rudadazo::Request Payload(const std::string& bytes);
// How often `what` stands in `text` (a log).
std::size_t Count(const std::string& text, const std::string& what);

// Little-endian bytes of values, for legacy payloads.
template <class T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
// The UTF-16LE bytes of an ASCII text, without a terminator.
std::string Utf16Bytes(const std::string& text);
// A 520-byte UTF-16 text field holding `text` (ASCII).
std::string TextField(const std::string& text);

using rudadazo_tests::ProbeSeconds;

// Microphone test device id as the engine computes it from a backend name.
std::string DeviceId(const std::string& name);

}  // namespace engine_rpc
