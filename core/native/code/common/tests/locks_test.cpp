/*
 * Checks the named MutexLock and the in-process CriticalSection, both recursive, and the per-user
 * security attributes. IsBusy is a try-lock: when it returns false the caller holds the lock and
 * owes an Unlock. Contention is therefore checked from a second thread.
 */
#include "Locks.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

TEST(Locks, MutexLockIsBusyTakesAFreeMutex) {
  qm::test::ScratchDir scratch;
  setenv("XDG_RUNTIME_DIR", scratch.path().c_str(), 1);
  MutexLock lock(u"Global\\busy_check");
  ASSERT_TRUE(lock.HasHandle());
  EXPECT_FALSE(lock.IsBusy());  // now held by this thread
  EXPECT_TRUE(lock.Handle().OwnedByCaller());
  bool busy_elsewhere = false;
  std::thread t([&] {
    // The narrow name must reach the same mutex as the UTF-16 name above, or this thread would
    // find it free.
    MutexLock same("Global\\busy_check");
    busy_elsewhere = same.IsBusy();
  });
  t.join();
  EXPECT_TRUE(busy_elsewhere);
  lock.Lock();  // recursive
  // Two releases match two acquisitions: the IsBusy that returned false and the Lock.
  lock.Unlock();
  lock.Unlock();
  EXPECT_FALSE(lock.Handle().OwnedByCaller());
}

TEST(Locks, MutexLockWithoutObjectDoesNothing) {
  // A runtime folder that cannot be created leaves the lock empty.
  setenv("XDG_RUNTIME_DIR", "/proc/no-such-folder", 1);
  MutexLock lock(u"Global\\nowhere");
  EXPECT_FALSE(lock.HasHandle());
  EXPECT_TRUE(lock.IsBusy());
  lock.Lock();
  lock.Unlock();
}

TEST(Locks, CriticalSectionIsRecursiveAndExcludesOthers) {
  CriticalSection cs;
  cs.Lock();
  EXPECT_FALSE(cs.IsBusy());  // recursive try succeeds
  bool busy = false;
  std::thread t([&] { busy = cs.IsBusy(); });
  t.join();
  EXPECT_TRUE(busy);
  cs.Unlock();
  cs.Unlock();
  std::thread t2([&] {
    busy = cs.IsBusy();
    // A successful try leaves the section held by this thread, so it must be released before the
    // thread ends.
    if (!busy) cs.Unlock();
  });
  t2.join();
  EXPECT_FALSE(busy);
}

TEST(Locks, SecurityAttributesArePerUser) {
  const SecurityAttributes* a = GetNullDaclSecurityAttributes();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a, GetNullDaclSecurityAttributes());
  EXPECT_EQ(a->folder_mode, 0700u);
  EXPECT_EQ(a->file_mode, 0600u);
  EXPECT_FALSE(a->inherit_handle);
}
