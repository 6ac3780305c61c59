/*
 * Exercises named mutexes and events between threads and between processes, with files in a
 * scratch runtime folder behind them. The fixture points XDG_RUNTIME_DIR at that folder before any
 * object is opened, and helper programs started later inherit it and so reach the same objects.
 * Tests use the helper's output lines as signals: reading "locked ok" or "polling" shows that the
 * other process has got that far. The remaining sleeps and time limits leave room for slow
 * machines.
 */
#include "platform/NamedObjects.h"
#include "platform/Paths.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>

using namespace qm::platform;
using qm::test::ChildProcess;
using qm::test::HelperPath;
using namespace std::chrono_literals;

namespace {

// Every test gets its own runtime folder; helpers inherit it.
class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    setenv("XDG_RUNTIME_DIR", scratch_.path().c_str(), 1);
  }
  // The helper's path goes in front because ChildProcess takes the first argument as the program
  // to run.
  ChildProcess Helper(std::vector<std::string> args) {
    args.insert(args.begin(), HelperPath("platform_objects_helper"));
    return ChildProcess(std::move(args));
  }
  qm::test::ScratchDir scratch_;
};

using Ms = std::chrono::milliseconds;
Ms Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t);
}

}  // namespace

TEST_F(NamedObjects, NamesMapToPrivateFiles) {
  const std::string dir = scratch_.path() + "/quillmere";
  EXPECT_EQ(ObjectPath("Global\\orvena_quillmere_desk", ".mutex"), dir + "/orvena_quillmere_desk.mutex");
  // The "Local\" prefix is dropped and each remaining separator becomes '_', so a name cannot lead
  // out of the folder; "../up" likewise turns into the plain file name ".._up".
  EXPECT_EQ(ObjectPath("Local\\a/b\\c", ".event"), dir + "/a_b_c.event");
  EXPECT_EQ(ObjectPath("../up", ".mutex"), dir + "/.._up.mutex");
  // Nothing is left after the prefix, and the empty path reports that.
  EXPECT_EQ(ObjectPath("Global\\", ".mutex"), "");

  NamedMutex m("Global\\perm_check");
  ASSERT_TRUE(m.IsOpen());
  struct stat st{};
  ASSERT_EQ(stat(m.Path().c_str(), &st), 0);
  // Only the owner may use the objects: 0600 for the file and 0700 for the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedObjects, OverLongNamesMapToAPrefixAndADigest) {
  const std::string dir = scratch_.path() + "/quillmere";
  // 194 bytes + ".mutex" is 200: kept whole; one more is cut.
  EXPECT_EQ(ObjectFileName(std::string(194, 'q'), ".mutex"), std::string(194, 'q') + ".mutex");
  // A cut name is 180 bytes of prefix, '~', 16 hex digits and the suffix, 203 bytes in all, which
  // stays below the usual limit of 255 for a file name.
  EXPECT_EQ(ObjectFileName(std::string(195, 'q'), ".mutex"), std::string(180, 'q') + "~65d40452d771a3b5.mutex");
  // The digest is of the whole mapped name: the prefix and the separators
  // map as for a short name.
  const std::string mapped = std::string(180, 'a') + "~003ef1ba9ea9f2f4.event";
  EXPECT_EQ(ObjectFileName(std::string(300, 'a'), ".event"), mapped);
  EXPECT_EQ(ObjectFileName("Global\\" + std::string(300, 'a'), ".event"), mapped);
  EXPECT_EQ(ObjectPath("Local\\" + std::string(300, 'a'), ".event"), dir + "/" + mapped);
  const std::string with_slashes = std::string(150, 'b') + "/" + std::string(150, 'b');
  // '/' and '\' both map to '_' before the digest is taken, so the two spellings name one object.
  EXPECT_EQ(ObjectFileName(with_slashes, ".mutex"),
            ObjectFileName(std::string(150, 'b') + "\\" + std::string(150, 'b'), ".mutex"));
  // Names that differ only past the prefix stay apart.
  EXPECT_NE(ObjectFileName(std::string(250, 'c') + "1", ".mutex"),
            ObjectFileName(std::string(250, 'c') + "2", ".mutex"));

  // Such an object works, here and in another process.
  const std::string name = "Global\\" + std::string(400, 'm');
  NamedMutex m(name);
  ASSERT_TRUE(m.IsOpen());
  ASSERT_EQ(m.TryLock(), WaitResult::Ok);
  EXPECT_EQ(Helper({"trylock", name}).ReadLine(), "timeout");
  m.Unlock();
  EXPECT_EQ(Helper({"trylock", name}).ReadLine(), "ok");
  NamedEvent e(name, true, true);
  EXPECT_TRUE(e.IsOpen());
}

