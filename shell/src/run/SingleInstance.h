// The single-instance guard: the named mutex "com.orvena.quillmere-sim" and
// a Unix socket beside it (the mutex's file name with ".sock"). The first
// copy holds the mutex for its whole run and listens on the socket; a later
// copy finds the mutex held, sends its arguments, working folder and
// activation token over the socket, and ends once the first copy took them.
// The socket's folder is the user's own (0700); a peer of another user is
// refused all the same.
//
// Control code: the listener is one thread; messages reach the callback on
// that thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/base/Result.h"

namespace qm::shell::run {

inline constexpr std::string_view kInstanceMutexName = "com.orvena.quillmere-sim";
// A message larger than this is refused.
inline constexpr std::size_t kMaxInstanceMessage = 1 << 20;

struct InstanceMessage {
  std::vector<std::string> argv;  // program path first
  std::string cwd;
  // XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID; empty when neither is set.
  std::string activation_token;
  bool operator==(const InstanceMessage&) const = default;
};

// This process's message: `argv`, the working folder, the token from the
// environment.
InstanceMessage OwnInstanceMessage(std::vector<std::string> argv);

// {"argv": [...], "cwd": "...", "token": "..."}; decoding refuses anything
// else (missing or mistyped members, invalid JSON).
std::string EncodeInstanceMessage(const InstanceMessage& message);
base::Result<InstanceMessage> DecodeInstanceMessage(std::string_view text);

// The socket's path, beside the mutex's file.
std::string InstanceSocketPath();

// Ending the guard stops the listener: the starts already waiting on the
// socket are still taken, later ones are not answered (they retry, and take
// the mutex once this process has ended).
class InstanceGuard {
 public:
  using OnMessage = std::function<void(InstanceMessage)>;

  // The first copy: holds the mutex, listens and passes every message to
  // `on_message`.
  static base::Result<std::unique_ptr<InstanceGuard>> Listen(OnMessage on_message);
  ~InstanceGuard();
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;

  struct State;

 private:
  explicit InstanceGuard(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

enum class InstanceRole { First, HandedOver };

// Takes the guard, or hands `message` to the copy that holds it. While the
// holder is still starting (no socket yet) or just ending (the mutex freed),
// it tries again every 50 ms until `limit`; the error says why it gave up.
// On First the caller then calls InstanceGuard::Listen on the same thread.
base::Result<InstanceRole> ClaimInstance(const InstanceMessage& message,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qm::shell::run
