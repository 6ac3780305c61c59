/*
 * Forwards the lock interface to a named mutex, skipping the call when the mutex is not open.
 */
#include "Locks.h"

using qm::platform::WaitResult;

MutexLock::MutexLock(std::u16string_view name) { mutex_.Open(name); }
MutexLock::MutexLock(std::string_view name) { mutex_.Open(name); }

void MutexLock::Lock() {
  if (mutex_.IsOpen()) (void)mutex_.Lock();  // abandoned counts as held
}

void MutexLock::Unlock() {
  if (mutex_.IsOpen()) (void)mutex_.Unlock();
}

bool MutexLock::IsBusy() {
  // Answering busy keeps callers from believing they hold a lock that does not exist.
  if (!mutex_.IsOpen()) return true;
  return mutex_.TryLock() == WaitResult::Timeout;
}

const SecurityAttributes* GetNullDaclSecurityAttributes() {
  static const SecurityAttributes attributes{0700, 0600, false};
  return &attributes;
}
