/*
 * Decides at start-up whether this process is the first copy, and passes a later copy's start to
 * the first. ClaimInstance tries the mutex and, while another process holds it, sends the encoded
 * message over the Unix socket with HandOver, repeating both until one succeeds or the limit
 * passes. The first copy then calls Listen, whose thread accepts one peer at a time, checks its
 * user, reads and decodes the message, answers with one byte and only then runs the callback. The
 * mutex must be held before Listen, which deletes whatever socket file it finds. The sender's
 * half-close marks the end of a message, so there is no length field.
 */
#include "shell/run/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/NamedObjects.h"
#include "shell/base/Env.h"
#include "shell/base/Json.h"
#include "shell/base/JsonReader.h"
#include "shell/base/Threads.h"
#include "shell/logging/Log.h"

namespace qm::shell::run {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "quillmere_desk_lib::single_instance";
// How long one peer may take to send its message or to answer it.
constexpr int kPeerTimeoutMs = 2000;
constexpr char kAck = '1';

std::string ErrnoText(int error) { return std::strerror(error); }

// A path that fills sun_path is refused too, so the zeroed last byte stays as terminator: with
// Linux's 108-byte field the longest path taken has 107 bytes.
bool FillAddress(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

// Waits for `events` on `fd` up to `timeout_ms`.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  // A hang-up or error on the descriptor also counts as ready; the send, recv or accept that
  // follows then reports it.
  return r > 0;
}

// Send may take only part of the bytes, so the loop drops what went out and waits again, each wait
// with a fresh time-out. MSG_NOSIGNAL turns a vanished peer into an error return; otherwise
// SIGPIPE would by default end the process.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    if (!WaitFor(fd, POLLOUT, kPeerTimeoutMs)) return false;
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The peer's bytes until it shuts its side down; nothing when it sends more
// than the limit, takes longer than the peer time-out in all, or fails.
std::optional<std::string> ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  // One deadline covers the whole message, so a peer that trickles single bytes cannot extend its
  // time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !WaitFor(fd, POLLIN, static_cast<int>(left.count()))) return std::nullopt;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // Zero bytes means the peer shut down its sending half: the message is complete.
    if (n == 0) return out;
    // Checked before appending, so exactly 1048576 bytes still pass and one more is refused.
    if (out.size() + static_cast<std::size_t>(n) > kMaxInstanceMessage) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Allocated once and not deleted, so no static destructor touches the mutex while the process
// exits.
platform::NamedMutex& InstanceMutex() {
  static platform::NamedMutex* mutex = new platform::NamedMutex();
  return *mutex;
}

// Sends `message` to the holder's socket: true once the holder answered.
base::Status HandOver(const std::string& message) {
  sockaddr_un address;
  if (!FillAddress(InstanceSocketPath(), address)) return base::Fail("the instance socket's path is unusable");
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(ErrnoText(errno));
  base::Status result = base::Done{};
  // While the holder has not bound its socket yet, connect fails here and ClaimInstance tries
  // again. After the message only the sending half is shut: that ends the peer's ReadAll but
  // leaves the other direction open for the answer.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    result = base::Fail(ErrnoText(errno));
  } else if (!WriteAll(fd, message) || shutdown(fd, SHUT_WR) != 0) {
    result = base::Fail("the running copy did not take the message");
  } else {
    char ack = 0;
    // A holder that refuses the message closes without answering; recv then returns 0, which
    // counts as a failure like a time-out does.
    if (!WaitFor(fd, POLLIN, kPeerTimeoutMs) || recv(fd, &ack, 1, 0) != 1 || ack != kAck) {
      result = base::Fail("the running copy did not answer");
    }
  }
  close(fd);
  return result;
}

}  // namespace

