/*
 * Carries control requests and audio from local TCP clients to the effect chain and sends the
 * results back. Init has to open both listeners before Run starts the event thread, whose loop
 * polls the sockets in the table and passes a ready one to Accept, OnDataClient or OnCtrlClient by
 * its role. Both client handlers gather a request through ReadRequest, which keeps its progress in
 * the socket's entry, and act once it is complete. One audio buffer and one reply buffer serve all
 * the sockets, which works because requests are handled one after another on that thread.
 */
#include "VstTcpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "FmodVstService.h"
#include "VstServiceLog.h"
#include "platform/Text.h"

using namespace qm::vstwire;

namespace {

// Bounds one wait in poll, and so both how late an idle event thread notices Stop and how late it
// notices a stalled request.
constexpr int kPollMs = 100;
constexpr int kBacklog = 1;

// ProcessAudioData advances by kAudioBlockBytes while the chain takes blocks of kBlock samples; if
// the two differed, blocks would overlap or leave gaps.
static_assert(kAudioBlockBytes == PcmBlockQueue::kBlock * sizeof(float));

std::string ProcAddress(const sockaddr_in& a) {
  char text[16];
  // The kernel prints the address as stored (network order) and the port in
  // host order.
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

// Returns the listening socket, which the caller then owns, or -1 with nothing left open. The port
// is read back with getsockname because a request for port 0 is resolved only by bind; `bound` is
// written on success alone.
int Listen(std::uint16_t port, std::uint16_t* bound) {
  // Non-blocking: a connection that goes before its accept leaves nothing to wait for.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A restarted service binds at once, past the old connections' TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, kBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

bool ConvertVstInfoToVCVST(const VstInfo& info, VCVST& out) {
  // The output is reset before anything can fail, so an entry used before keeps no old parameters,
  // file or presets, even when false is returned.
  out.params.clear();
  out.type = static_cast<std::uint32_t>(info.type);
  std::memset(out.file, 0, sizeof out.file);
  std::memset(out.presets, 0, sizeof out.presets);
  // The length is bounded by the field, so a name that fills it without a terminating zero is
  // still read within its limits.
  const std::size_t n = strnlen(info.name, sizeof info.name);
  if (n > 0) {
    // Our converter replaces what is not UTF-8 and never fails, so the
    // second try from a code page has nothing to add: only the length counts.
    const std::u16string wide = qm::platform::WideFromUtf8(std::string_view(info.name, n));
    // A non-empty name that converts to nothing is refused too, since an empty file field would
    // mean an entry without a file. With 260 units the longest name accepted is 258: 258 + 1 is
    // still below 260.
    if (wide.empty() || wide.size() + 1 >= VCVST::kTextUnits) return false;
    qm::platform::CopyToFixed(out.file, wide);
  }
  // The count comes from the description itself, so it is capped before it drives the index into
  // params.
  const std::uint32_t count = std::min(info.count, kMaxEffectParams);
  for (std::uint32_t i = 0; i < count; ++i) {
    const VstParam& p = info.params[i];
    VoiceParamValue v;
    switch (p.kind) {
      case 0: v.SetBool(p.value.bytes[0] != 0); break;
      case 1: v.SetInt(p.value.i); break;
      case 2: v.SetFloat(p.value.f); break;
      default: continue;
    }
    v.kind = static_cast<std::uint32_t>(p.kind);
    v.within = kVoiceWithinInner;
    // A negative index wraps to a large key, -1 to 4294967295; the cast back in VST_PT_GET_INFO
    // restores it.
    v.key = static_cast<std::uint32_t>(p.index);
    out.params[v.key] = v;
  }
  return true;
}

std::optional<uid_t> FindPeerUid(std::string_view procNetTcp, const sockaddr_in& local, const sockaddr_in& peer) {
  // The ends are swapped on purpose. Each end of a loopback connection has its own line in the
  // table, and the wanted one belongs to the client's socket, whose local address is our peer and
  // whose remote address is our local end. Unswapped, the match would be the service's own socket
  // and its own uid.
  const std::string want_local = ProcAddress(peer), want_remote = ProcAddress(local);
  std::istringstream in{std::string(procNetTcp)};
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, l, r, st, queues, timer, retransmits, uid;
    // The uid is the eighth token: the queue pair and the timer pair are each joined by a colon
    // and so count as one token. A line with fewer tokens is passed over.
    if (!(fields >> sl >> l >> r >> st >> queues >> timer >> retransmits >> uid)) continue;
    if (l != want_local || r != want_remote) continue;
    char* end = nullptr;
    const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
    // The whole token must be a number; otherwise the search goes on with the next line.
    if (end == uid.c_str() || *end) continue;
    return static_cast<uid_t>(value);
  }
  return std::nullopt;
}

std::optional<uid_t> PeerUidFromProc(const sockaddr_in& local, const sockaddr_in& peer) {
  std::ifstream file("/proc/net/tcp");
  // An unreadable table gives no uid, which PeerAllowed treats as a refusal.
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return FindPeerUid(text.str(), local, peer);
}

VstTcpServer::VstTcpServer(FmodVstService* chain) : VstTcpServer(chain, Options{}) {}

VstTcpServer::VstTcpServer(FmodVstService* chain, Options options) : chain_(chain), options_(std::move(options)) {
  audio_out_.reserve(1024 / sizeof(float));
  reply_.reserve(kMaxQueryReplyBytes);
}

VstTcpServer::~VstTcpServer() {
  // The event thread has to be joined before the sockets are closed, as it polls and uses them
  // without holding the lock.
  Stop();
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (auto& [fd, entry] : sockets_) ::close(fd);
  sockets_.clear();
}

bool VstTcpServer::Init(std::uint16_t ctrlPort, std::uint16_t dataPort) {
  VST_LOG_INFO("VstTcpServer::Init", " starting, ctrl=%s:%u, data=%s:%u", kAddress, unsigned(ctrlPort), kAddress,
               unsigned(dataPort));
  // A repeated Init keeps the first pair of listeners and ignores the ports passed this time.
  if (initialised_) return true;
  const int ctrl = Listen(ctrlPort, &ctrl_port_);
  if (ctrl < 0) return false;
  const int data = Listen(dataPort, &data_port_);
  if (data < 0) {
    ::close(ctrl);
    return false;
  }
  std::lock_guard<std::mutex> lock(table_mutex_);
  sockets_[ctrl].fd = ctrl;
  sockets_[ctrl].role = kCtrlListener;
  sockets_[data].fd = data;
  sockets_[data].role = kDataListener;
  initialised_ = true;
  return true;
}

int VstTcpServer::Run() {
  VST_LOG_INFO("VstTcpServer::Run", "starting");
  if (!initialised_) return -1;
  // The exchange tests and sets the flag in one step, so a second Run while the flag is set
  // returns 0 and starts no second thread.
  if (running_.exchange(true)) return 0;
  thread_ = std::thread(&VstTcpServer::onData, this);
  return 0;
}

void VstTcpServer::Stop() {
  VST_LOG_INFO("VstTcpServer::Stop", "starting");
  // The loop reads this flag at the start of a pass, so the join below waits for the current pass,
  // including any handler or send in it.
  running_.store(false);
  if (thread_.joinable()) {
    // A thread cannot join itself: std::thread::join would throw. The flag is already cleared, so
    // the loop still ends after this pass.
    if (thread_.get_id() == std::this_thread::get_id()) {
      VST_LOG_ERROR("VstTcpServer::Stop", "called from the event thread");
      return;
    }
    thread_.join();
  }
}

std::size_t VstTcpServer::SocketCount() {
  std::lock_guard<std::mutex> lock(table_mutex_);
  return sockets_.size();
}

void VstTcpServer::CloseSocket(int fd) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  // Erasing first means a handle is closed once, and only if the table still held it. The entry is
  // destroyed here, so a handler must not touch its SocketEntry reference after this call.
  if (sockets_.erase(fd)) ::close(fd);
}

// --- The event thread ---

void VstTcpServer::onData() {
  std::vector<pollfd> fds;
  while (running_.load()) {
    fds.clear();
    // Reading the table without the lock is sound here because, while the loop runs, changes to it
    // are made on this same thread; the lock keeps SocketCount out during a change.
    for (const auto& [fd, entry] : sockets_) fds.push_back({fd, POLLIN, 0});
    if (fds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
      continue;
    }
    const int ready = ::poll(fds.data(), fds.size(), kPollMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      VST_LOG_ERROR("VstTcpServer::onData", "poll failed, errno=%d; the event thread ends", errno);
      return;
    }
    int handled = 0;
    for (const pollfd& p : fds) {
      if (handled >= ready) break;
      // Hang-ups and errors count as well as data: the client handlers then find them through recv
      // and close the socket.
      if (!p.revents) continue;
      ++handled;
      // Handlers add and remove entries while this list is walked, so the entry is looked up at
      // the time of use instead of being kept from the snapshot.
      const auto it = sockets_.find(p.fd);
      if (it == sockets_.end()) continue;
      switch (it->second.role) {
        case kDataListener:
        case kCtrlListener: Accept(it->second); break;
        case kDataClient: OnDataClient(it->second); break;
        case kCtrlClient: OnCtrlClient(it->second); break;
      }
    }
    // Runs after a poll that timed out as well, so a client that has gone silent in mid-request is
    // still found.
    CloseStalled();
  }
}

void VstTcpServer::Accept(SocketEntry& listener) {
  // The accepted socket stays blocking, unlike its listener. Reads ask for MSG_DONTWAIT
  // themselves, while sends rely on blocking up to the time-out set below.
  const int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (!PeerAllowed(fd)) {
    ::close(fd);
    return;
  }
  // Without this, a short reply could be held back while earlier data waits for its
  // acknowledgement, which adds delay to every audio exchange.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. A
  // time-out of 0 would mean waiting without limit.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(options_.sendTimeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((options_.sendTimeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::lock_guard<std::mutex> lock(table_mutex_);
  // Inserting into a std::map moves no existing entries, so the `listener` reference stays valid
  // for the role test below.
  SocketEntry& e = sockets_[fd];
  e.fd = fd;
  e.role = listener.role == kCtrlListener ? kCtrlClient : kDataClient;
}

bool VstTcpServer::PeerAllowed(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t a = sizeof local, b = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) {
    return false;
  }
  const std::optional<uid_t> uid = options_.peerUid ? options_.peerUid(local, peer) : PeerUidFromProc(local, peer);
  // A missing uid is a refusal, not a pass: the lookup must succeed and name the service's
  // effective user.
  if (uid && *uid == ::geteuid()) return true;
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  VST_LOG_WARN("VstTcpServer::onData", "refused connection from %s:%u: peer uid %ld, service uid %u", ip,
               unsigned(ntohs(peer.sin_port)), uid ? long(*uid) : -1L, unsigned(::geteuid()));
  return false;
}

