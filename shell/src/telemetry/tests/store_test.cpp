// The store's transaction: files, mirror, load order, lock and failures.
#include "shell/telemetry/Store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "Fixture.h"

namespace qm::shell::telemetry {
namespace {

namespace fs = std::filesystem;
using testkit::ReadFile;
using testkit::WriteFile;

// Every field differs from that of a fresh store, so a lost one shows up. The keys stand in the
// order the writer uses and without spaces, because one test compares the file with this text byte
// for byte. The raw strings join into a single line.
constexpr const char* kQueued =
    R"({"identity":{"device_id":"d1","install_id":"i1","installed":true,"ever_installed":true,"version":"2.0",)"
    R"("launch_observed":true,"first_launch_event_id":"f","first_launch_at":"t","fresh_history":true},)"
    R"("enabled":true,"events":[{"event":"Click_Login","event_id":"e1","device_id":"d1","install_id":"i1",)"
    R"("session_id":"s","occurred_at":"2024-03-05T14:07:09Z","schema_version":"1.1","properties":{}}],)"
    R"("rejected":[{"event":"Click_Update","event_id":"e2","device_id":"d1","install_id":"i1","session_id":"s",)"
    R"("occurred_at":"2024-03-05T14:07:09Z","schema_version":"1.1","properties":{}}],"dropped_events":7,)"
    R"("next_upload_at":1709647629})";
// The same identity bytes as inside kQueued, which is all the mirror holds. The two constants have
// to be changed together.
constexpr const char* kQueuedIdentity =
    R"({"device_id":"d1","install_id":"i1","installed":true,"ever_installed":true,"version":"2.0",)"
    R"("launch_observed":true,"first_launch_event_id":"f","first_launch_at":"t","fresh_history":true})";

class TelemetryStoreFiles : public testing::TelemetryFixture {
 protected:
  // Writes the bytes directly, past the store's own lock and serializer, so a test can plant
  // content the store would not write itself.
  void PutStore(const std::string& bytes) {
    fs::create_directories(Dir());
    WriteFile(StoreFile(), bytes);
  }
  void PutMirror(const std::string& bytes) {
    fs::create_directories(fs::path(MirrorFile()).parent_path());
    WriteFile(MirrorFile(), bytes);
  }
};

TEST_F(TelemetryStoreFiles, FirstReadMakesAndKeepsAFreshIdentity) {
  auto first = ReadStore(Handle());
  ASSERT_TRUE(first.ok()) << first.error();
  const Identity& id = first.value().identity;
  EXPECT_EQ(id.device_id.size(), 36u);
  EXPECT_EQ(id.install_id.size(), 36u);
  EXPECT_NE(id.device_id, id.install_id);
  EXPECT_TRUE(first.value().enabled);
  EXPECT_TRUE(first.value().events.empty());
  // Reading alone plans no upload. The schedule of a new store is set by the start, not by the
  // store.
  EXPECT_FALSE(first.value().next_upload_at);
  EXPECT_TRUE(fs::exists(Dir() + "/store.lock"));
  // Even a first read writes: the fresh identity has to be on disk, in both files, before anyone
  // uses it, or the next read would invent another.
  EXPECT_EQ(ReadFile(StoreFile()), SerializeDisk(first.value()));
  EXPECT_EQ(ReadFile(MirrorFile()), SerializeIdentity(id));

  auto second = ReadStore(Handle());
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value(), first.value());
}

TEST_F(TelemetryStoreFiles, SwitchingOffEmptiesOnlyTheQueuesAndWritesExactBytes) {
  PutStore(kQueued);
  auto off = SetCollectionEnabled(Handle(), false);
  ASSERT_TRUE(off.ok()) << off.error();
  // The value returned is the setting now in force, not whether it changed.
  EXPECT_FALSE(off.value());
  // Both queues are emptied, while the identity, the schedule and the drop count stay. The count
  // remains 7, so events cleared by an opt-out are not counted as dropped.
  EXPECT_EQ(ReadFile(StoreFile()),
            std::string(R"({"identity":)") + kQueuedIdentity +
                R"(,"enabled":false,"events":[],"rejected":[],"dropped_events":7,"next_upload_at":1709647629})");
  EXPECT_EQ(ReadFile(MirrorFile()), kQueuedIdentity);

  const std::string before = ReadFile(StoreFile());
  // The inode shows how the file is written. A rename of a temporary file puts a new inode in
  // place, whereas writing into the old file would keep it.
  const ino_t inode = Inode(StoreFile());
  auto on = SetCollectionEnabled(Handle(), true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(on.value());
  EXPECT_EQ(Stored().events.size(), 0u);
  EXPECT_EQ(Stored().dropped_events, 7u);
  EXPECT_NE(Inode(StoreFile()), inode);  // rewritten
  EXPECT_NE(ReadFile(StoreFile()), before);
}

TEST_F(TelemetryStoreFiles, LoadOrderFileThenMirrorThenFresh) {
  // The file wins over a different mirror, which is overwritten.
  PutStore(kQueued);
  // A plain read is enough to bring the mirror back in line with the store.
  PutMirror(R"({"device_id":"other","install_id":"other"})");
  auto read = ReadStore(Handle());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().identity.device_id, "d1");
  EXPECT_EQ(ReadFile(MirrorFile()), kQueuedIdentity);

  // Without the file (collection was off): the mirrored identity, collection
  // on, empty queues, no schedule; the file exists again.
  ASSERT_TRUE(SetCollectionEnabled(Handle(), false).ok());
  // The mirror carries the identity alone. Deleting the store therefore loses the opt-out, the
  // drop count and the schedule, which return to their defaults while the device keeps its ids.
  fs::remove(StoreFile());
  read = ReadStore(Handle());
  ASSERT_TRUE(read.ok()) << read.error();
  auto mirrored = ParseIdentity(kQueuedIdentity);
  EXPECT_EQ(read.value().identity, mirrored.value());
  EXPECT_TRUE(read.value().enabled);
  EXPECT_TRUE(read.value().events.empty() && read.value().rejected.empty());
  EXPECT_EQ(read.value().dropped_events, 0u);
  EXPECT_FALSE(read.value().next_upload_at);
  EXPECT_TRUE(fs::exists(StoreFile()));

  // Neither: a fresh identity.
  fs::remove(StoreFile());
  // Both files have to go. With the mirror left in place the identity would come back as d1.
  fs::remove(MirrorFile());
  read = ReadStore(Handle());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_NE(read.value().identity.device_id, "d1");
}

// A damaged file is not treated like a missing one. A bad store does not fall back to a good
// mirror, and a bad mirror without a store does not lead to a fresh identity. Either would
// silently replace data that might still be recovered.
TEST_F(TelemetryStoreFiles, BadFilesFailWithoutRebuildingOrTouchingTheMirror) {
  struct Case {
    const char* store;   // nullptr: no store.json
    const char* mirror;  // nullptr: no mirror
  };
  const Case cases[] = {
      {"", kQueuedIdentity},
      {"{}", kQueuedIdentity},
      {"{}", nullptr},
      {"\xff\xfe", kQueuedIdentity},
      {nullptr, "{}"},
      {nullptr, "not json"},
  };
  for (const Case& c : cases) {
    fs::remove_all(Dir());
    fs::remove_all(fs::path(MirrorFile()).parent_path());
    if (c.store) PutStore(c.store);
    if (c.mirror) PutMirror(c.mirror);
    // The second round shows that the first failure left nothing behind that would let a later
    // call succeed.
    for (int round = 0; round < 2; ++round) {
      EXPECT_FALSE(ReadStore(Handle()).ok()) << (c.store ? c.store : "-") << " / " << (c.mirror ? c.mirror : "-");
      EXPECT_FALSE(SetCollectionEnabled(Handle(), false).ok());
    }
    // For the rows without a store, this checks that the failed calls did not create one.
    EXPECT_EQ(fs::exists(StoreFile()), c.store != nullptr);
    if (c.store) {
      EXPECT_EQ(ReadFile(StoreFile()), c.store);
    }
    EXPECT_EQ(fs::exists(MirrorFile()), c.mirror != nullptr);
    if (c.mirror) {
      EXPECT_EQ(ReadFile(MirrorFile()), c.mirror);
    }
  }
}

TEST_F(TelemetryStoreFiles, UnreadableMirrorFails) {
  // A folder exists but cannot be read as a file, which keeps "unreadable" apart from "absent".
  // Removing read permission would not work when the tests run as root.
  fs::create_directories(MirrorFile());  // a folder where the file should be
  auto read = ReadStore(Handle());
  ASSERT_FALSE(read.ok());
  EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_F(TelemetryStoreFiles, LeftoverTemporaryFileIsIgnoredAndReplaced) {
  PutStore(kQueued);
  // What an interrupted write can leave behind. It is not valid JSON, so the read would fail if it
  // were ever taken as a source.
  WriteFile(Dir() + "/store.tmp", "{broken");
  auto read = ReadStore(Handle());
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read.value().identity.device_id, "d1");
  // The temporary name is fixed, so leftovers cannot pile up beside the store.
  EXPECT_FALSE(fs::exists(Dir() + "/store.tmp"));
  EXPECT_EQ(ReadFile(StoreFile()), kQueued);
}

TEST_F(TelemetryStoreFiles, FailedRenameKeepsTheTarget) {
  // A file cannot be renamed over a folder, so the write gets as far as its last step and fails
  // there.
  const std::string target = root_ + "/box/store.json";
  fs::create_directories(target);  // a folder with content: rename cannot replace it
  WriteFile(target + "/old", "old");
  const base::Status written = WriteStore(target, "new");
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.error().empty());
  EXPECT_EQ(ReadFile(target + "/old"), "old");
  // The new bytes had already reached the temporary file, which stays. This is the kind of
  // leftover that the test above expects a read to cope with.
  EXPECT_EQ(ReadFile(root_ + "/box/store.tmp"), "new");
}

