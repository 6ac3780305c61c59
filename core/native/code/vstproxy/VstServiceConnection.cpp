/*
 * Runs an effect service as a child process and talks to it over two sockets, one for commands and
 * one for audio. A restart thread takes requests, tears down what is left, launches the service,
 * connects and replays the cached effects. Effect changes go into that cache before they are sent,
 * so those made while the service is down reach it at the next start. Audio that cannot be
 * processed is passed through unchanged. lifecycle_mutex_ covers a whole start, stop or reconnect
 * and is taken before the socket, process and endpoint mutexes, never while holding one.
 */
#include "VstServiceConnection.h"

#include "BootIni.h"
#include "VstLog.h"
#include "VstSocket.h"
#include "VstWire.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::vstproxy {
namespace {

using namespace std::chrono_literals;
using qm::platform::Process;
using qm::platform::SpawnOptions;

constexpr const char* kBootIni = "./vst_boot_para.ini";
constexpr int kConnectRetries = 10;
constexpr auto kConnectPause = 500ms;
constexpr auto kServiceSettle = 300ms;
constexpr auto kProcessEndWait = 1000ms;
constexpr auto kReapWait = 5000ms;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool Overlaps(const void* a, const void* b, std::size_t n) {
  const auto x = reinterpret_cast<std::uintptr_t>(a), y = reinterpret_cast<std::uintptr_t>(b);
  return x < y + n && y < x + n;
}

// A float as an int the way a truncating conversion of the x86 family does
// it: toward zero, and INT32_MIN for what does not fit (and NaN).
std::int32_t TruncateToInt(float v) {
  // Floats are 256 apart just beyond 2^31, so -2147483904 is the first one below INT32_MIN and
  // INT32_MIN itself still converts. The negated test also catches NaN, for which both comparisons
  // are false. 2.9 gives 2 and -2.9 gives -2.
  if (!(v > -2147483904.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::uint16_t PortFromEnvironment(const char* variable, std::uint16_t stored) {
  const char* text = std::getenv(variable);
  if (!text || !*text) return stored;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Falls back to the stored port for text without leading digits, for 0 and for values above
  // 65535. Digits are read up to the first other character, so "9000x" gives 9000.
  if (end == text || value < 1 || value > 65535) return stored;
  return static_cast<std::uint16_t>(value);
}

std::string ServicePath() {
  Dl_info info{};
  // Looks up the file this function was loaded from, so the service is found relative to the
  // library and not to the working directory. A library at /a/b/lib.so gives /a/b/x86/OrveVstSvc.
  if (::dladdr(reinterpret_cast<void*>(&ServicePath), &info) && info.dli_fname) {
    std::string file = info.dli_fname;
    if (!file.empty() && file.front() != '/') {
      char* full = ::realpath(file.c_str(), nullptr);
      // An unresolved path becomes empty, holds no slash and so ends at the relative fallback
      // below.
      file = full ? full : "";
      std::free(full);
    }
    const auto slash = file.rfind('/');
    if (slash != std::string::npos) return file.substr(0, slash) + "/x86/OrveVstSvc";
  }
  return "./x86/OrveVstSvc";
}

VstServiceConnection* VstServiceConnection::Instance() {
  try {
    // Built on first use. If the constructor throws, for instance because the thread cannot start,
    // the caller gets null and the next call tries again.
    static VstServiceConnection connection;
    return &connection;
  } catch (...) {
    return nullptr;
  }
}

VstServiceConnection::VstServiceConnection() {
  restart_thread_ = std::thread(&VstServiceConnection::RestartThreadMain, this);
}

VstServiceConnection::~VstServiceConnection() { Shutdown(); }

void VstServiceConnection::SetEndpoint(std::uint32_t which, const std::string& ip, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(endpoint_mutex_);
  Endpoint& e = which == 0 ? ctrl_ : data_;
  e.ip = ip;
  e.port = port;
}

// --- Restarts ---

void VstServiceConnection::RequestRestart() {
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    // A flag, not a count: requests made before the thread wakes merge into one restart.
    request_ = true;
  }
  request_cv_.notify_one();
}

std::int32_t VstServiceConnection::StartAndWait() {
  std::uint64_t target;
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (shutting_down_) return -1;
    request_ = true;
    // With taken_ at 3 and the third restart still running, the target is 4: its result may rest
    // on older settings, so the caller waits for the one after. Callers that arrive before the
    // thread takes the request share it.
    target = taken_ + 1;  // the next restart the thread begins
  }
  request_cv_.notify_one();
  std::unique_lock<std::mutex> lock(done_mutex_);
  // generation_ counts finished restarts and taken_ begun ones. Shutdown ends the wait as well,
  // since no further restart may come.
  done_cv_.wait(lock, [&] { return generation_ >= target || state_.load() == VstConnectionState::ShutDown; });
  return last_result_;
}

void VstServiceConnection::RestartThreadMain() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(request_mutex_);
      request_cv_.wait(lock, [&] { return request_ || shutting_down_; });
      if (shutting_down_) return;
      request_ = false;
      // Raised in the same locked step that clears the request, so StartAndWait never aims at a
      // restart that has already begun.
      ++taken_;
    }
    std::int32_t result = -1;
    {
      std::lock_guard<std::mutex> life(lifecycle_mutex_);
      // A shutdown may have come between taking the request and getting this lock; nothing may be
      // launched after it.
      if (state_.load() != VstConnectionState::ShutDown) {
        Teardown();
        result = Start();
        // Stored before start_failed_, so the audio path measures its retry delay from this
        // failure and not from an earlier one. Teardown clears start_failed_, which is why it is
        // set only after Start has returned.
        completion_tick_.store(NowMs());
        if (result != 0) {
          start_failed_.store(true);
          VstPrint("VST restart failed (%d); will retry from the audio path\n", result);
        }
      }
    }
    {
      std::lock_guard<std::mutex> lock(done_mutex_);
      last_result_ = result;
      ++generation_;
    }
    done_cv_.notify_all();
  }
}

