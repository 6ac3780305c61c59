// The one connection of the process to the VST host service: it starts the
// service (x86/OrveVstSvc beside this library) as a child in a job of its
// own, connects the control and the audio socket on the loopback interface,
// keeps the effect cache and replays it to every fresh service, and restarts
// the service on request from its restart thread. While the service is not
// there, audio passes through unchanged.
//
// Threads and locks:
//   - the restart thread runs every teardown and start under the lifecycle
//     lock; `stop` and shutdown take it too, after asking a running start to
//     give up (its pauses and retries end at once);
//   - control exchanges and every read and change of the effect cache are
//     serialised by the control lock (the restart's synchronisation too);
//   - the audio exchange holds the data lock only; it never waits for a
//     restart (it only tries the lifecycle lock for its reconnect);
//   - a socket is closed or replaced only under the lifecycle lock and its
//     own lock, after a shutdown() that ends an exchange blocked on it.
// Lock order: lifecycle, control, data.
//
// Control exchanges wait at most kControlTimeout per send or receive (a slow
// plug-in load fits in it); audio exchanges kDataTimeout. Every call is
// control code or the engine's exchange worker: none may run on the mixer
// thread (each is a network round trip and may log).
#pragma once

#include "interfaces/VstProxy.h"
#include "platform/Process.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::vstproxy {

enum class VstConnectionState : int { Idle = 0, Launching = 1, Connecting = 2, Connected = 3, TearingDown = 4, ShutDown = 5 };

struct EffectCacheEntry {
  std::uint32_t type = 0;
  std::string name;
  bool enabled = true;
  std::vector<VstParam> params;
};

// A control exchange's outcome: whether the reply came back, and the reply.
struct CtrlReply {
  bool delivered = false;
  std::int32_t value = 0;
};

inline constexpr std::uint16_t kDefaultCtrlPort = 11034;
inline constexpr std::uint16_t kDefaultDataPort = 11035;
inline constexpr const char* kCtrlPortVariable = "QUILLMERE_DESK_VST_CTRL_PORT";
inline constexpr const char* kDataPortVariable = "QUILLMERE_DESK_VST_DATA_PORT";
inline constexpr std::chrono::milliseconds kDataTimeout{20};
inline constexpr std::chrono::milliseconds kControlTimeout{5000};
// After a failed start the audio path asks again only after this long.
inline constexpr std::chrono::milliseconds kRetryAfterFailure{3000};

// The port in `variable` when it is set to a number from 1 to 65535
// (leading digits, as strtoul reads them), else `stored`.
std::uint16_t PortFromEnvironment(const char* variable, std::uint16_t stored);

// The service beside the library file that holds this code:
// "<its folder>/x86/OrveVstSvc", or "./x86/OrveVstSvc" when it is unknown.
std::string ServicePath();

class VstServiceConnection {
 public:
  // The process-wide connection, made on first use (with its restart
  // thread); null when it could not be made.
  static VstServiceConnection* Instance();

  VstServiceConnection();
  ~VstServiceConnection();  // Shutdown
  VstServiceConnection(const VstServiceConnection&) = delete;
  VstServiceConnection& operator=(const VstServiceConnection&) = delete;

  // which 0: control, 1: data. Used at the next start.
  void SetEndpoint(std::uint32_t which, const std::string& ip, std::uint16_t port);

  // Wakes the restart thread; requests before it wakes fold into one.
  void RequestRestart();
  // Requests a restart and waits for one that began after the request (or
  // for shutdown); its result.
  std::int32_t StartAndWait();
  // Closes both sockets, ends the service; idle until the next start.
  void Stop();
  void Shutdown();

  // One control exchange, the control lock taken here.
  CtrlReply SendCommand(std::uint32_t command, const void* payload, std::uint32_t length);
  // The cached operations (the cache changed and the command sent under one
  // hold of the control lock).
  CtrlReply AddVst(const EffectCacheEntry& entry);
  CtrlReply RemoveVst(std::uint32_t type);
  CtrlReply EnableVst(std::uint32_t type, bool enabled);
  CtrlReply SetParam(std::uint32_t type, std::int32_t index, float value);
  // From the cache: false when the type is not cached.
  bool GetVstInfo(std::uint32_t type, VstInfo* out);
  bool GetVstParam(std::uint32_t type, std::int32_t index, float* out);
  bool IsAlive();

  // One audio exchange of `samples` floats: 0 processed; -1, -2, -3 with
  // the input copied to the output.
  std::int32_t ProcessAudio(std::size_t samples, const float* in, float* out);

  VstConnectionState State() const noexcept { return state_.load(); }

 private:
  struct Endpoint {
    std::string ip = "127.0.0.1";
    std::uint16_t port = 0;
  };

  void RestartThreadMain();
  // Lifecycle lock held for the four below.
  std::int32_t Start();
  std::int32_t LaunchService(const std::string& path, const Endpoint& ctrl, const Endpoint& data);
  void WriteBootIni(const Endpoint& ctrl, const Endpoint& data);
  void Teardown();
  std::int32_t Connect(int retries, std::chrono::milliseconds pause, bool first, const Endpoint& ctrl,
                       const Endpoint& data);
  bool ConnectCtrl(const Endpoint& ctrl);
  bool ConnectData(const Endpoint& data);
  std::int32_t SyncToService();
  void CloseCtrl();
  void CloseData();

  // Control lock held.
  CtrlReply SendLocked(std::uint32_t command, const void* payload, std::uint32_t length);

  // Waits `d` unless a stop or shutdown asks the running start to give up.
  bool Pause(std::chrono::milliseconds d);
  bool Aborted() const noexcept { return abort_.load() || closing_.load(); }
  void SetAbort(bool abort);
  std::int32_t ProcessAudioOnce(std::size_t samples, const float* in, float* out);

  std::mutex endpoint_mutex_;
  Endpoint ctrl_{"127.0.0.1", kDefaultCtrlPort};
  Endpoint data_{"127.0.0.1", kDefaultDataPort};

  std::mutex lifecycle_mutex_;
  std::mutex control_mutex_;
  std::mutex data_mutex_;
  std::map<std::uint32_t, EffectCacheEntry> cache_;  // control lock
  std::atomic<int> ctrl_fd_{-1};
  std::atomic<int> data_fd_{-1};
  std::atomic<bool> ctrl_up_{false};
  std::atomic<bool> data_up_{false};
  std::vector<std::uint8_t> scratch_;  // data lock: output that overlaps the input

  std::mutex process_mutex_;
  std::shared_ptr<qm::platform::Process> process_;
  qm::platform::Job job_;

  std::atomic<VstConnectionState> state_{VstConnectionState::Idle};

  std::mutex request_mutex_;
  std::condition_variable request_cv_;
  bool request_ = false;
  bool shutting_down_ = false;
  std::uint64_t taken_ = 0;  // restarts the thread has begun

  std::mutex done_mutex_;
  std::condition_variable done_cv_;
  std::uint64_t generation_ = 0;  // restarts completed
  std::int32_t last_result_ = 0;

  std::atomic<bool> start_failed_{false};
  std::atomic<std::int64_t> completion_tick_{0};  // steady clock, ms

  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  std::atomic<bool> abort_{false};    // a stop is waiting
  std::atomic<bool> closing_{false};  // shutdown

  std::thread restart_thread_;
};

}  // namespace qm::vstproxy
