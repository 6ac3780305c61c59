// Lock interface with a named-mutex (across processes) and a critical-section
// (one process) implementation, and the security attributes of every named
// object.
//
// Both locks are recursive for the owning thread and may block: never take
// one on an audio thread unless every holder only ever holds it briefly.
#pragma once

#include "platform/NamedObjects.h"

#include <mutex>
#include <string>
#include <string_view>

class ILock {
 public:
  virtual ~ILock() = default;
  // Waits until the lock is held.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  // Tries without waiting: false when the caller now holds the lock (and
  // must Unlock it), true when it is held elsewhere or there is no lock.
  virtual bool IsBusy() = 0;
};

// A named mutex, created or opened (not owned). When it cannot be created
// every operation does nothing (IsBusy() then answers true).
class MutexLock : public ILock {
 public:
  explicit MutexLock(std::u16string_view name);
  explicit MutexLock(std::string_view name);
  void Lock() override;
  void Unlock() override;
  bool IsBusy() override;
  bool HasHandle() const noexcept { return mutex_.IsOpen(); }
  // The underlying mutex, for callers that need the wait result.
  qm::platform::NamedMutex& Handle() noexcept { return mutex_; }

 private:
  qm::platform::NamedMutex mutex_;
};

class CriticalSection : public ILock {
 public:
  void Lock() override { m_.lock(); }
  void Unlock() override { m_.unlock(); }
  bool IsBusy() override { return !m_.try_lock(); }

 private:
  std::recursive_mutex m_;
};

// Holds an ILock for a scope.
class LockGuard {
 public:
  explicit LockGuard(ILock& lock) : lock_(lock) { lock_.Lock(); }
  ~LockGuard() { lock_.Unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  ILock& lock_;
};

// Access rules of named objects. Here every named object is reachable only by
// the user's own processes: a 0700 folder with 0600 files, descriptors not
// inherited. Named objects always apply these; the record documents them for
// callers that create files or folders of their own beside them.
struct SecurityAttributes {
  unsigned folder_mode;
  unsigned file_mode;
  bool inherit_handle;
};
const SecurityAttributes* GetNullDaclSecurityAttributes();