bool VstServiceConnection::Pause(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(pause_mutex_);
  // True when the full time passed, false as soon as Aborted() holds.
  return !pause_cv_.wait_for(lock, d, [&] { return Aborted(); });
}

void VstServiceConnection::SetAbort(bool abort) {
  {
    // The flag changes under the mutex the waiter tests it under; otherwise the notification could
    // fall between its test and its sleep and be lost.
    std::lock_guard<std::mutex> lock(pause_mutex_);
    abort_.store(abort);
  }
  pause_cv_.notify_all();
}

void VstServiceConnection::Stop() {
  // Must come before the lock: a running start holds lifecycle_mutex_ and would otherwise go
  // through all its retries first.
  SetAbort(true);  // a running start gives up at its next pause or attempt
  {
    std::lock_guard<std::mutex> life(lifecycle_mutex_);
    Teardown();
  }
  // Lifted only after the teardown, so that later starts can connect again. Teardown has cleared
  // start_failed_, so the audio path does not bring a stopped service back by itself.
  SetAbort(false);
}

// Runs once; later calls return at the flag. The order matters: wake the thread and its pauses,
// tear down under lifecycle_mutex_, announce ShutDown, then join with no lock held, because the
// thread may still need them to finish its pass.
void VstServiceConnection::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(request_mutex_);
    if (shutting_down_) return;
    shutting_down_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(pause_mutex_);
    closing_.store(true);
  }
  pause_cv_.notify_all();
  request_cv_.notify_all();
  {
    std::lock_guard<std::mutex> life(lifecycle_mutex_);
    start_failed_.store(false);
    state_.store(VstConnectionState::TearingDown);
    CloseCtrl();
    CloseData();
    std::shared_ptr<Process> process;
    {
      std::lock_guard<std::mutex> lock(process_mutex_);
      process = std::move(process_);
    }
    job_.End();
    if (process) process->Wait(kReapWait);
    state_.store(VstConnectionState::ShutDown);
  }
  {
    // Taken and released with nothing inside: a StartAndWait caller has then either seen ShutDown
    // or is already waiting and gets the notification.
    std::lock_guard<std::mutex> lock(done_mutex_);
  }
  done_cv_.notify_all();
  if (restart_thread_.joinable()) restart_thread_.join();
}

