/*
 * Implements mutexes and events that processes share by name, each backed by a file in the runtime
 * directory. A mutex is taken in two stages: first a slot among this process's threads, then flock
 * on the file, with a holder record that reveals an owner that went away without unlocking. An
 * event is one atomic word in a shared mapping, waited on with futexes, while flock on its file
 * tells the first opener from later ones. Objects with an empty name use the same paths without a
 * file and work only inside the process or, for events, across fork.
 */
#include "NamedObjects.h"

#include "DeviceGuid.h"
#include "Paths.h"
#include "Text.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Opens (or creates) an object file: regular, ours, 0600, close-on-exec.
int OpenObjectFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  struct stat st{};
  // Checks the opened descriptor rather than the path, so the file examined is the file used.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
    ::close(fd);
    // Set after close, which may itself change errno; callers pass errno on as the reason.
    errno = EACCES;
    return -1;
  }
  if ((st.st_mode & 077) != 0) fchmod(fd, 0600);
  return fd;
}

// A signal can interrupt a blocking flock, which is no failure, so the call is repeated.
int FlockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

// Maps an object name to a single file name; an empty result means an unnamed object. The scope
// prefix is dropped, so "Global\a/b" and "Local\a/b" with suffix ".mutex" both give "a_b.mutex".
std::string ObjectFileName(std::string_view name, std::string_view suffix) {
  if (name.starts_with("Global\\")) {
    name.remove_prefix(7);
  } else if (name.starts_with("Local\\")) {
    name.remove_prefix(6);
  }
  if (name.empty()) return std::string();
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (out.size() + suffix.size() > kMaxObjectFileName) {
    // Too long for a file name: a prefix and a digest of the whole name.
    std::uint8_t digest[20];
    // The digest keeps long names with the same prefix apart. It covers the name after the scope
    // prefix and separators were handled, and its first 8 bytes add 16 hex digits.
    Sha1(out.data(), out.size(), digest);
    static const char kHex[] = "0123456789abcdef";
    out.resize(kObjectNamePrefix);
    out.push_back('~');
    for (int i = 0; i < 8; ++i) {
      out.push_back(kHex[digest[i] >> 4]);
      out.push_back(kHex[digest[i] & 0xF]);
    }
  }
  out.append(suffix);
  return out;
}

std::string ObjectPath(std::string_view name, std::string_view suffix) {
  std::string file = ObjectFileName(name, suffix);
  if (file.empty()) return std::string();
  std::string dir = RuntimeDir();
  if (dir.empty()) return std::string();
  return JoinPath(dir, file);
}

// ---------------------------------------------------------------- mutex

// The holder record kept at offset 0 of a mutex file while it is owned.
struct HolderRecord {
  // Zero once released cleanly; a non-zero value found by the next owner means the record was
  // never cleared.
  std::int32_t pid;
  std::int32_t tid;
};

// State shared by the NamedMutex objects of one process that open the same path. The file lock
// belongs to the open file, so threads using the same fd would not exclude each other through
// flock; owner, guarded by m, does that. Dropping the last reference closes fd.
struct NamedMutex::Entry {
  pid_t pid = getpid();  // process that opened fd
  int fd = -1;           // -1: unnamed, process-local
  std::mutex m;
  std::condition_variable cv;
  // The default id means the slot is free.
  std::thread::id owner{};
  // Stays 0 while the owner is still trying for the file lock, and counts nested waits after that.
  unsigned recursion = 0;
  ~Entry() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

struct MutexRegistry {
  std::mutex m;
  // Weak references, so the registry alone never keeps a mutex file open.
  std::unordered_map<std::string, std::weak_ptr<NamedMutex::Entry>> entries;
};

MutexRegistry& Registry() {
  static auto* reg = new MutexRegistry;  // never destroyed: used from exit paths
  return *reg;
}

std::shared_ptr<NamedMutex::Entry> RegistryEntry(const std::string& path) {
  auto& reg = Registry();
  // Held across lookup and open, so two threads opening one path at once end up with the same
  // entry.
  std::lock_guard<std::mutex> lk(reg.m);
  auto it = reg.entries.find(path);
  if (it != reg.entries.end()) {
    // An entry inherited through fork carries the parent's pid and is replaced below.
    if (auto e = it->second.lock(); e && e->pid == getpid()) return e;
  }
  int fd = OpenObjectFile(path);
  if (fd < 0) return nullptr;
  auto e = std::make_shared<NamedMutex::Entry>();
  e->fd = fd;
  reg.entries[path] = e;
  // Drop entries of closed objects now and then.
  if (reg.entries.size() > 64) {
    for (auto i = reg.entries.begin(); i != reg.entries.end();) {
      i = i->second.expired() ? reg.entries.erase(i) : std::next(i);
    }
  }
  return e;
}

}  // namespace

