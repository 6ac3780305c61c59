// Device interfaces as Unix-domain sockets, and the framing of one
// device-control request on them.
//
// A published interface is a SOCK_SEQPACKET socket in the interface folder
// (normally <runtime>/quillmere/devices/, 0700). Only processes of the same
// user reach it: the folder admits nobody else, and a peer whose credentials
// name another user is disconnected at once.
//
// One message is one request; the answer is one message:
//   request: u32 control code | input bytes (any length, may be empty) | u32 output length
//   answer:  i32 status       | u32 information                         | output bytes
// All numbers little-endian. The answer carries exactly `information` output
// bytes (never more than the output length asked for). A request shorter than
// 8 bytes, longer than kMaxRequestBytes, or asking for more than
// kMaxOutputBytes of output is answered with STATUS_INVALID_PARAMETER.
//
// When the process runs out of descriptors, a peer that connects is accepted
// and closed at once and the socket rests for 100 ms before it accepts again;
// it serves new peers as soon as descriptors are free.
//
// Control calls only; none of this runs on an audio thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Status.h"

namespace qm::vmic::port {

inline constexpr std::size_t kMaxRequestBytes = 256 * 1024 + 8;
inline constexpr std::uint32_t kMaxOutputBytes = 64 * 1024;

// "<runtime>/quillmere/devices", created 0700; empty when the runtime folder
// is refused or the folder cannot be made private.
std::string DefaultInterfaceDir();

class InterfaceServer {
 public:
  // Runs one device-control request. `output` holds outputLength zeroed bytes.
  using Handler = std::function<NTSTATUS(std::uint32_t code, const std::uint8_t* input, std::uint32_t inputLength,
                                         std::uint8_t* output, std::uint32_t outputLength,
                                         std::uint64_t* information)>;

  explicit InterfaceServer(std::string dir);
  ~InterfaceServer();
  InterfaceServer(const InterfaceServer&) = delete;
  InterfaceServer& operator=(const InterfaceServer&) = delete;

  // Binds "<dir>/<name>" (replacing a stale socket file) and serves it.
  // False when the folder is not private or the socket cannot be bound.
  bool Publish(const std::string& name, Handler handler);
  // Stops serving `name`: closes its socket and connections, removes the file.
  // Returns after any request on it has been answered.
  void Unpublish(const std::string& name);
  std::string PathOf(const std::string& name) const;
  const std::string& dir() const noexcept { return dir_; }

 private:
  struct Entry;
  void ThreadMain();
  void Wake();
  void RefuseWaitingPeer(Entry& entry);
  void Serve(Entry& entry, int fd, bool hangup, std::vector<std::uint8_t>& rx, std::vector<std::uint8_t>& tx);

  const std::string dir_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Entry>> entries_;
  int wakeFd_ = -1;
  int reserveFd_ = -1;  // kept for accepting a peer when the descriptors run out
  bool quit_ = false;
  std::thread thread_;
};

// Client side of one connection to a device interface.
class InterfaceClient {
 public:
  struct Answer {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    std::uint32_t information = 0;
    std::vector<std::uint8_t> output;
  };

  InterfaceClient() = default;
  ~InterfaceClient();
  InterfaceClient(const InterfaceClient&) = delete;
  InterfaceClient& operator=(const InterfaceClient&) = delete;

  // Connects to the socket at `path`; false with errno set on failure.
  bool Connect(const std::string& path);
  void Close();
  bool connected() const noexcept { return fd_ >= 0; }
  // Bounds the wait of each request (0, the default: no bound). A request
  // whose sending or answer takes longer fails with ETIMEDOUT; its answer,
  // when it comes late, is discarded: the next request first collects it
  // without waiting, and fails with EBUSY (sending nothing) while it is
  // still missing. So an answer always belongs to its own request.
  bool SetTimeout(std::chrono::milliseconds timeout);
  // Sends one request and waits for its answer; false (errno set) when the
  // connection failed.
  bool Control(std::uint32_t code, const void* input, std::size_t inputLength, std::uint32_t outputLength,
               Answer* answer);
  // The same into the caller's buffers: output gets *information bytes (at
  // most outputLength). Allocates nothing; blocks only on the two socket
  // calls, each at most the timeout when one is set.
  bool Control(std::uint32_t code, const void* input, std::size_t inputLength, void* output,
               std::uint32_t outputLength, NTSTATUS* status, std::uint32_t* information);

 private:
  // Asks for outputLength bytes and receives at most `room` of them.
  bool Exchange(std::uint32_t code, const void* input, std::size_t inputLength, std::uint32_t outputLength,
                void* output, std::uint32_t room, NTSTATUS* status, std::uint32_t* information);
  // Collects late answers that are in; false when the connection ended.
  bool DiscardLateAnswers();

  int fd_ = -1;
  std::uint32_t late_ = 0;  // answers of timed-out requests still to come
};

// Names in `dir` that contain `fragment` (case-sensitive), sorted.
std::vector<std::string> FindInterfaces(const std::string& dir, const std::string& fragment);

}  // namespace qm::vmic::port