void VstTcpServer::CloseStalled() {
  const Clock::time_point now = Clock::now();
  std::vector<int> stalled;
  for (const auto& [fd, e] : sockets_) {
    // The clock runs from a request's first byte and later bytes do not renew it, so with 2000 ms
    // a client sending one byte a second is closed as well. A connected client with no request
    // begun is left alone however long it is idle.
    const bool begun = e.headerGot > 0 || e.inPayload;
    if ((e.role == kDataClient || e.role == kCtrlClient) && begun && now - e.begun > options_.stallTimeout) {
      stalled.push_back(fd);
    }
  }
  // Closing is a second step because CloseSocket erases from the map, which would invalidate the
  // iterator of the loop above.
  for (int fd : stalled) {
    VST_LOG_WARN("VstTcpServer::onData", "closing socket %d: its request stalled for more than %lld ms", fd,
                 static_cast<long long>(options_.stallTimeout.count()));
    CloseSocket(fd);
  }
}

// Reads what has arrived of the socket's request without waiting. The
// header's length is checked as soon as it is in (a refused one closes the
// socket before any payload is read).
VstTcpServer::ReadResult VstTcpServer::ReadRequest(SocketEntry& e) {
  const bool ctrl = e.role == kCtrlClient;
  const std::size_t headerBytes = ctrl ? kCtrlHeaderBytes : kAudioCountBytes;
  // One call can take the header and then the payload if both have arrived. A short read returns
  // Pending, and the next pass resumes at headerGot or payloadGot.
  for (;;) {
    std::uint8_t* at;
    std::size_t want;
    if (!e.inPayload) {
      at = e.header + e.headerGot;
      want = headerBytes - e.headerGot;
    } else {
      at = PayloadBytes(e) + e.payloadGot;
      want = e.payloadBytes - e.payloadGot;
    }
    // A control request may have no payload. Calling recv for 0 bytes would return 0 and be
    // mistaken for a closed connection, so it is skipped and the request counts as complete.
    if (want > 0) {
      const ssize_t r = ::recv(e.fd, at, want, MSG_DONTWAIT);
      if (r == 0) return ReadResult::Closed;
      // An interrupted call is also just Pending: the unread data makes the next poll report the
      // socket again.
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? ReadResult::Pending
                                                                                  : ReadResult::Closed;
      // Tested before headerGot is advanced, so it holds just for the first bytes of a request.
      if (e.headerGot == 0 && !e.inPayload) e.begun = Clock::now();
      if (!e.inPayload) {
        e.headerGot += std::size_t(r);
      } else {
        e.payloadGot += std::size_t(r);
      }
      if (std::size_t(r) < want) return ReadResult::Pending;
    }
    if (e.inPayload) return ReadResult::Complete;
    // The header is in.
    const std::uint32_t length = GetU32(ctrl ? e.header + 4 : e.header);
    if (ctrl && length > kMaxCtrlPayload) {
      VST_LOG_ERROR("VstTcpServer::OnCtrlClient", "payload length %u above %u, closing socket", length,
                    kMaxCtrlPayload);
      return ReadResult::Closed;
    }
    if (!ctrl && (length == 0 || length > kMaxAudioBytes)) return ReadResult::Closed;
    // Rounds up to whole floats, so 5 bytes get 2 floats and the last byte has room.
    const std::size_t floats = (std::size_t(length) + sizeof(float) - 1) / sizeof(float);
    // The buffer grows and never shrinks, so its size may exceed this request; payloadBytes holds
    // the length that counts.
    if (e.payload.size() < floats) e.payload.resize(floats);
    e.payloadBytes = length;
    e.payloadGot = 0;
    e.inPayload = true;
  }
}