NamedMutex::~NamedMutex() { Close(); }

bool NamedMutex::Open(std::u16string_view name) { return Open(WideToUtf8(name)); }

bool NamedMutex::Open(std::string_view name) {
  Close();
  if (ObjectFileName(name, ".mutex").empty()) {
    named_ = false;
    // A fresh entry with no file: it is not in the registry, so no other Open can reach it.
    entry_ = std::make_shared<Entry>();
    return true;
  }
  path_ = ObjectPath(name, ".mutex");
  if (path_.empty()) {
    if (errno == 0) errno = EACCES;
    return false;
  }
  named_ = true;
  entry_ = RegistryEntry(path_);
  if (!entry_) path_.clear();
  return static_cast<bool>(entry_);
}

void NamedMutex::Close() {
  entry_.reset();
  path_.clear();
  named_ = false;
}

std::shared_ptr<NamedMutex::Entry> NamedMutex::CurrentEntry() {
  // After fork() the child must not share the parent's open file (and with
  // it the parent's lock): it opens the file anew.
  if (entry_ && named_ && entry_->pid != getpid()) entry_ = RegistryEntry(path_);
  return entry_;
}

// Takes the in-process slot, then the file lock, giving the slot back if the second stage fails.
// Both Ok and Abandoned mean that the caller now owns the mutex and must call Unlock.
WaitResult NamedMutex::Wait(std::uint32_t timeout_ms) {
  auto e = CurrentEntry();
  if (!e) {
    errno = EBADF;
    return WaitResult::Failed;
  }
  const auto self = std::this_thread::get_id();
  const bool infinite = timeout_ms == kInfinite;
  // One deadline covers both stages, so time spent waiting for the slot is taken off the file
  // lock's share.
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);

  std::unique_lock<std::mutex> lk(e->m);
  // Nested wait by the owner: the file lock is already held, so only the count rises.
  if (e->owner == self) {
    ++e->recursion;
    return WaitResult::Ok;
  }
  auto free = [&] { return e->owner == std::thread::id(); };
  if (infinite) {
    e->cv.wait(lk, free);
  } else if (!e->cv.wait_until(lk, deadline, free)) {
    return WaitResult::Timeout;
  }
  // This thread now holds the process-local slot; take the file lock.
  e->owner = self;
  e->recursion = 0;
  // Released before blocking on the file, so other threads can still time out on cv; owner already
  // keeps them from taking the slot.
  lk.unlock();

  WaitResult result = WaitResult::Ok;
  if (e->fd >= 0) {
    bool got = false;
    int err = 0;
    if (infinite) {
      got = FlockRetry(e->fd, LOCK_EX) == 0;
      if (!got) err = errno;
    } else {
      for (;;) {
        // Tried before the deadline is checked, so a timeout of 0 still gets one attempt. flock
        // has no timed form, hence the polling with sleeps of at most 1 ms.
        if (::flock(e->fd, LOCK_EX | LOCK_NB) == 0) {
          got = true;
          break;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
          err = errno;
          break;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(1)));
      }
    }
    if (!got) {
      // Hands the slot back and wakes a local waiter, which then tries for the file lock itself.
      lk.lock();
      e->owner = std::thread::id();
      lk.unlock();
      e->cv.notify_one();
      if (err != 0) {
        errno = err;
        return WaitResult::Failed;
      }
      return WaitResult::Timeout;
    }
    HolderRecord rec{};
    // A newly created file is empty, so the short read counts as a clean release.
    if (::pread(e->fd, &rec, sizeof rec, 0) == static_cast<ssize_t>(sizeof rec) && rec.pid != 0) {
      result = WaitResult::Abandoned;  // the last holder never released it
    }
    rec.pid = static_cast<std::int32_t>(getpid());
    rec.tid = static_cast<std::int32_t>(::syscall(SYS_gettid));
    (void)::pwrite(e->fd, &rec, sizeof rec, 0);
  }
  lk.lock();
  e->recursion = 1;
  return result;
}