// Holds an exclusive flock on `path` through its own open file.
class HeldLock {
 public:
  // flock belongs to the open file description, so a descriptor from a separate open() conflicts
  // with others even inside one process.
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    // LOCK_NB makes an unexpected second holder a failed check instead of a hanging test.
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~HeldLock() { Release(); }
  // Closing the only descriptor drops the lock. Setting -1 lets the destructor run after an
  // explicit release without closing the number again, which could by then belong to another file.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The steady clock cannot jump when the system time is corrected, so the bounds on waiting time
// stay meaningful.
double SecondsOf(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(TelemetryStoreFiles, LockHeldByAnotherProcessIsBusyForAboutASecond) {
  // Creates the lock file first, because the child opens it without O_CREAT.
  ASSERT_TRUE(ReadStore(Handle()).ok());
  // One pipe for each direction: the child reports on `held` that it has the lock, and the parent
  // tells it on `release` to finish.
  int held[2], release[2];
  ASSERT_EQ(::pipe(held), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lock_path = Dir() + "/store.lock";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child keeps to plain system calls and leaves through _exit, so it runs none of the test
  // framework's exit handlers or destructors inherited from the parent.
  if (child == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR);
    char byte = ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (::write(held[1], &byte, 1) != 1) ::_exit(2);
    (void)::read(release[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  // Blocks until the child has answered. Without this the call under test could win the lock
  // before the child gets it.
  ASSERT_EQ(::read(held[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');

  base::Result<bool> busy = true;
  const double waited = SecondsOf([&] { busy = SetCollectionEnabled(Handle(), false); });
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "telemetry store is busy");
  // The lower bound shows that the call keeps trying for about a second before it gives up, and
  // the wide upper one leaves room for a slow machine.
  EXPECT_GT(waited, 0.9);
  EXPECT_LT(waited, 5.0);
  EXPECT_TRUE(Stored().enabled);

  ASSERT_EQ(::write(release[1], "x", 1), 1);
  int status = 0;
  // After the child has been reaped its descriptors are closed and the lock is certainly free, so
  // the next call must not have to wait.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  for (int fd : {held[0], held[1], release[0], release[1]}) ::close(fd);
  base::Result<bool> freed = true;
  EXPECT_LT(SecondsOf([&] { freed = SetCollectionEnabled(Handle(), false); }), 0.5);
  ASSERT_TRUE(freed.ok()) << freed.error();
  EXPECT_FALSE(Stored().enabled);
}

// The lock also holds between two open files of one process, so a second copy of the store code in
// the same process would be kept out as well.
TEST_F(TelemetryStoreFiles, AnotherOpenFileInThisProcessExcludesToo) {
  ASSERT_TRUE(ReadStore(Handle()).ok());
  HeldLock lock(Dir() + "/store.lock");
  auto busy = ReadStore(Handle());
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error(), "telemetry store is busy");
  lock.Release();
  EXPECT_TRUE(ReadStore(Handle()).ok());
}

TEST_F(TelemetryStoreFiles, ThreadsQueueOnTheMutexInsteadOfFailing) {
  ASSERT_TRUE(ReadStore(Handle()).ok());
  std::atomic<int> failures{0};
  auto work = [&](bool enabled) {
    for (int i = 0; i < 20; ++i) {
      // Two threads make 20 rounds of two calls, 80 in all, and each must succeed. Waiting on the
      // file lock ends with "busy" after about a second, whereas a thread waiting on the mutex
      // simply takes its turn.
      if (!SetCollectionEnabled(Handle(), enabled).ok()) ++failures;
      if (!ReadStore(Handle()).ok()) ++failures;
    }
  };
  std::thread a(work, true), b(work, false);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace qm::shell::telemetry