void VstTcpServer::OnDataClient(SocketEntry& e) {
  const ReadResult r = ReadRequest(e);
  if (r == ReadResult::Closed) {
    CloseSocket(e.fd);
    return;
  }
  if (r == ReadResult::Pending) return;
  // The handle and length are copied out of the entry, and its state is reset before processing,
  // so the next read starts at a header and CloseStalled does not time a finished request. The
  // payload itself stays untouched until then.
  const int fd = e.fd;
  const std::size_t n = e.payloadBytes;
  e.headerGot = 0;
  e.inPayload = false;
  // Matching the payload buffer's size gives room for at least n bytes, because that buffer was
  // sized for this request or a larger one.
  if (audio_out_.size() < e.payload.size()) audio_out_.resize(e.payload.size());
  const int rc = ProcessAudioData(e.payload.data(), n, audio_out_.data());
  if (rc != 0) {
    VST_LOG_ERROR("VstTcpServer::onData", "onData: ProcessAudioData failed, ret=%d, in_len=%zu, closing socket", rc, n);
    CloseSocket(fd);
    return;
  }
  // The reply is the bare samples, as many bytes as came in, with no count before them.
  SendAll(fd, audio_out_.data(), n);
}

void VstTcpServer::OnCtrlClient(SocketEntry& e) {
  const ReadResult r = ReadRequest(e);
  if (r == ReadResult::Closed) {
    CloseSocket(e.fd);
    return;
  }
  if (r == ReadResult::Pending) return;
  e.headerGot = 0;
  e.inPayload = false;
  const std::uint32_t length = static_cast<std::uint32_t>(e.payloadBytes);
  // An empty request is passed as a null payload. A non-zero return means there is no chain, and
  // then nothing is sent.
  if (ProcessCommand(GetU32(e.header), length, length ? PayloadBytes(e) : nullptr, reply_) != 0) return;
  SendAll(e.fd, reply_.data(), reply_.size());
}