// The caller holds lifecycle_mutex_. Sockets go first, so that no exchange is left using them when
// the service ends.
void VstServiceConnection::Teardown() {
  start_failed_.store(false);
  state_.store(VstConnectionState::TearingDown);
  CloseCtrl();
  CloseData();
  std::shared_ptr<Process> process;
  {
    std::lock_guard<std::mutex> lock(process_mutex_);
    // Moved out so that process_mutex_ is not held during the wait of up to five seconds. An audio
    // call may still hold its own reference.
    process = std::move(process_);
  }
  if (process) {
    // The service's group and whatever it started; reaped here, or by the
    // spawner when it does not end in time.
    job_.End();
    process->Wait(kReapWait);
  }
  state_.store(VstConnectionState::Idle);
}

void VstServiceConnection::CloseCtrl() {
  // The flag turns new exchanges away. The socket is then shut down without the mutex, because a
  // blocked exchange holds it; once that exchange has failed and let go, the descriptor can be
  // closed with nobody using its number.
  ctrl_up_.store(false);
  const int fd = ctrl_fd_.load();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);  // ends an exchange blocked on it
  std::lock_guard<std::mutex> lock(control_mutex_);
  ::close(fd);
  ctrl_fd_.store(-1);
}

void VstServiceConnection::CloseData() {
  data_up_.store(false);
  const int fd = data_fd_.load();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  // Waits for an audio block in flight to leave the socket before its descriptor is closed.
  std::lock_guard<std::mutex> lock(data_mutex_);
  ::close(fd);
  data_fd_.store(-1);
}

// --- Start ---

std::int32_t VstServiceConnection::Start() {
  // The caller holds lifecycle_mutex_ and has torn down the previous run. Results: 0 connected and
  // synchronised, -1 no path, -2 not launched, -3 not connected, -4 not synchronised.
  Endpoint ctrl, data;
  {
    std::lock_guard<std::mutex> lock(endpoint_mutex_);
    // The environment wins over setServer at each start, and the result is stored, so a later
    // reconnect uses the same port.
    ctrl_.port = PortFromEnvironment(kCtrlPortVariable, ctrl_.port);
    data_.port = PortFromEnvironment(kDataPortVariable, data_.port);
    ctrl = ctrl_;
    data = data_;
  }
  const std::int32_t launched = LaunchService(ServicePath(), ctrl, data);
  if (launched != 0) return launched;
  VstPrint("VST Waiting for server to start...\n");
  Pause(kServiceSettle);
  state_.store(VstConnectionState::Connecting);
  const std::int32_t connected = Connect(kConnectRetries, kConnectPause, true, ctrl, data);
  state_.store(VstConnectionState::Launching);
  if (connected != 0 || !ctrl_up_.load() || !data_up_.load()) {
    VstPrint("VST Connect timeout! ctrl_connected=%d, data_connected=%d\n", ctrl_up_.load() ? 1 : 0,
             data_up_.load() ? 1 : 0);
    // The process and a connection that did open are left for the next Teardown. The state stays
    // Launching, so audio calls answer -2 until a retry.
    return -3;
  }
  // Must precede the synchronisation, because SendLocked refuses to send in other states.
  state_.store(VstConnectionState::Connected);
  VstPrint("VST Connected successfully to %s:%d (ctrl) and %s:%d (data)\n", ctrl.ip.c_str(), ctrl.port,
           data.ip.c_str(), data.port);
  if (SyncToService() == 0) return 0;
  VstPrint("VST Sync param to remote failed\n");
  Teardown();
  return -4;
}

