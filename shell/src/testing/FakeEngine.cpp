/*
 * Provides loopback servers that play the engine's side of a connection. FakeEngineService accepts
 * any gRPC method through one generic handler: a Reactor per call reads the request, takes the
 * next scripted reply, records the call and answers at once or from a delay thread. SilentListener
 * only listens, and DelayedForwarder relays bytes between sockets with one accept thread and one
 * pump thread per connection. Both threaded helpers stop by waking their threads first and joining
 * them afterwards.
 */
#include "shell/testing/FakeEngine.h"

#include <arpa/inet.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace qm::shell::testing {
namespace {

// Port 0 lets the system choose, and getsockname then reads back the real number. On failure the
// result is -1 and *bound_port is left untouched.
int ListenLoopback(int port, int* bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The socket is closed before returning, so another process may take the port before the caller
// binds it. Returns 0 if listening failed.
int FreeLoopbackPort() {
  int port = 0;
  const int fd = ListenLoopback(0, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

std::string FakeEngineProgram() { return QM_SHELL_FAKE_ENGINE; }

// --- FakeEngineService ---

class FakeEngineService::Impl final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override;

  // Waits `delay` unless the service stops first.
  void Delay(std::chrono::milliseconds delay) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers a stop that came before the wait began, and the mutex is released while
    // waiting, so delayed replies do not block other calls.
    changed.wait_for(lock, delay, [&] { return stopping; });
  }

  // Scripted replies are used up in order, separately for each method. The fallback is copied
  // rather than moved, so it can serve any number of calls.
  FakeReply Next(const std::string& method) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = scripts.find(method);
    if (it == scripts.end() || it->second.empty()) return fallback;
    FakeReply reply = std::move(it->second.front());
    it->second.pop_front();
    return reply;
  }

  mutable std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, std::deque<FakeReply>> scripts;
  FakeReply fallback;
  std::vector<FakeCall> calls;
  std::set<std::string> peers;
  bool stopping = false;
  std::vector<std::thread> delayed;
  std::unique_ptr<grpc::Server> server;
  int port = 0;
};

namespace {

// Handles one call and owns itself: gRPC calls OnDone last, after a Finish, and the object is
// deleted there. The request and response buffers are members because gRPC uses them after the
// method that started the operation has returned.
class Reactor final : public grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeEngineService::Impl* service, grpc::GenericCallbackServerContext* context)
      : service_(service), context_(context) {
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      return;
    }
    FakeCall call;
    const std::string& path = context_->method();
    const auto slash = path.rfind('/');
    // "/pkg.Service/SetVoice2" becomes "SetVoice2", which is the key that Script() expects.
    call.method = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<grpc::Slice> slices;
    if (request_.Dump(&slices).ok()) {
      // A message may arrive split over several slices, so they are joined in order.
      for (const auto& s : slices) call.request.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    for (const auto& [key, value] : context_->client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    call.peer = context_->peer();
    // Must come before the lock below, since Next takes the same non-recursive mutex.
    reply_ = service_->Next(call.method);
    {
      std::lock_guard<std::mutex> lock(service_->mutex);
      service_->peers.insert(call.peer);
      service_->calls.push_back(std::move(call));
      // stopping is checked under the mutex that Shutdown sets it under, so no thread is added
      // once Shutdown has taken the list. A call arriving later is answered without its delay.
      if (reply_.delay.count() > 0 && !service_->stopping) {
        // Capturing this is sound because the reactor lives until Answer finishes the call.
        // Nothing may touch the reactor after Answer, as OnDone can delete it.
        service_->delayed.emplace_back([this] {
          service_->Delay(reply_.delay);
          Answer();
        });
        return;
      }
    }
    Answer();
  }

  void OnDone() override { delete this; }

 private:
  void Answer() {
    if (reply_.status != grpc::StatusCode::OK) {
      Finish(grpc::Status(reply_.status, reply_.message));
      return;
    }
    grpc::Slice slice(reply_.payload);
    response_ = grpc::ByteBuffer(&slice, 1);
    StartWriteAndFinish(&response_, grpc::WriteOptions(), grpc::Status::OK);
  }

  FakeEngineService::Impl* service_;
  grpc::GenericCallbackServerContext* context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;
  FakeReply reply_;
};

}  // namespace