bool VstTcpServer::SendAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    // One send may take just part of the data, hence the loop; the time-out applies to each call,
    // not to the whole reply. MSG_NOSIGNAL turns a vanished client into an error return where
    // SIGPIPE would end the process.
    const ssize_t r = ::send(fd, p, size, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    size -= std::size_t(r);
  }
  return true;
}

// --- Audio ---

int VstTcpServer::ProcessAudioData(const float* in, std::size_t bytes, float* out) {
  if (!chain_ || !in || !out) {
    VST_LOG_ERROR("VstTcpServer::ProcessAudioData", "ProcessAudioData: invalid args realtime_=%p in_buf=%p out_buf=%p",
                  static_cast<void*>(chain_), static_cast<const void*>(in), static_cast<void*>(out));
    return -1;
  }
  if (bytes % kAudioBlockBytes != 0) {
    VST_LOG_ERROR("VstTcpServer::ProcessAudioData",
                  "ProcessAudioData: invalid payload size=%zu, expected multiple of %u bytes (960f32)", bytes,
                  kAudioBlockBytes);
    return -2;
  }
  constexpr std::size_t kFloats = kAudioBlockBytes / sizeof(float);
  // 7680 bytes are 1920 floats, so the blocks start at 0 and 960. A failed block is passed on
  // unprocessed, which keeps the reply at full length; memmove also allows `in` and `out` to be
  // the same buffer.
  for (std::size_t at = 0; at < bytes / sizeof(float); at += kFloats) {
    if (chain_->ProcessBlock(in + at, out + at) != 0) std::memmove(out + at, in + at, kAudioBlockBytes);
  }
  return 0;
}

