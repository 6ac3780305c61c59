// The telemetry store: `store.json` (the Disk record) beside `store.lock` in
// the telemetry folder, and the identity mirrored into its own file outside
// it. Nothing is kept in memory between transactions: each takes the
// process-wide store mutex, then the lock file, reads the file anew, changes
// the record, writes the file and then the mirror, and lets go in reverse.
#pragma once

#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "shell/base/Result.h"
#include "shell/telemetry/Records.h"

namespace qm::shell::telemetry {

struct StoreHandle {
  std::string dir;          // the telemetry folder
  std::string mirror_path;  // the identity mirror file
  // The legacy settings file existed when telemetry started.
  bool legacy_settings_found = false;
};

inline constexpr const char* kStoreFile = "store.json";
inline constexpr const char* kLockFile = "store.lock";

// The open `store.lock`; closing it lets the lock go.
class StoreLock {
 public:
  explicit StoreLock(int fd) : fd_(fd) {}
  StoreLock(StoreLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  StoreLock& operator=(StoreLock&&) = delete;
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

// Serialises the transactions of this process.
std::mutex& StoreMutex();

// Creates the folder, then takes an exclusive flock on `store.lock`: 100
// tries 10 ms apart, then "telemetry store is busy". The lock belongs to the
// open file, so two handles of one process exclude each other too.
base::Result<StoreLock> LockStore(const std::string& dir);

// `store.json` when it exists (the only truth then); else the mirror (its
// identity, collection on, empty queues); else a fresh identity. Writes
// nothing.
base::Result<Disk> LoadStore(const StoreHandle& store);

// Writes `bytes` to the target with its extension replaced by "tmp", flushes
// it, renames it onto the target and flushes the folder.
base::Status WriteStore(const std::string& target, const std::string& bytes);

// The identity as compact JSON in the mirror file, written like WriteStore
// (its folder created first).
base::Status SaveMirror(const std::string& path, const Identity& identity);

// One transaction: `change` (Disk&) -> Result<T> runs on the loaded record;
// when it succeeds the record is written back, then the mirror.
template <class Change>
auto Transact(const StoreHandle& store, Change&& change) -> decltype(change(std::declval<Disk&>())) {
  std::lock_guard<std::mutex> guard(StoreMutex());
  auto lock = LockStore(store.dir);
  if (!lock) return base::Fail(lock.error());
  auto disk = LoadStore(store);
  if (!disk) return base::Fail(disk.error());
  auto result = change(disk.value());
  if (!result) return result;
  if (base::Status s = WriteStore(store.dir + "/" + kStoreFile, SerializeDisk(disk.value())); !s) {
    return base::Fail(s.error());
  }
  if (base::Status s = SaveMirror(store.mirror_path, disk.value().identity); !s) return base::Fail(s.error());
  return result;
}

// Sets the collection switch; off also empties the queue and the rejected
// list. The result is the stored value.
base::Result<bool> SetCollectionEnabled(const StoreHandle& store, bool enabled);

// A copy of the whole record; the record is written back unchanged.
base::Result<Disk> ReadStore(const StoreHandle& store);

}  // namespace qm::shell::telemetry