grpc::ServerGenericBidiReactor* FakeEngineService::Impl::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return new Reactor(this, context);
}

FakeEngineService::FakeEngineService(int port) : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // With port reuse on, a second server could bind the same port; turning it off makes that bind
  // fail instead.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterCallbackGenericService(impl_.get());
  impl_->server = builder.BuildAndStart();
}

FakeEngineService::~FakeEngineService() { Shutdown(); }

// BuildAndStart returns null on failure, and Shutdown resets the server, so both cases read as not
// running.
bool FakeEngineService::Running() const { return impl_->server && impl_->port > 0; }
int FakeEngineService::Port() const { return impl_->port; }

void FakeEngineService::Script(const std::string& method, FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->scripts[method].push_back(std::move(reply));
}

void FakeEngineService::SetDefault(FakeReply reply) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fallback = std::move(reply);
}

std::vector<FakeCall> FakeEngineService::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->calls;
}

std::size_t FakeEngineService::Connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  // Peers include the client port, so three calls over one connection count once.
  return impl_->peers.size();
}

void FakeEngineService::Shutdown() {
  std::vector<std::thread> delayed;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    // Moved out so the joins run without the mutex, which the delay threads need in order to wake.
    // A repeated call, such as the destructor's, finds an empty list and no server.
    delayed.swap(impl_->delayed);
  }
  impl_->changed.notify_all();
  for (auto& t : delayed) t.join();
  if (impl_->server) {
    // Calls still open after one second are cancelled, which bounds the Wait below.
    impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
    impl_->server->Wait();
    impl_->server.reset();
  }
}

// --- SilentListener ---

SilentListener::SilentListener() { fd_ = ListenLoopback(0, &port_); }
SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

// --- DelayedForwarder ---

class DelayedForwarder::Impl {
 public:
  Impl(int target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
    listen_ = ListenLoopback(0, &port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    accept_ = std::thread([this] { AcceptLoop(); });
  }

  ~Impl() {
    // Nothing reads this value back, so the descriptor stays readable and one write wakes the
    // accept thread and every pump.
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // The accept thread is the one that appends to pumps_, so it has to end before the list is
    // walked.
    accept_.join();
    for (auto& t : pumps_) t.join();
    ::close(listen_);
    ::close(wake_);
  }

  int port = 0;
  std::atomic<std::size_t> accepted{0};

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Counted before the delay, so a connection shows up in Accepted() even if it never reaches
      // the target.
      ++accepted;
      pumps_.emplace_back([this, client] { Pump(client); });
    }
  }

  // Sleeps through the delay (polling the wake descriptor), connects to the
  // target and copies both ways until either side closes.
  void Pump(int client) {
    pollfd wait[1] = {{wake_, POLLIN, 0}};
    // Zero means the full delay passed without a wake-up. Any other result drops the client
    // without contacting the target.
    if (::poll(wait, 1, static_cast<int>(delay_.count())) != 0) {
      ::close(client);
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(target_));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    char buffer[16384];
    for (bool open = true; open;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!fds[i].revents) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        // 1 - i picks the opposite socket: data read from the client (0) goes to the server (1)
        // and the reverse. End of stream, an error or a short send closes both directions, and
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
        if (n <= 0 || ::send(fds[1 - i].fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) open = false;
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  std::chrono::milliseconds delay_;
  int listen_ = -1;
  int wake_ = -1;
  std::thread accept_;
  std::vector<std::thread> pumps_;
};

DelayedForwarder::DelayedForwarder(int target_port, std::chrono::milliseconds delay)
    : impl_(std::make_unique<Impl>(target_port, delay)) {}
DelayedForwarder::~DelayedForwarder() = default;
int DelayedForwarder::Port() const { return impl_->port; }
std::size_t DelayedForwarder::Accepted() const { return impl_->accepted.load(); }

}  // namespace qm::shell::testing
