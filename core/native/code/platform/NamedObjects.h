// Named mutexes and events shared by the user's own processes.
//
// Each named object is a file in RuntimeDir() (folder 0700, file 0600, every
// descriptor close-on-exec). The file name is the object name without a
// leading "Global\" or "Local\", with '/' and '\' replaced by '_', plus
// ".mutex" or ".event". A file name that would pass 200 bytes keeps the
// first 180 bytes of the mapped name, then '~' and the first 16 hex digits
// (lower case) of the SHA-1 of the whole mapped name, then the suffix.
// An empty name gives an unnamed, process-local object.
//
// Mutex: flock() on the file plus a process-local registry (owner thread,
// recursion count). Recursive for its owning thread. A mutex whose owner
// process died while holding it is taken by the next waiter with
// WaitResult::Abandoned (the holder's pid is kept in the file and cleared on
// an orderly release).
//
// Event: one state word in the mmapped file; manual or auto reset. Every
// holder keeps a shared flock; a creator that can take it exclusively knows
// no one else holds the object and initialises the state, so a file left by a
// killed process is not read with its stale state.
//
// Threads: all calls are thread-safe. NamedEvent::IsSet/Set/Reset and
// NamedEvent::Wait(0) never block and make no allocation; they may be called
// from an audio thread. Mutex waits block; open/close touch files: keep them
// off audio threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qm::platform {

enum class WaitResult { Ok, Timeout, Abandoned, Failed };

inline constexpr std::uint32_t kInfinite = 0xFFFFFFFFu;
// Longest object file name kept whole, and the prefix a longer one keeps.
inline constexpr std::size_t kMaxObjectFileName = 200;
inline constexpr std::size_t kObjectNamePrefix = 180;

// File of a named object: RuntimeDir() + "/" + mapped name + suffix. Empty
// when the name is empty or the runtime folder is unusable.
std::string ObjectPath(std::string_view name, std::string_view suffix);
// Just the mapped file name, without folder.
std::string ObjectFileName(std::string_view name, std::string_view suffix);

class NamedMutex {
 public:
  NamedMutex() = default;
  // Creates or opens; check IsOpen().
  explicit NamedMutex(std::string_view name) { Open(name); }
  explicit NamedMutex(std::u16string_view name) { Open(name); }
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Creates or opens the mutex `name`, not owned. False with errno set when
  // the file cannot be used; the object then stays closed.
  bool Open(std::string_view name);
  bool Open(std::u16string_view name);
  void Close();
  bool IsOpen() const noexcept { return static_cast<bool>(entry_); }

  // timeout_ms 0 tries once, kInfinite waits without limit.
  WaitResult Wait(std::uint32_t timeout_ms);
  WaitResult Lock() { return Wait(kInfinite); }
  WaitResult TryLock() { return Wait(0); }
  // Releases one level of ownership. False when the caller does not own it.
  bool Unlock();
  // Whether the calling thread owns the mutex.
  bool OwnedByCaller() const;

  const std::string& Path() const noexcept { return path_; }

  struct Entry;

 private:
  std::shared_ptr<Entry> CurrentEntry();
  std::string path_;
  bool named_ = false;
  std::shared_ptr<Entry> entry_;
};

class NamedEvent {
 public:
  NamedEvent() = default;
  NamedEvent(std::string_view name, bool manual_reset, bool initial_state) {
    Open(name, manual_reset, initial_state);
  }
  ~NamedEvent();
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;

  // Creates or opens the event. When this call creates the object (nobody
  // else holds it) it takes `manual_reset` and `initial_state`; an existing
  // object keeps its own. Created() tells which happened.
  bool Open(std::string_view name, bool manual_reset, bool initial_state);
  bool Open(std::u16string_view name, bool manual_reset, bool initial_state);
  void Close();
  bool IsOpen() const noexcept { return word_ != nullptr; }
  bool Created() const noexcept { return created_; }

  bool Set() noexcept;
  bool Reset() noexcept;
  // Reads the state without consuming it (even for auto reset).
  bool IsSet() const noexcept;
  bool ManualReset() const noexcept;
  // Ok when signalled (an auto-reset event is then reset), Timeout when the
  // time ran out, Failed when the object is closed. Polls at 5 ms or finer.
  WaitResult Wait(std::uint32_t timeout_ms) noexcept;

  const std::string& Path() const noexcept { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::uint32_t* word_ = nullptr;
  bool created_ = false;
};

}  // namespace qm::platform