bool NamedMutex::Unlock() {
  auto e = CurrentEntry();
  if (!e) {
    errno = EBADF;
    return false;
  }
  std::unique_lock<std::mutex> lk(e->m);
  if (e->owner != std::this_thread::get_id() || e->recursion == 0) {
    errno = EPERM;
    return false;
  }
  // Two waits need two unlocks: the count goes 2, 1, 0 and only the last step releases anything.
  if (--e->recursion > 0) return true;
  if (e->fd >= 0) {
    // Cleared while the lock is still held; afterwards the next owner could read the stale pid, or
    // have its own record wiped.
    const HolderRecord none{};
    (void)::pwrite(e->fd, &none, sizeof none, 0);
    FlockRetry(e->fd, LOCK_UN);
  }
  // Freed after the file lock. Otherwise another local thread could lock through the same fd and
  // then lose that lock to the LOCK_UN above.
  e->owner = std::thread::id();
  lk.unlock();
  e->cv.notify_one();
  return true;
}

bool NamedMutex::OwnedByCaller() const {
  if (!entry_) return false;
  std::lock_guard<std::mutex> lk(entry_->m);
  // The recursion test excludes a thread that has the slot but is still waiting for the file lock.
  return entry_->owner == std::this_thread::get_id() && entry_->recursion > 0;
}

// ---------------------------------------------------------------- event