InstanceMessage OwnInstanceMessage(std::vector<std::string> argv) {
  InstanceMessage message;
  message.argv = std::move(argv);
  char cwd[4096];
  // When the folder cannot be read, cwd stays empty and the start goes on.
  if (getcwd(cwd, sizeof cwd)) message.cwd = cwd;
  // A token that is set but empty counts as missing, so DESKTOP_STARTUP_ID is still tried.
  if (auto token = base::EnvText("XDG_ACTIVATION_TOKEN"); token && !token->empty()) {
    message.activation_token = *token;
  } else if (auto id = base::EnvText("DESKTOP_STARTUP_ID")) {
    message.activation_token = *id;
  }
  return message;
}

std::string EncodeInstanceMessage(const InstanceMessage& message) {
  base::Json argv = base::Json::array();
  for (const std::string& a : message.argv) argv.push_back(base::JsonText(a));
  return base::CompactJson(
      {{"argv", std::move(argv)}, {"cwd", base::JsonText(message.cwd)}, {"token", base::JsonText(message.activation_token)}});
}

// All three members must be present with the right type, though cwd and token may be empty texts.
// Other members are not looked at, and a single non-text argument refuses the whole message.
base::Result<InstanceMessage> DecodeInstanceMessage(std::string_view text) {
  auto document = base::JsonDocument::Read(std::string(text));
  if (!document) return base::Fail("the instance message is not JSON: " + document.error());
  const base::JsonValue& value = document.value().root();
  if (!value.is_object()) return base::Fail("the instance message is not a JSON object");
  const auto argv = value.find("argv");
  const auto cwd = value.find("cwd");
  const auto token = value.find("token");
  if (argv == value.end() || !argv->is_array() || cwd == value.end() || !cwd->is_string() || token == value.end() ||
      !token->is_string()) {
    return base::Fail("the instance message lacks argv, cwd or token");
  }
  InstanceMessage message;
  for (const base::JsonValue& a : *argv) {
    if (!a.is_string()) return base::Fail("the instance message's argv holds a non-text");
    message.argv.push_back(a.get<std::string>());
  }
  message.cwd = cwd->get<std::string>();
  message.activation_token = token->get<std::string>();
  return message;
}

std::string InstanceSocketPath() { return platform::ObjectPath(kInstanceMutexName, ".sock"); }

// Shared by the guard and the listener thread's closure. Descriptors stay -1 until opened, which
// lets the guard's destructor clean up after a Listen that failed halfway.
struct InstanceGuard::State {
  int listen_fd = -1;
  // A pipe: the destructor writes to wake[1], and Serve polls wake[0] beside the socket, so its
  // endless poll can be ended.
  int wake[2] = {-1, -1};
  std::thread thread;
  OnMessage on_message;

  void Serve() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        logging::Log(logging::Level::Warn, kTarget, "the instance socket failed: {}", ErrnoText(errno));
        return;
      }
      // Looked at before the socket, so a steady run of new starts cannot put off the stop.
      if (fds[1].revents) {
        // Stopping: the starts already waiting are still taken; later ones
        // find nobody and take the mutex once this process has ended.
        while (WaitFor(listen_fd, POLLIN, 0) && TakeOne()) {
        }
        return;
      }
      if (fds[0].revents & POLLIN) TakeOne();
    }
  }

  // Tells whether a connection was accepted, not whether its message was good; a refused peer
  // therefore does not end the draining loop in Serve.
  bool TakeOne() {
    const int peer = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return false;
    Take(peer);
    close(peer);
    return true;
  }

  // Each early return leaves the peer unanswered; TakeOne then closes the connection, and the
  // sender sees a failed try.
  void Take(int peer) {
    ucred cred{};
    socklen_t length = sizeof cred;
    // The kernel supplies these credentials, so the user is checked before a byte of the message
    // is read.
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.uid != getuid()) {
      logging::Log(logging::Level::Warn, kTarget, "a second copy of another user was refused");
      return;
    }
    const auto bytes = ReadAll(peer);
    if (!bytes) {
      logging::Log(logging::Level::Warn, kTarget, "a second copy's message was unreadable");
      return;
    }
    auto message = DecodeInstanceMessage(*bytes);
    if (!message) {
      logging::Log(logging::Level::Warn, kTarget, "a second copy's message was refused: {}", message.error());
      return;
    }
    // A copy that is no longer there to hear the answer tries again: only
    // an answered start is acted on.
    if (!WriteAll(peer, std::string_view(&kAck, 1))) return;
    // The answer has already gone out, so the other copy may end before this callback finishes.
    // Further peers wait in the socket's queue meanwhile.
    base::RunGuarded([&] { on_message(std::move(message.value())); });
  }
};

