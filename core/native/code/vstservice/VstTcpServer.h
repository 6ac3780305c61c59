// VstTcpServer: the host service's end of the VST bridge (wire form in
// interfaces/VstWire.h). Two listeners on 127.0.0.1 (control and data), a
// table of sockets by handle with their roles, and one event thread that
// polls them all: it accepts, reads requests without blocking (a socket's
// partial request waits for the next pass, so one slow client never holds
// the others up), runs each complete control request through
// ProcessCommand and each audio request through ProcessAudioData
// (FmodVstService::ProcessBlock per 960-sample block), and sends the reply.
//
// Refused and closed without a reply: a connection whose peer socket is not
// the service's own user's (the uid column of /proc/net/tcp, or the
// injected lookup); an audio count of 0 or above kMaxAudioBytes, or not a
// multiple of kAudioBlockBytes (after its bytes); a control payload above
// kMaxCtrlPayload; a request left incomplete for longer than the stall
// time-out. Replies are sent whole, each send waiting at most the send
// time-out; a failed send ends the exchange and the socket stays.
//
// Threads: Init, Run, Stop and the destructor are control code (not from
// the event thread). The event thread alone touches the socket table, the
// buffers and the chain. Nothing here runs on the mixer thread.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/VoiceRecord.h"
#include "interfaces/VstProxy.h"
#include "interfaces/VstWire.h"

class FmodVstService;

// The effect description as the chain keeps it: type, the UTF-8 name in the
// 260-unit file field (false when it is 259 units or more, or does not
// convert), parameters of kinds 0..2 under their index (a later equal index
// replaces an earlier one; other kinds skipped).
bool ConvertVstInfoToVCVST(const VstInfo& info, VCVST& out);

// The uid owning the socket at `peer` whose remote end is `local`, from the
// text of /proc/net/tcp; nullopt when no such line.
std::optional<uid_t> FindPeerUid(std::string_view procNetTcp, const sockaddr_in& local, const sockaddr_in& peer);
// The same from the file itself.
std::optional<uid_t> PeerUidFromProc(const sockaddr_in& local, const sockaddr_in& peer);

class VstTcpServer {
 public:
  enum SocketRole : int { kDataListener = 0, kDataClient = 1, kCtrlListener = 2, kCtrlClient = 3 };
  using PeerUidLookup = std::function<std::optional<uid_t>(const sockaddr_in& local, const sockaddr_in& peer)>;

  static constexpr std::uint32_t kMaxCtrlPayload = qm::vstwire::kMaxAudioBytes;
  static constexpr const char* kAddress = "127.0.0.1";

  struct Options {
    // A request begun and not complete within this closes its socket.
    std::chrono::milliseconds stallTimeout{2000};
    // Each send of a reply waits at most this.
    std::chrono::milliseconds sendTimeout{1000};
    // Empty: PeerUidFromProc.
    PeerUidLookup peerUid;
  };

  explicit VstTcpServer(FmodVstService* chain);
  VstTcpServer(FmodVstService* chain, Options options);
  ~VstTcpServer();
  VstTcpServer(const VstTcpServer&) = delete;
  VstTcpServer& operator=(const VstTcpServer&) = delete;

  // Listens on both ports (port 0: one the system picks, see CtrlPort and
  // DataPort); true once listening.
  bool Init(std::uint16_t ctrlPort, std::uint16_t dataPort);
  // Starts the event thread: 0, or -1 before Init.
  int Run();
  // Ends the event thread (after its current pass); sockets stay open until
  // the destructor.
  void Stop();

  std::uint16_t CtrlPort() const noexcept { return ctrl_port_; }
  std::uint16_t DataPort() const noexcept { return data_port_; }
  // Sockets in the table, listeners included (event thread or stopped).
  std::size_t SocketCount();

  // One control command: `reply` gets the i32 result (and a query's answer).
  // 0, or -1 without a chain (no reply).
  int ProcessCommand(std::uint32_t command, std::uint32_t length, const std::uint8_t* payload,
                     std::vector<std::uint8_t>& reply);
  // `bytes` of samples through the chain, block by block (a block that fails
  // is copied through): 0; -1 without a chain or buffer; -2 for a count that
  // is not a multiple of kAudioBlockBytes.
  int ProcessAudioData(const float* in, std::size_t bytes, float* out);

 private:
  using Clock = std::chrono::steady_clock;

  struct SocketEntry {
    int fd = -1;
    SocketRole role = kDataListener;
    // The request being read: header, then payload.
    std::uint8_t header[qm::vstwire::kCtrlHeaderBytes] = {};
    std::size_t headerGot = 0;
    bool inPayload = false;
    std::vector<float> payload;  // float storage, so audio needs no copy
    std::size_t payloadBytes = 0, payloadGot = 0;
    Clock::time_point begun{};
  };
  enum class ReadResult { Pending, Complete, Closed };

  void onData();
  void Accept(SocketEntry& listener);
  bool PeerAllowed(int fd);
  ReadResult ReadRequest(SocketEntry& entry);
  void OnDataClient(SocketEntry& entry);
  void OnCtrlClient(SocketEntry& entry);
  bool SendAll(int fd, const void* data, std::size_t size);
  void CloseSocket(int fd);
  void CloseStalled();
  std::uint8_t* PayloadBytes(SocketEntry& entry) { return reinterpret_cast<std::uint8_t*>(entry.payload.data()); }

  FmodVstService* const chain_;
  const Options options_;
  std::atomic<bool> running_{false};
  bool initialised_ = false;
  std::uint16_t ctrl_port_ = 0, data_port_ = 0;

  std::mutex table_mutex_;  // the event thread's table against SocketCount
  std::map<int, SocketEntry> sockets_;
  std::vector<float> audio_out_;
  std::vector<std::uint8_t> reply_;
  std::thread thread_;
};