std::int32_t VstServiceConnection::LaunchService(const std::string& path, const Endpoint& ctrl,
                                                 const Endpoint& data) {
  if (path.empty()) return -1;
  state_.store(VstConnectionState::Launching);
  // Written before the launch, so the endpoints are in the file when the service starts.
  WriteBootIni(ctrl, data);
  const std::string command = "\"" + path + "\" " + std::to_string(ctrl.port) + " " + std::to_string(data.port);
  VstPrint("#######exe_path_buffer: %s\n", command.c_str());
  SpawnOptions options;
  // The arguments go as separate strings, so a path with spaces needs no quotes; the quoted
  // command above is only for the log.
  options.argv = {path, std::to_string(ctrl.port), std::to_string(data.port)};
  options.in = SpawnOptions::Stream::Null;
  auto process = std::make_shared<Process>();
  if (!job_.Start(*process, options)) return -2;
  std::lock_guard<std::mutex> lock(process_mutex_);
  process_ = std::move(process);
  return 0;
}

void VstServiceConnection::WriteBootIni(const Endpoint& ctrl, const Endpoint& data) {
  WriteIniKeys(kBootIni, "ser",
               {{"ctrl_ip", ctrl.ip},
                {"ctrl_port", std::to_string(ctrl.port)},
                {"data_ip", data.ip},
                {"data_port", std::to_string(data.port)}});
}

bool VstServiceConnection::ConnectCtrl(const Endpoint& ctrl) {
  if (!ctrl.ip.empty() && ctrl.port != 0) {
    // Closes the descriptor a failed exchange left behind, under the mutex so that no exchange is
    // using it.
    std::lock_guard<std::mutex> lock(control_mutex_);
    if (ctrl_fd_.load() >= 0) ::close(ctrl_fd_.load());
    ctrl_fd_.store(-1);
  }
  int slot = -1;
  // Connects into a local slot without the mutex, so control calls are not held up for the length
  // of the connection attempt.
  if (VstConnectSocket(slot, ctrl.ip, ctrl.port, kControlTimeout) != 0) return false;
  std::lock_guard<std::mutex> lock(control_mutex_);
  ctrl_fd_.store(slot);
  return true;
}

bool VstServiceConnection::ConnectData(const Endpoint& data) {
  if (!data.ip.empty() && data.port != 0) {
    std::lock_guard<std::mutex> lock(data_mutex_);
    if (data_fd_.load() >= 0) ::close(data_fd_.load());
    data_fd_.store(-1);
  }
  int slot = -1;
  if (VstConnectSocket(slot, data.ip, data.port, kDataTimeout) != 0) return false;
  std::lock_guard<std::mutex> lock(data_mutex_);
  data_fd_.store(slot);
  return true;
}