// --- Commands ---

int VstTcpServer::ProcessCommand(std::uint32_t command, std::uint32_t length, const std::uint8_t* payload,
                                 std::vector<std::uint8_t>& reply) {
  const char* fn = "VstTcpServer::ProcessCommand";
  VST_LOG_INFO(fn, "starting, cmd_no=%u, cmd_len=%u", command, length);
  reply.clear();
  if (!chain_) return -1;
  const std::uint32_t len = payload ? length : 0;  // a missing payload is short of everything
  std::int32_t result = kReplyFailed;
  std::vector<std::uint8_t> answer;  // a query's, after the result
  // Decoded ahead of the switch for all commands. A short payload leaves 0 here, so each case that
  // uses the type checks the length itself first.
  const std::uint32_t type = len >= kTypeBytes ? GetU32(payload) : 0;
  auto low = [](EngineResultCode code) { return static_cast<int>(ResultLow(code)); };
  auto emptyVoice = [] { return eu_make<VoiceRecord>(); };

  switch (command) {
    case VST_PT_ADD: {
      VstInfo info;
      VCVST entry;
      if (!DecodeEffect(payload, len, info)) {
        VST_LOG_ERROR(fn, "DeserializeVstInfo failed");
        result = kReplyBadPayload;
      } else if (!ConvertVstInfoToVCVST(info, entry)) {
        VST_LOG_ERROR(fn, "ConvertVstInfoToVCVST failed, type: %u", static_cast<std::uint32_t>(info.type));
        result = kReplyBadName;
      } else if (const EngineResultCode code = chain_->AddDsp(entry); code != 0) {
        VST_LOG_ERROR(fn, "AddDsp failed, type: %u, error code: %d", entry.type, low(code));
        result = kReplyFailed;
      } else {
        // The qualified name selects Sound's EnableDsp over any of that name in FmodVstService. A
        // failure here is logged, but the reply stays kReplyOk because the unit has been added.
        if (const EngineResultCode e = chain_->VstService::Sound::EnableDsp(entry.type, true); e != 0) {
          VST_LOG_ERROR(fn, "EnableDsp failed, type: %u, error code: %d", entry.type, low(e));
        }
        result = kReplyOk;
      }
      break;
    }
    case VST_PT_REMOVE:
      if (len < kTypeBytes) {
        VST_LOG_ERROR(fn, "VST_PT_REMOVE command parameter invalid, cmd_len: %u", length);
        result = kReplyBadPayload;
      } else if (const EngineResultCode code = chain_->RemoveDsp(type); code != 0) {
        VST_LOG_ERROR(fn, "VST plugin removal failed, type: %u, error code: %d", type, low(code));
        result = kReplyFailed;
      } else {
        result = kReplyOk;
      }
      break;
    case VST_PT_ENABLE: {
      if (len < kEnableBytes) {
        VST_LOG_ERROR(fn, "VstTcpServer: VST_PT_ENABLE invalid cmd_len=%u", length);
        result = kReplyBadPayload;
        break;
      }
      // The flag is the byte after the four-byte type, and any non-zero value means enable.
      if (payload[4] != 0) {
        const EngineResultCode code = chain_->EnableDsp(type, true);
        if (code != 0) VST_LOG_ERROR(fn, "VstTcpServer: EnableDsp failed, type=%u, enabled=%d, code=%d", type, 1, low(code));
        result = code ? kReplyFailed : kReplyOk;
        break;
      }
      VCVST probe;
      // Disabling a type for which no info can be had counts as done, so a client may repeat the
      // command without getting an error.
      if (chain_->GetVstInfo(type, probe) != 0) {
        VST_LOG_INFO(fn, "VstTcpServer: EnableDsp skipped, type=%u not found (already disabled)", type);
        result = kReplyOk;
        break;
      }
      const EngineResultCode code = chain_->VstService::Sound::EnableDsp(type, false);
      if (code != 0) VST_LOG_ERROR(fn, "VstTcpServer: EnableDsp failed, type=%u, enabled=%d, code=%d", type, 0, low(code));
      result = code ? kReplyFailed : kReplyOk;
      break;
    }
    case VST_PT_SET_PARAM:
      if (len < kSetParamBytes) {
        result = kReplyBadPayload;
      } else {
        // The number is a slot among the captured defaults, which leave out data parameters: if a
        // unit's parameter 0 is data, slot 0 is its parameter 1. A negative number wraps to a very
        // large slot.
        const std::int32_t index = GetI32(payload + 4);
        result = chain_->AdjustParamValue(type, static_cast<std::uint32_t>(index), GetF32(payload + 8)) ? kReplyFailed
                                                                                                        : kReplyOk;
      }
      break;
    case VST_PT_MOVE_TO_HEAD:
      if (len < kTypeBytes) {
        result = kReplyBadPayload;
      } else {
        result = chain_->AdjustDspToHeadWithTapFix(type) ? kReplyFailed : kReplyOk;
      }
      break;
    case VST_PT_SET_VOICE: {
      eu_ptr<VoiceRecord> voice = emptyVoice();
      if (!voice) {
        result = kReplyBadPayload;
        break;
      }
      voice->Deserialize(payload, len);
      result = chain_->SetVoice(voice) ? kReplyFailed : kReplyOk;
      break;
    }
    case VST_PT_CLEAR_VOICE: {
      eu_ptr<VoiceRecord> voice = emptyVoice();
      // Clearing takes the same path as setting, with a freshly made record in place of a decoded
      // one.
      result = !voice ? kReplyBadPayload : chain_->SetVoice(voice) ? kReplyFailed : kReplyOk;
      break;
    }
    case VST_PT_GET_INFO: {
      VCVST entry;
      if (len < kTypeBytes) {
        result = kReplyBadPayload;
      } else if (chain_->GetVstInfo(type, entry) != 0) {
        result = kReplyFailed;
      } else {
        std::string name = qm::platform::WideToUtf8(qm::platform::FixedView(entry.file));
        // A name too long for the wire is sent as empty, not cut short, and the query still
        // succeeds.
        if (name.size() >= kMaxNameBytes) name.clear();
        std::vector<VstParam> params;
        for (const auto& [key, v] : entry.params) {
          // The map is walked in key order, so when there are more than kMaxEffectParams the
          // lowest keys are the ones sent.
          if (v.kind > kVoiceValueFloat || params.size() >= kMaxEffectParams) continue;
          VstParam p{};
          p.index = static_cast<std::int32_t>(key);
          p.kind = static_cast<std::int32_t>(v.kind);
          std::memcpy(p.value.bytes, v.value, 4);
          params.push_back(p);
        }
        AppendEffect(answer, entry.type, name, params.data(), params.size());
        result = kReplyOk;
      }
      break;
    }
    case VST_PT_GET_PARAM: {
      float value = 0;
      if (len < kGetParamBytes) {
        result = kReplyBadPayload;
      } else if (chain_->GetParamValue(type, GetI32(payload + 4), &value) != 0) {
        result = kReplyFailed;
      } else {
        PutF32(answer, value);
        result = kReplyOk;
      }
      break;
    }
    case VST_PT_PING: result = kReplyOk; break;
    case VST_PT_SOFT_REBOOT:
      // Puts in an empty voice and nothing more; the reply is kReplyOk whatever SetVoice returns.
      if (eu_ptr<VoiceRecord> voice = emptyVoice()) chain_->SetVoice(voice);
      result = kReplyOk;
      break;
    case VST_PT_CLEAR_BUFFERS:
      chain_->ClearBuffers();
      result = kReplyOk;
      break;
    // An unknown command still gets a reply. Its payload has already been read, so the connection
    // stays in step for the next request.
    default: result = kReplyFailed; break;
  }
  PutI32(reply, result);
  // A failure carries the result alone. An answer that would take the reply past
  // kMaxQueryReplyBytes is left out whole.
  if (result == kReplyOk && kCtrlReplyBytes + answer.size() <= kMaxQueryReplyBytes) {
    reply.insert(reply.end(), answer.begin(), answer.end());
  }
  return 0;
}