InstanceGuard::InstanceGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}

// The order matters: wake the thread, join it, then close, since Serve uses the descriptors until
// it returns. The guard must not be destroyed from on_message, which runs on the very thread
// joined here. The socket file stays behind for the next Listen to remove.
InstanceGuard::~InstanceGuard() {
  if (state_->wake[1] >= 0) {
    const char stop = 0;
    [[maybe_unused]] const ssize_t n = write(state_->wake[1], &stop, 1);
  }
  if (state_->thread.joinable()) state_->thread.join();
  for (int fd : {state_->listen_fd, state_->wake[0], state_->wake[1]}) {
    if (fd >= 0) close(fd);
  }
}

base::Result<std::unique_ptr<InstanceGuard>> InstanceGuard::Listen(OnMessage on_message) {
  auto state = std::make_shared<State>();
  state->on_message = std::move(on_message);
  // Made before any descriptor is opened, so every early return below closes what was opened so
  // far.
  std::unique_ptr<InstanceGuard> guard(new InstanceGuard(state));
  const std::string path = InstanceSocketPath();
  sockaddr_un address;
  if (!FillAddress(path, address)) return base::Fail("the instance socket's path is unusable: " + path);
  if (pipe2(state->wake, O_CLOEXEC) != 0) return base::Fail(ErrnoText(errno));
  state->listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return base::Fail(ErrnoText(errno));
  // The mutex is ours: a socket file left there is a dead holder's.
  unlink(path.c_str());
  // Bind creates the socket file under this mask, open to its owner only (0777 without 0077 is
  // 0700). The mask belongs to the whole process, so it is put back straight after.
  const mode_t old_mask = umask(0077);
  const int bound = bind(state->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Kept at once, before a later call can change errno.
  const int bind_error = errno;
  umask(old_mask);
  if (bound != 0) return base::Fail("cannot bind " + path + ": " + ErrnoText(bind_error));
  // From here on a later copy can connect and queue, even before the thread runs.
  if (listen(state->listen_fd, 16) != 0) return base::Fail(ErrnoText(errno));
  auto thread = base::SpawnThread("single-instance", [state] { state->Serve(); });
  if (!thread) return base::Fail(thread.error());
  state->thread = std::move(thread.value());
  return guard;
}

// The mutex is tried before the socket in every round, so a copy whose holder ends between two
// rounds becomes the first itself.
base::Result<InstanceRole> ClaimInstance(const InstanceMessage& message, std::chrono::milliseconds limit) {
  platform::NamedMutex& mutex = InstanceMutex();
  static std::mutex open_lock;
  {
    std::lock_guard<std::mutex> lock(open_lock);
    if (!mutex.IsOpen() && !mutex.Open(kInstanceMutexName)) {
      return base::Fail("cannot open the instance mutex: " + ErrnoText(errno));
    }
  }
  const std::string bytes = EncodeInstanceMessage(message);
  // The limit is checked only after a failed round: even a limit of zero gives one full try, and
  // the last try may run past the end by its own peer time-outs.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string why;
  for (;;) {
    const platform::WaitResult taken = mutex.TryLock();
    // Abandoned means the earlier holder ended without releasing the mutex; the lock is ours all
    // the same.
    if (taken == platform::WaitResult::Ok || taken == platform::WaitResult::Abandoned) return InstanceRole::First;
    const base::Status sent = HandOver(bytes);
    if (sent) return InstanceRole::HandedOver;
    why = sent.error();
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(50ms);
  }
  return base::Fail("the running copy did not take this start: " + why);
}

}  // namespace qm::shell::run