namespace {

constexpr std::uint32_t kSignalled = 1u << 0;
constexpr std::uint32_t kManual = 1u << 1;
// Makes every initialised word non-zero, so 0 identifies a file that was only just extended. A
// manual-reset event created signalled holds 0x80000003.
constexpr std::uint32_t kInitialised = 1u << 31;
constexpr std::size_t kEventFileSize = 64;

std::atomic_ref<std::uint32_t> Word(std::uint32_t* p) noexcept { return std::atomic_ref<std::uint32_t>(*p); }

// Sleeps only if the word still equals expected, so a Set between the caller's load and this call
// is not missed. The result is ignored because the caller reads the word again. A slice of 5 ms
// becomes 0 s and 5000000 ns.
void FutexWait(std::uint32_t* addr, std::uint32_t expected, Clock::duration d) noexcept {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  ::syscall(SYS_futex, addr, FUTEX_WAIT, expected, &ts, nullptr, 0);
}

void FutexWakeAll(std::uint32_t* addr) noexcept {
  ::syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

std::uint32_t* MapWord(int fd) {
  int flags = MAP_SHARED | (fd < 0 ? MAP_ANONYMOUS : 0);
  void* p = ::mmap(nullptr, kEventFileSize, PROT_READ | PROT_WRITE, flags, fd, 0);
  return p == MAP_FAILED ? nullptr : static_cast<std::uint32_t*>(p);
}

}  // namespace

NamedEvent::~NamedEvent() { Close(); }

// Closing the descriptor also gives up the shared lock that marks the event as in use; the file
// itself stays.
void NamedEvent::Close() {
  if (word_) ::munmap(word_, kEventFileSize);
  word_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  created_ = false;
  path_.clear();
}

bool NamedEvent::Open(std::u16string_view name, bool manual_reset, bool initial_state) {
  return Open(WideToUtf8(name), manual_reset, initial_state);
}

// Creates the event or joins an existing one. Every open named event keeps a shared lock on its
// file, so getting the exclusive lock proves that nobody else has it open. When joining, the
// existing state wins and both flags are ignored.
bool NamedEvent::Open(std::string_view name, bool manual_reset, bool initial_state) {
  Close();
  const std::uint32_t init =
      kInitialised | (manual_reset ? kManual : 0u) | (initial_state ? kSignalled : 0u);
  if (ObjectFileName(name, ".event").empty()) {
    word_ = MapWord(-1);
    if (!word_) return false;
    Word(word_).store(init);
    created_ = true;
    return true;
  }
  std::string path = ObjectPath(name, ".event");
  if (path.empty()) {
    if (errno == 0) errno = EACCES;
    return false;
  }
  int fd = OpenObjectFile(path);
  if (fd < 0) return false;

  bool creator = false;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    creator = true;  // nobody else holds it: whatever the file says is stale
    if (::ftruncate(fd, kEventFileSize) != 0) {
      ::close(fd);
      return false;
    }
  } else if (errno != EWOULDBLOCK || FlockRetry(fd, LOCK_SH) != 0) {
    ::close(fd);
    return false;
  } else {
    struct stat st{};
    // The file must cover the mapping before the word is touched, because access to a page beyond
    // its end raises SIGBUS.
    if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEventFileSize)) {
      if (::ftruncate(fd, kEventFileSize) != 0) {
        ::close(fd);
        return false;
      }
    }
  }
  std::uint32_t* word = MapWord(fd);
  if (!word) {
    ::close(fd);
    return false;
  }
  if (creator) {
    Word(word).store(init);
    FlockRetry(fd, LOCK_SH);  // keep holding it, shared
  } else {
    std::uint32_t expected = 0;
    // Covers a word nobody has set yet: if several openers get here, the exchange lets exactly one
    // initialise it and count as creator.
    if (Word(word).compare_exchange_strong(expected, init)) creator = true;
  }
  fd_ = fd;
  word_ = word;
  created_ = creator;
  path_ = std::move(path);
  return true;
}

bool NamedEvent::Set() noexcept {
  if (!word_) return false;
  Word(word_).fetch_or(kSignalled);
  // Wakes every sleeper even for an auto-reset event; the exchange in Wait lets one of them
  // consume the signal and the rest sleep again.
  FutexWakeAll(word_);
  return true;
}

bool NamedEvent::Reset() noexcept {
  if (!word_) return false;
  Word(word_).fetch_and(~kSignalled);
  return true;
}

bool NamedEvent::IsSet() const noexcept {
  return word_ && (Word(word_).load() & kSignalled) != 0;
}

bool NamedEvent::ManualReset() const noexcept {
  return word_ && (Word(word_).load() & kManual) != 0;
}

WaitResult NamedEvent::Wait(std::uint32_t timeout_ms) noexcept {
  if (!word_) return WaitResult::Failed;
  const bool infinite = timeout_ms == kInfinite;
  const auto deadline = Clock::now() + std::chrono::milliseconds(infinite ? 0 : timeout_ms);
  auto w = Word(word_);
  for (;;) {
    std::uint32_t v = w.load();
    if (v & kSignalled) {
      if (v & kManual) return WaitResult::Ok;
      // Clearing the bit and claiming the signal are one atomic step, so one Set releases at most
      // one waiter. A failed exchange just reads the word again.
      if (w.compare_exchange_weak(v, v & ~kSignalled)) return WaitResult::Ok;
      continue;
    }
    Clock::duration slice = std::chrono::milliseconds(5);
    if (!infinite) {
      const auto now = Clock::now();
      // Reached only after the signal test, so a timeout of 0 polls the event once.
      if (now >= deadline) return WaitResult::Timeout;
      // Each sleep ends after 5 ms or at the deadline, whichever is sooner: with 2 ms left the
      // slice is 2 ms.
      slice = std::min<Clock::duration>(slice, deadline - now);
    }
    FutexWait(word_, v, slice);
  }
}

}  // namespace qm::platform
