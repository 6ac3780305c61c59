/*
 * Keeps the telemetry store on disk: locking it, loading it and replacing its files whole. A load
 * takes the store file, else rebuilds from the identity in the mirror file, else starts with new
 * ids. LoadStore and WriteStore take neither the mutex nor the file lock themselves, so that is up
 * to the caller. Switching collection and reading the store both go through Transact.
 */
#include "shell/telemetry/Store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "shell/base/Clock.h"
#include "shell/base/Files.h"
#include "shell/base/Utf8.h"

namespace qm::shell::telemetry {
namespace {

namespace fs = std::filesystem;

// 100 tries with 99 pauses of 10 ms between them make about 1 s of waiting before LockStore gives
// up.
constexpr int kLockTries = 100;
constexpr auto kLockPause = std::chrono::milliseconds(10);

base::Error Os(int error) { return base::Fail(base::OsErrorText(error)); }

base::Status MakeFolder(const std::string& dir) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return base::Fail(base::OsErrorText(error.value()));
  return base::Done{};
}

base::Status WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Os(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return base::Done{};
}

base::Status SyncFolder(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Os(errno);
  const int synced = ::fsync(fd);
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) return Os(error);
  return base::Done{};
}

Disk FreshDisk(Identity identity) {
  Disk disk;
  disk.identity = std::move(identity);
  return disk;
}

}  // namespace

std::mutex& StoreMutex() {
  static std::mutex mutex;
  return mutex;
}

base::Result<StoreLock> LockStore(const std::string& dir) {
  if (base::Status made = MakeFolder(dir); !made) return base::Fail(made.error());
  const std::string path = dir + "/" + kLockFile;
  for (int attempt = 0; attempt < kLockTries; ++attempt) {
    if (attempt > 0) base::GetSleeper().SleepFor(kLockPause);
    // Each try opens the file anew, so flock also keeps out another holder in this process. A
    // failed open uses up a try too.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return StoreLock(fd);
    ::close(fd);
  }
  return base::Fail("telemetry store is busy");
}

base::Result<Disk> LoadStore(const StoreHandle& store) {
  const std::string file = store.dir + "/" + kStoreFile;
  struct stat info {};
  // Once the store file is found it decides: a read or parse error is returned, and the mirror is
  // not tried.
  if (::stat(file.c_str(), &info) == 0) {
    auto text = base::ReadFileText(file);
    if (!text) return base::Fail(text.error());
    return ParseDisk(std::move(text.value()));
  }
  if (::stat(store.mirror_path.c_str(), &info) == 0) {
    auto bytes = base::ReadFileBytes(store.mirror_path);
    if (!bytes) return base::Fail(bytes.error());
    auto identity = ParseIdentity(base::ToValidUtf8(bytes.value()));
    if (!identity) return base::Fail(identity.error());
    return FreshDisk(std::move(identity.value()));
  }
  // errno still comes from the mirror's stat; only a missing file or folder leads on to new ids.
  if (errno != ENOENT && errno != ENOTDIR) return Os(errno);
  Identity identity;
  auto device = NewId();
  if (!device) return base::Fail(device.error());
  auto install = NewId();
  if (!install) return base::Fail(install.error());
  identity.device_id = std::move(device.value());
  identity.install_id = std::move(install.value());
  return FreshDisk(std::move(identity));
}

base::Status WriteStore(const std::string& target, const std::string& bytes) {
  // Lies in the target's folder, so the rename stays within it: "a/x.json" uses "a/x.tmp". Two
  // writers of one target would share this file and must not overlap.
  const std::string temporary = fs::path(target).replace_extension("tmp").string();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Os(errno);
  base::Status written = WriteAll(fd, bytes);
  // Syncing before the rename keeps the target from naming half-written data after a crash. The
  // file is closed in either case, and the first error is the one reported.
  if (written && ::fsync(fd) != 0) written = Os(errno);
  if (::close(fd) != 0 && written) written = Os(errno);
  if (!written) return written;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return Os(errno);
  // Makes the rename itself durable; if this fails, the target has already been replaced.
  return SyncFolder(fs::path(target).parent_path().string());
}

base::Status SaveMirror(const std::string& path, const Identity& identity) {
  if (base::Status made = MakeFolder(fs::path(path).parent_path().string()); !made) return made;
  return WriteStore(path, SerializeIdentity(identity));
}

base::Result<bool> SetCollectionEnabled(const StoreHandle& store, bool enabled) {
  return Transact(store, [enabled](Disk& disk) -> base::Result<bool> {
    disk.enabled = enabled;
    // Only the two queues are emptied; the identity, the drop counter and the next upload time
    // stay.
    if (!enabled) {
      disk.events.clear();
      disk.rejected.clear();
    }
    return disk.enabled;
  });
}

base::Result<Disk> ReadStore(const StoreHandle& store) {
  return Transact(store, [](Disk& disk) -> base::Result<Disk> { return disk; });
}

}  // namespace qm::shell::telemetry