std::int32_t VstServiceConnection::Connect(int retries, std::chrono::milliseconds pause, bool first,
                                           const Endpoint& ctrl, const Endpoint& data) {
  const char* word = first ? "connect" : "reconnect";
  // One connection: its attempts, then its state from the descriptor.
  const auto open = [&](const char* name, const char* title, bool (VstServiceConnection::*attempt)(const Endpoint&),
                        const Endpoint& at, std::atomic<bool>& up, const std::atomic<int>& fd) {
    // A connection that is still up is kept, so a reconnect opens just the one that broke.
    if (up.load()) return;
    VstPrint("VST Attempting to %s %s %s:%d...\n", word, name, at.ip.c_str(), at.port);
    int n = retries;
    bool ok = (this->*attempt)(at);
    // The first attempt comes on top of the retries, and the last retry follows without a pause.
    // Ten retries make up to 11 attempts and 9 pauses, 4.5 seconds of waiting at 500 ms; one retry
    // makes two attempts back to back.
    while (!ok && n > 0 && !Aborted()) {
      VstPrint("VST Connect %s %s:%d fail, retry...%d\n", name, at.ip.c_str(), at.port, n);
      --n;
      if (n > 0 && !Pause(pause)) break;
      ok = (this->*attempt)(at);
    }
    up.store(fd.load() >= 0);
    if (up.load()) {
      VstPrint("VST %s %s successfully to %s:%d\n", title, word, at.ip.c_str(), at.port);
    } else {
      VstPrint("VST %s %s failed after all retries\n", title, word);
    }
  };
  open("ctrl", "Ctrl", &VstServiceConnection::ConnectCtrl, ctrl, ctrl_up_, ctrl_fd_);
  open("data", "Data", &VstServiceConnection::ConnectData, data, data_up_, data_fd_);
  const int c = ctrl_up_.load() ? 1 : 0, d = data_up_.load() ? 1 : 0;
  if (c && d) {
    VstPrint(first ? "VST Both connections established successfully\n"
                   : "VST Both connections reestablished successfully\n");
    return 0;
  }
  if (first) {
    VstPrint("VST Connection failed: ctrl=%d, data=%d\n", c, d);
  } else {
    VstPrint("VST Reconnection failed: ctrl=%d, data=%d\n", c, d);
  }
  return -1;
}

std::int32_t VstServiceConnection::SyncToService() {
  if (!ctrl_up_.load()) {
    VstPrint("VST Warning: ctrl not connected, cannot sync parameters\n");
    return -1;
  }
  VstPrint("VST Syncing parameters to remote...\n");
  // Held for the whole replay, so no control call can change the cache or slip a command in
  // between.
  std::lock_guard<std::mutex> lock(control_mutex_);
  for (const auto& [type, entry] : cache_) {
    const std::vector<std::uint8_t> effect = EncodeEffect(type, entry.name, entry.params);
    CtrlReply r = SendLocked(VST_PT_ADD, effect.data(), static_cast<std::uint32_t>(effect.size()));
    // A single effect that fails is only logged. The soft reboot at the end decides the result.
    if (r.value != 0) {
      VstPrint("VST Warning: failed to sync VST type %u, ret=%d\n", type, r.value);
    } else {
      VstPrint("VST Synced VST type %u to remote\n", type);
    }
    const std::vector<std::uint8_t> enable = EncodeEnable(type, entry.enabled);
    r = SendLocked(VST_PT_ENABLE, enable.data(), static_cast<std::uint32_t>(enable.size()));
    if (r.value != 0) VstPrint("VST Warning: failed to sync enable state for type %u, ret=%d\n", type, r.value);
  }
  VstPrint("VST Sending soft reboot command...\n");
  const CtrlReply r = SendLocked(VST_PT_SOFT_REBOOT, kSoftRebootPayload, sizeof kSoftRebootPayload);
  if (r.value != 0) {
    VstPrint("VST Warning: soft reboot failed, ret=%d\n", r.value);
    return r.value;
  }
  // A synchronisation whose last command never arrived did not happen.
  if (!r.delivered) return -1;
  VstPrint("VST Parameters synced successfully\n");
  return 0;
}

// --- Control exchanges ---

CtrlReply VstServiceConnection::SendLocked(std::uint32_t command, const void* payload, std::uint32_t length) {
  // The caller holds control_mutex_, which keeps each command and its reply together on the
  // socket. An undelivered command is reported through delivered, not through value alone.
  if (state_.load() != VstConnectionState::Connected || !ctrl_up_.load()) return {};
  const int fd = ctrl_fd_.load();
  if (fd < 0 || (length > 0 && !payload)) {
    ctrl_up_.store(false);
    return {};
  }
  std::uint8_t header[kCtrlHeaderBytes];
  EncodeCtrlHeader(header, command, length);
  std::uint8_t reply[kCtrlReplyBytes];
  if (!SendBuf(fd, header, sizeof header, length > 0) || (length > 0 && !SendBuf(fd, payload, length)) ||
      !RecvBuf(fd, reply, sizeof reply)) {
    // After a partial exchange the stream's position is unknown, and a late reply could be taken
    // for the next command's, so the connection is not used again.
    ctrl_up_.store(false);  // closed at the next teardown
    return {};
  }
  return {true, GetI32(reply)};
}