TEST_F(NamedObjects, MutexExcludesAnotherProcess) {
  auto child = Helper({"lock", "Global\\mx", "400"});
  // Waiting for this line makes sure the helper holds the mutex before this process tries it;
  // otherwise TryLock below could win.
  ASSERT_EQ(child.ReadLine(), "locked ok");
  NamedMutex m("Global\\mx");
  ASSERT_TRUE(m.IsOpen());
  EXPECT_EQ(m.TryLock(), WaitResult::Timeout);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(m.Wait(100), WaitResult::Timeout);
  EXPECT_GE(Since(t0), 100ms);
  // Ok, and not Abandoned, shows that the helper unlocked the mutex before it exited.
  EXPECT_EQ(m.Wait(5000), WaitResult::Ok);  // released in an orderly way
  EXPECT_EQ(child.Wait(), 0);
  // Held here: the other process is refused.
  auto probe = Helper({"trylock", "Global\\mx"});
  EXPECT_EQ(probe.ReadLine(), "timeout");
  EXPECT_TRUE(m.Unlock());
  auto probe2 = Helper({"trylock", "Global\\mx"});
  EXPECT_EQ(probe2.ReadLine(), "ok");
}

TEST_F(NamedObjects, WaiterGetsAbandonedWhenOwnerIsKilled) {
  auto child = Helper({"lock", "Global\\mx_dead", "-1"});
  ASSERT_EQ(child.ReadLine(), "locked ok");
  NamedMutex m("Global\\mx_dead");
  // Stands for "no result yet". Both variables are atomic because the waiter thread writes them
  // while this thread reads.
  std::atomic<int> result{-1};
  std::atomic<bool> released{false};
  std::thread waiter([&] {
    result = static_cast<int>(m.Lock());
    released = m.Unlock();
  });
  // Gives the waiter time to block in Lock, so the kill happens while it is waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(result.load(), -1);  // still waiting
  child.Kill(SIGKILL);
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  waiter.join();
  // The waiter owns the mutex in this case as well, so it must unlock it; the result only warns
  // that the previous owner died while holding it.
  EXPECT_EQ(result.load(), static_cast<int>(WaitResult::Abandoned));
  EXPECT_TRUE(released.load());
  // After an orderly release the next owner sees a plain success.
  EXPECT_EQ(m.TryLock(), WaitResult::Ok);
  EXPECT_TRUE(m.Unlock());
}

TEST_F(NamedObjects, MutexIsRecursiveForItsOwnerThreadOnly) {
  NamedMutex a("Global\\rec");
  NamedMutex b("Global\\rec");  // a second object of the same name
  ASSERT_EQ(a.Lock(), WaitResult::Ok);
  // Ownership belongs to the name and the thread, not to the object, so this raises a shared count
  // to 2. It takes one Unlock through a and one through b to free the mutex, and a third Unlock
  // fails.
  ASSERT_EQ(b.Lock(), WaitResult::Ok);  // same thread: recursion
  EXPECT_TRUE(a.OwnedByCaller());

  // Tries from a new thread, since a TryLock on this thread would succeed by recursion. A
  // successful try is undone at once, on the thread that owns it.
  auto other_thread_try = [&] {
    WaitResult r{};
    std::thread t([&] {
      r = b.TryLock();
      if (r == WaitResult::Ok) b.Unlock();
    });
    t.join();
    return r;
  };
  EXPECT_EQ(other_thread_try(), WaitResult::Timeout);
  std::thread t([&] { EXPECT_FALSE(a.Unlock()); });  // not the owner
  t.join();

  EXPECT_TRUE(a.Unlock());
  EXPECT_EQ(other_thread_try(), WaitResult::Timeout);  // one level still held
  // Another process must be refused as well while one level is held.
  auto probe = Helper({"trylock", "Global\\rec"});
  EXPECT_EQ(probe.ReadLine(), "timeout");
  EXPECT_TRUE(b.Unlock());
  EXPECT_FALSE(b.Unlock());
  EXPECT_EQ(other_thread_try(), WaitResult::Ok);
}

