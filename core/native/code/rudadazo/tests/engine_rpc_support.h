// A fixture that runs the built QuillmereEngine as a child process on the
// audio core's scripted backend (private runtime folder, the shell's main
// mutex held by a helper process) and calls it through gRPC with the token.
#pragma once

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rudadazo.grpc.pb.h"
#include "testkit/ScratchDir.h"

namespace engine_test {

using Stub = rudadazo::fmod::Stub;

class EngineRpc : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The scripted backend's configuration (lines of OutputScripted.cpp's
  // format); set before Start.
  void SetBackend(const std::vector<std::string>& lines);
  // Holds the main mutex, starts `exe` and waits until it serves.
  ::testing::AssertionResult Start(const std::string& exe = QM_ENGINE_EXE,
                                   const std::map<std::string, std::string>& extra = {});
  // A copy of the engine in a folder of its own, beside it the files of the
  // engine's folder and, as its AI bridge, the library `bridge`.
  std::string EngineWithBridge(const std::string& bridge);

  template <class Request, class Reply>
  Reply Call(grpc::Status (Stub::*method)(grpc::ClientContext*, const Request&, Reply*), const Request& request) {
    grpc::ClientContext ctx;
    Prepare(&ctx);
    Reply reply;
    const grpc::Status status = (stub_.get()->*method)(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }
  // A legacy call with `data` as its payload.
  rudadazo::Reply Legacy(grpc::Status (Stub::*method)(grpc::ClientContext*, const rudadazo::Request&,
                                                      rudadazo::Reply*),
                         const std::string& data = {});

  // The engine's debug log.
  std::string Log() const;
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;
  std::string File(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;

 private:
  void Prepare(grpc::ClientContext* ctx);
  pid_t HoldMainMutex();
  bool WaitServing(std::chrono::milliseconds limit);

  qm::testkit::ScratchDir scratch_{"qm-handlers"};
  int port_ = 0;
  std::string token_;
  std::map<std::string, std::string> env_;
  std::vector<pid_t> children_;
  std::unique_ptr<Stub> stub_;
};

// Kind, line and OS error of a reply code.
inline std::uint32_t Kind(std::uint64_t code) { return static_cast<std::uint32_t>(code & 0xFFFF); }
inline std::uint32_t Line(std::uint64_t code) { return static_cast<std::uint32_t>((code >> 16) & 0xFFFF); }

// Little-endian bytes of values, for legacy payloads.
template <class T>
std::string Bytes(const T& value) {
  return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}
// The UTF-16LE bytes of an ASCII text, without a terminator.
std::string Utf16Bytes(const std::string& text);
// A 520-byte UTF-16 text field holding `text` (ASCII).
std::string TextField(const std::string& text);

// The duration ffprobe reads from `file` in seconds, or -1.
double ProbeSeconds(const std::string& file);

}  // namespace engine_test