CtrlReply VstServiceConnection::SendCommand(std::uint32_t command, const void* payload, std::uint32_t length) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  return SendLocked(command, payload, length);
}

CtrlReply VstServiceConnection::AddVst(const EffectCacheEntry& entry) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  // Replaces an entry of the same type, parameters and enabled state included, whether or not the
  // send succeeds.
  cache_[entry.type] = entry;
  const std::vector<std::uint8_t> effect = EncodeEffect(entry.type, entry.name, entry.params);
  return SendLocked(VST_PT_ADD, effect.data(), static_cast<std::uint32_t>(effect.size()));
}

CtrlReply VstServiceConnection::RemoveVst(std::uint32_t type) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  cache_.erase(type);
  const std::vector<std::uint8_t> payload = EncodeType(type);
  return SendLocked(VST_PT_REMOVE, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

CtrlReply VstServiceConnection::EnableVst(std::uint32_t type, bool enabled) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (auto it = cache_.find(type); it != cache_.end()) it->second.enabled = enabled;
  const std::vector<std::uint8_t> payload = EncodeEnable(type, enabled);
  return SendLocked(VST_PT_ENABLE, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

CtrlReply VstServiceConnection::SetParam(std::uint32_t type, std::int32_t index, float value) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (auto it = cache_.find(type); it != cache_.end()) {
    for (VstParam& p : it->second.params) {
      if (p.index != index) continue;
      // The cache keeps the value in the parameter's own kind (2 float, 1 integer, 0 a byte of 0
      // or 1), while the service gets the float as given. For kind 1, 3.7 is cached as 3.
      if (p.kind == 2) {
        p.value.f = value;
      } else if (p.kind == 1) {
        p.value.i = TruncateToInt(value);
      } else if (p.kind == 0) {
        p.value.bytes[0] = (value != 0.0f || std::isnan(value)) ? 1 : 0;
      }
      break;
    }
  }
  const std::vector<std::uint8_t> payload = EncodeSetParam(type, index, value);
  return SendLocked(VST_PT_SET_PARAM, payload.data(), static_cast<std::uint32_t>(payload.size()));
}

bool VstServiceConnection::GetVstInfo(std::uint32_t type, VstInfo* out) {
  std::lock_guard<std::mutex> lock(control_mutex_);
  const auto it = cache_.find(type);
  if (it == cache_.end()) return false;
  const EffectCacheEntry& e = it->second;
  out->type = static_cast<std::int32_t>(e.type);
  std::memset(out->name, 0, sizeof out->name);
  // Copies at most one byte less than the field holds, so the zeroed last byte ends the name.
  std::memcpy(out->name, e.name.data(), std::min(e.name.size(), sizeof out->name - 1));
  out->count = static_cast<std::uint32_t>(e.params.size());
  for (std::size_t i = 0; i < e.params.size() && i < VstInfo::kMaxParams; ++i) out->params[i] = e.params[i];
  return true;
}

bool VstServiceConnection::GetVstParam(std::uint32_t type, std::int32_t index, float* out) {
  // Answers come from the cache alone, so they work while the service is down.
  std::lock_guard<std::mutex> lock(control_mutex_);
  const auto it = cache_.find(type);
  if (it == cache_.end()) return false;
  for (const VstParam& p : it->second.params) {
    if (p.index != index) continue;
    if (p.kind == 2) {
      *out = p.value.f;
    } else if (p.kind == 1) {
      *out = static_cast<float>(p.value.i);
    } else {
      *out = p.value.bytes[0] ? 1.0f : 0.0f;
    }
    break;
  }
  return true;
}

bool VstServiceConnection::IsAlive() {
  // Asks the service itself: an open socket is not enough, the ping must be answered with 0.
  if (state_.load() != VstConnectionState::Connected || !ctrl_up_.load()) return false;
  const CtrlReply r = SendCommand(VST_PT_PING, nullptr, 0);
  return r.delivered && r.value == 0;
}

// --- Audio ---

std::int32_t VstServiceConnection::ProcessAudio(std::size_t samples, const float* in, float* out) {
  const std::size_t bytes = samples * sizeof(float);
  std::int32_t result;
  try {
    result = ProcessAudioOnce(samples, in, out);
  } catch (...) {
    result = -3;
  }
  // Failed blocks carry the input on, so the sound continues without the effects. memmove, because
  // in and out may be the same buffer.
  if (result != 0) std::memmove(out, in, bytes);
  return result;
}

std::int32_t VstServiceConnection::ProcessAudioOnce(std::size_t samples, const float* in, float* out) {
  const std::size_t bytes = samples * sizeof(float);
  if (state_.load() != VstConnectionState::Connected) {
    // Retries a failed start only after the delay. Clearing the flag first makes the blocks that
    // follow ask no second time for the same failure.
    if (start_failed_.load() && NowMs() - completion_tick_.load() > kRetryAfterFailure.count()) {
      start_failed_.store(false);
      RequestRestart();
    }
    return -2;
  }
  if (!data_up_.load()) {
    std::shared_ptr<Process> process;
    {
      std::lock_guard<std::mutex> lock(process_mutex_);
      // A copy of the pointer keeps the process object alive while a teardown drops its own.
      process = process_;
    }
    // A lost data connection often means the service is ending, so it gets up to a second to do
    // so. If it ended, only a full restart helps.
    if (!process || process->WaitForExit(kProcessEndWait)) {
      RequestRestart();
      return -1;
    }
    // The service runs: one reconnect, unless a restart or stop is under way.
    std::unique_lock<std::mutex> life(lifecycle_mutex_, std::try_to_lock);
    // The audio caller never waits for a restart or stop. The state is checked again because one
    // may have finished since the first test.
    if (!life.owns_lock() || state_.load() != VstConnectionState::Connected) return -1;
    Endpoint ctrl, data;
    {
      std::lock_guard<std::mutex> lock(endpoint_mutex_);
      ctrl = ctrl_;
      data = data_;
    }
    state_.store(VstConnectionState::Connecting);
    const std::int32_t rc = Connect(1, 0ms, false, ctrl, data);
    // Set back even after a failure, which is safe from overwriting a teardown's state because
    // lifecycle_mutex_ is held. This block still returns -1; after a successful reconnect the next
    // one goes to the service.
    state_.store(VstConnectionState::Connected);
    if (rc != 0) RequestRestart();
    return -1;
  }
  std::lock_guard<std::mutex> lock(data_mutex_);
  const int fd = data_fd_.load();
  // Checked again under the mutex, since a teardown may have closed the socket in the meantime.
  if (!data_up_.load() || fd < 0) return -1;
  std::uint8_t count[4];
  // Least significant byte first: 480 samples are 1920 bytes, 0x780, sent as 80 07 00 00.
  for (int i = 0; i < 4; ++i) count[i] = static_cast<std::uint8_t>(bytes >> (8 * i));
  void* target = out;
  // With shared buffers the reply goes to scratch_ first. A reply that broke off halfway would
  // otherwise have overwritten the input that ProcessAudio falls back to.
  if (Overlaps(in, out, bytes)) {
    scratch_.resize(bytes);
    target = scratch_.data();
  }
  if (!SendBuf(fd, count, sizeof count, true) || !SendBuf(fd, in, bytes) || !RecvBuf(fd, target, bytes)) {
    data_up_.store(false);
    return -1;
  }
  if (target != out) std::memcpy(out, target, bytes);
  return 0;
}

}  // namespace qm::vstproxy