TEST_F(NamedObjects, ThreadsOfOneProcessExcludeEachOther) {
  NamedMutex m("Global\\counter");
  // A plain int, guarded by the mutex alone. Four threads with 2000 rounds each give 8000; two
  // threads inside at once could lose an update and leave less.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      // Each thread opens its own object, so exclusion has to work through the shared name and not
      // through one shared instance.
      NamedMutex mine("Global\\counter");
      for (int k = 0; k < 2000; ++k) {
        ASSERT_EQ(mine.Lock(), WaitResult::Ok);
        int v = counter;
        counter = v + 1;
        mine.Unlock();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST_F(NamedObjects, UnnamedMutexIsLocalAndEventsWork) {
  NamedMutex m("");
  ASSERT_TRUE(m.IsOpen());
  EXPECT_EQ(m.TryLock(), WaitResult::Ok);
  EXPECT_TRUE(m.Unlock());
  // An auto-reset event that starts set: the first wait takes the signal, so the second one times
  // out.
  NamedEvent e("", false, true);
  ASSERT_TRUE(e.IsOpen());
  EXPECT_EQ(e.Wait(0), WaitResult::Ok);
  EXPECT_EQ(e.Wait(0), WaitResult::Timeout);
}

TEST_F(NamedObjects, ClosedObjectsFail) {
  // Default-constructed objects are closed; their calls must report failure without blocking.
  NamedMutex m;
  EXPECT_EQ(m.TryLock(), WaitResult::Failed);
  EXPECT_FALSE(m.Unlock());
  NamedEvent e;
  EXPECT_EQ(e.Wait(0), WaitResult::Failed);
  EXPECT_FALSE(e.Set());
  EXPECT_FALSE(e.IsSet());
}

TEST_F(NamedObjects, EventManualAndAutoReset) {
  NamedEvent manual("Global\\ev_manual", true, false);
  ASSERT_TRUE(manual.IsOpen());
  EXPECT_TRUE(manual.Created());
  EXPECT_EQ(manual.Wait(0), WaitResult::Timeout);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WaitResult::Ok);
  EXPECT_EQ(manual.Wait(0), WaitResult::Ok);  // stays set
  manual.Reset();
  EXPECT_FALSE(manual.IsSet());

  NamedEvent autoev("Global\\ev_auto", false, true);
  // Asks for manual reset and an unset start, but the existing event keeps its own mode and state,
  // so both arguments are ignored.
  NamedEvent same("Global\\ev_auto", true, false);  // opens the existing one
  EXPECT_FALSE(same.Created());
  EXPECT_FALSE(same.ManualReset());
  EXPECT_TRUE(same.IsSet());
  EXPECT_EQ(same.Wait(0), WaitResult::Ok);
  EXPECT_EQ(autoev.Wait(0), WaitResult::Timeout);  // consumed by one waiter

  // A waiter wakes when another thread sets it, and only one wins.
  std::atomic<int> woke{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      // The 400 ms limit lets the thread that misses the signal return, so the joins below finish.
      if (autoev.Wait(400) == WaitResult::Ok) ++woke;
    });
  }
  std::this_thread::sleep_for(50ms);
  auto t0 = std::chrono::steady_clock::now();
  autoev.Set();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_LT(Since(t0), 1000ms);
}

TEST_F(NamedObjects, ResetInOneProcessIsSeenByPollerInAnother) {
  NamedEvent e("Global\\exit_event", true, true);
  ASSERT_TRUE(e.IsOpen());
  auto poller = Helper({"event-poll", "Global\\exit_event"});
  ASSERT_EQ(poller.ReadLine(), "polling");
  std::this_thread::sleep_for(700ms);  // a few polls see it set
  auto resetter = Helper({"event-reset", "Global\\exit_event"});
  ASSERT_EQ(resetter.ReadLine(), "reset");
  // Started after the helper has confirmed the reset, so only the time the poller needs to notice
  // it is measured.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(poller.ReadLine(3s), "reset-seen");
  EXPECT_LT(Since(t0), 1500ms);
  EXPECT_EQ(poller.Wait(), 0);
  EXPECT_FALSE(e.IsSet());
}

TEST_F(NamedObjects, StaleEventFileOfKilledProcessIsReinitialised) {
  {
    // While the other process lives, its reset state is the object's state.
    auto holder = Helper({"event", "Global\\stale", "1", "0"});
    ASSERT_EQ(holder.ReadLine(), "open 1 0");
    NamedEvent live("Global\\stale", true, true);
    EXPECT_FALSE(live.Created());
    EXPECT_FALSE(live.IsSet());
    // Closed before the kill, so that this process does not keep the event in use when the next
    // creator opens it.
    live.Close();
    holder.Kill(SIGKILL);
    EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  }
  // The file still says "reset"; the next creator starts afresh, signalled.
  NamedEvent fresh("Global\\stale", true, true);
  ASSERT_TRUE(fresh.IsOpen());
  EXPECT_TRUE(fresh.Created());
  EXPECT_TRUE(fresh.IsSet());
  auto viewer = Helper({"event", "Global\\stale", "1", "0"});
  // While fresh is open, a second process joins it and does not create it anew, and it sees the
  // set state.
  EXPECT_EQ(viewer.ReadLine(), "open 0 1");
}

TEST_F(NamedObjects, NoDescriptorLeaksIntoChild) {
  NamedMutex m("Global\\leak_mx");
  // Mutex and event stay open while the helper starts, since only open descriptors could be
  // inherited.
  ASSERT_EQ(m.Lock(), WaitResult::Ok);
  NamedEvent e("Global\\leak_ev", true, true);
  ASSERT_TRUE(e.IsOpen());
  auto child = Helper({"fds", scratch_.path()});
  std::vector<std::string> lines;
  // Any line before "done" counts as a leaked descriptor. An empty line, which ReadLine also
  // returns on time-out or end of output, ends the loop too; the exit status checked below then
  // shows whether the helper finished normally.
  for (std::string l = child.ReadLine(); !l.empty() && l != "done"; l = child.ReadLine()) lines.push_back(l);
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_EQ(child.Wait(), 0);
  m.Unlock();
}
