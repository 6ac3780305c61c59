/*
 * Unpacks a ZIP archive into a new folder beside the destination and puts that folder in the
 * destination's place once the last entry is written. Extract opens the archive, works out the
 * byte limit, takes the lock for the destination, makes the staging folder and hands both to
 * Unpacker, which writes entry after entry; SwapIn then renames the result into place. Entries are
 * reached through folder descriptors opened one level at a time, so the joined paths serve only
 * for messages. The lock spans staging, unpacking and swap, and a failed run removes its staging
 * folder.
 */
#include "shell/downloads/Zip.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Paths.h"
#include "shell/base/Files.h"
#include "shell/downloads/Manifest.h"
#include "shell/downloads/RelativePath.h"

namespace qm::shell::downloads {
namespace {

using base::Fail;
using base::OsErrorText;
using base::Status;

// One buffer of 1 MiB serves all entries of a run, so an entry smaller than that reaches the disk
// in a single WriteAll call.
constexpr std::size_t kWriteBuffer = 1 << 20;

// Sole owner of a file descriptor, where any negative value means none. It can be moved but not
// copied, so a descriptor is closed once.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  // The source gives up its descriptor before the old one here is closed, so even a move onto
  // itself keeps the descriptor open.
  Fd& operator=(Fd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// One lock per destination folder, held for the whole unpack.
class DestinationLocks {
 public:
  class Hold {
   public:
    // Blocks until no other Hold has the same key. The key is a copy, so the destructor releases
    // the same entry that was acquired.
    Hold(DestinationLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) { owner_.Acquire(key_); }
    ~Hold() { owner_.Release(key_); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    DestinationLocks& owner_;
    std::string key_;
  };

 private:
  struct Entry {
    bool busy = false;
    // Threads now blocked in Acquire for this key. Release reads it to decide whether the entry
    // may be erased.
    int waiting = 0;
  };
  void Acquire(const std::string& key) {
    std::unique_lock lock(mutex_);
    // The reference stays valid while the wait gives up the mutex: map nodes do not move, and
    // Release keeps an entry whose waiting count is above zero.
    Entry& e = entries_[key];
    ++e.waiting;
    changed_.wait(lock, [&] { return !e.busy; });
    --e.waiting;
    e.busy = true;
  }
  void Release(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    it->second.busy = false;
    // With nobody waiting the entry goes, so the map holds only keys in use. If one thread waits,
    // waiting is 1 and the entry stays with busy cleared for that thread to find.
    if (it->second.waiting == 0) entries_.erase(it);
    // One condition variable serves all keys, so waking a single thread could pick one that waits
    // for another folder and leave the right one asleep.
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Entry> entries_;
};

DestinationLocks& Locks() {
  static DestinationLocks* locks = new DestinationLocks;  // lives to the end of the process
  return *locks;
}

struct ZipCloser {
  // Closes the archive without writing anything back; it was opened for reading only.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Turns a bare libzip code into text for cases where no archive handle holds the error. The text
// is copied before zip_error_fini, which may free the string it came from.
std::string ZipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

void RemoveTree(const std::string& path) {
  // Removal is best effort: an error here is dropped so that it does not replace the result the
  // caller is about to return.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);  // removes links, never follows them
}

// Opens (and with `create`, makes) the folders `parts` below `root`, never
// through a link. Fails with errno.
std::optional<Fd> OpenFolders(int root, const std::vector<std::string_view>& parts, std::size_t count, int& error) {
  // Works on a duplicate because each step down closes the folder it came from, and `root` has to
  // stay open for later entries. With a count of 0 the duplicate itself is the answer.
  Fd current(dup(root));
  if (current.get() < 0) {
    error = errno;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name(parts[i]);
    // An existing name is fine here, since entries share folders. If it is a file or a link rather
    // than a folder, the openat below refuses it.
    if (mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      error = errno;
      return std::nullopt;
    }
    Fd next(openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      // A link refused by O_NOFOLLOW may come back as ELOOP; it is reported as "not a directory",
      // just as a plain file in that place would be.
      error = errno == ELOOP ? ENOTDIR : errno;
      return std::nullopt;
    }
    current = std::move(next);
  }
  return current;
}

std::string JoinParts(const std::string& base, const std::vector<std::string_view>& parts, std::size_t count) {
  std::string out = base;
  for (std::size_t i = 0; i < count; ++i) out = platform::JoinPath(out, parts[i]);
  return out;
}

// Repeats write until all bytes are out, as one call may take only part of them or be interrupted
// by a signal. A size of 0 succeeds at once, which the last flush of an entry relies on.
bool WriteAll(int fd, const char* data, std::size_t size, int& error) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Unpacks every entry of `archive` below the open folder `root`; messages
// name paths below `shown` (the destination).
class Unpacker {
 public:
  // Borrows everything it is given: the archive, the descriptor and the `shown` string must
  // outlive the object, since `shown` is kept as a reference.
  Unpacker(zip_t* archive, int root, const std::string& shown, std::uint64_t byte_cap)
      : archive_(archive), root_(root), shown_(shown), byte_cap_(byte_cap) {}

  // Stops at the first entry that fails. What was written until then stays in the staging folder
  // for Extract to remove.
  Status Run(std::uint64_t entries) {
    std::vector<char> buffer(kWriteBuffer);
    for (std::uint64_t i = 0; i < entries; ++i) {
      if (auto ok = Entry(i, buffer); !ok) return ok;
    }
    return base::Done{};
  }

 private:
  Status Entry(std::uint64_t index, std::vector<char>& buffer) {
    auto entry_error = [&](const std::string& text) {
      return Fail("Failed to read ZIP entry " + std::to_string(index) + ": " + text);
    };
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &st) != 0) return entry_error(zip_strerror(archive_));
    // Checked before the entry is opened, so other methods are refused even where the linked
    // libzip could unpack them.
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      return entry_error(ZipErrorText(ZIP_ER_COMPNOTSUPP));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive_, index, 0));
    if (!file) return entry_error(zip_strerror(archive_));
    const char* raw_name = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
    if (!raw_name) return entry_error(zip_strerror(archive_));
    const std::string name = raw_name;
    auto parts = SplitRelativePath(name);
    if (!parts) return Fail("Unsafe ZIP entry path: " + name);
    // A trailing slash of either kind marks a folder entry: all its parts become folders and its
    // data is not read.
    const bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    const std::size_t n = parts->size();
    int error = 0;
    if (folder) {
      if (!OpenFolders(root_, *parts, n, error)) {
        return Fail("Failed to create ZIP dir " + JoinParts(shown_, *parts, n) + ": " + OsErrorText(error));
      }
      return base::Done{};
    }
    const std::string out_path = JoinParts(shown_, *parts, n);
    // A name without parts cannot be a file. Returning here also protects the n - 1 below, which
    // would wrap round to a huge unsigned number.
    if (n == 0) return Fail("Failed to create ZIP file " + out_path + ": " + OsErrorText(EISDIR));
    auto parent = OpenFolders(root_, *parts, n - 1, error);
    if (!parent) return Fail("Failed to create ZIP dir " + JoinParts(shown_, *parts, n - 1) + ": " + OsErrorText(error));
    const std::string leaf((*parts)[n - 1]);
    Fd out;
    // O_EXCL makes the first attempt fail when the name is taken, so existing files and links are
    // not written through. For a second "a.txt", attempt 0 gets EEXIST, the old file is unlinked
    // and attempt 1 creates a new one.
    for (int attempt = 0; attempt < 2 && out.get() < 0; ++attempt) {
      out.reset(openat(parent->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (out.get() >= 0) break;
      error = errno;
      if (error != EEXIST || attempt > 0) break;
      // A later entry with the same path replaces the file (never a folder).
      struct stat existing{};
      if (fstatat(parent->get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode)) {
        error = EISDIR;
        break;
      }
      if (unlinkat(parent->get(), leaf.c_str(), 0) != 0) {
        error = errno;
        break;
      }
    }
    if (out.get() < 0) return Fail("Failed to create ZIP file " + out_path + ": " + OsErrorText(error));

    auto write_error = [&](const std::string& text) { return Fail("Failed to write ZIP file " + out_path + ": " + text); };
    std::size_t filled = 0;
    for (;;) {
      // Reads are appended until the buffer is full, so many short reads become few large writes.
      const zip_int64_t got = zip_fread(file.get(), buffer.data() + filled, buffer.size() - filled);
      // libzip reports damaged data here too, including a checksum that does not match at the end
      // of the entry.
      if (got < 0) return write_error(zip_file_strerror(file.get()));
      if (got == 0) break;
      // Counts the bytes really unpacked, not the size the archive states, and checks before they
      // are written. Since written_ never passes byte_cap_, the subtraction cannot wrap: with a
      // cap of 100 and 90 written, 10 more bytes pass and 11 fail.
      if (static_cast<std::uint64_t>(got) > byte_cap_ - written_) {
        return write_error("unpacked data exceeds the limit of " + std::to_string(byte_cap_) + " bytes");
      }
      written_ += static_cast<std::uint64_t>(got);
      filled += static_cast<std::size_t>(got);
      // A full buffer must be emptied before the next read, because a read of length 0 returns 0
      // and would look like the end of the entry.
      if (filled == buffer.size()) {
        if (!WriteAll(out.get(), buffer.data(), filled, error)) return write_error(OsErrorText(error));
        filled = 0;
      }
    }
    if (!WriteAll(out.get(), buffer.data(), filled, error)) return write_error(OsErrorText(error));
    // Closed by hand because some file systems report a failed write only at close, and a
    // destructor would lose that. The release beforehand prevents a second close.
    if (close(out.release()) != 0) return write_error(OsErrorText(errno));
    return base::Done{};
  }

  zip_t* archive_;
  int root_;
  const std::string& shown_;
  std::uint64_t byte_cap_;
  // Runs on across entries, so the limit applies to the archive as a whole.
  std::uint64_t written_ = 0;
};

// Puts the unpacked folder `staging` in the place of `destination`.
Status SwapIn(const std::string& staging, const std::string& destination) {
  struct stat st{};
  // lstat looks at the name itself, so a link at the destination, even a dangling one, counts as
  // present and is replaced without touching its target.
  if (lstat(destination.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail("Failed to clear ZIP destination " + destination + ": " + OsErrorText(errno));
    if (rename(staging.c_str(), destination.c_str()) != 0) {
      return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(errno));
    }
    return base::Done{};
  }
  // Both names change places in one step, so there is no moment without a destination. Any
  // failure, such as a file system without this call, leads to the two renames below.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) == 0) {
    RemoveTree(staging);  // now the old content
    return base::Done{};
  }
  // Without an atomic exchange: move the old content aside first.
  const std::string old = staging + ".old";
  if (rename(destination.c_str(), old.c_str()) != 0) {
    return Fail("Failed to clear ZIP destination " + destination + ": " + OsErrorText(errno));
  }
  if (rename(staging.c_str(), destination.c_str()) != 0) {
    // Saved first, because the rename that puts the old content back may overwrite errno.
    const int error = errno;
    rename(old.c_str(), destination.c_str());
    return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(error));
  }
  RemoveTree(old);
  return base::Done{};
}

}  // namespace

Status ZipExtractor::Extract(const std::string& archive_path, const std::string& destination_in) const {
  Fd fd(open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail("Failed to open ZIP archive " + archive_path + ": " + OsErrorText(errno));
  struct stat archive_stat{};
  if (fstat(fd.get(), &archive_stat) != 0) {
    return Fail("Failed to open ZIP archive " + archive_path + ": " + OsErrorText(errno));
  }
  int zip_code = 0;
  // Ownership of the descriptor passes to libzip only on success; on failure `fd` still closes it.
  std::unique_ptr<zip_t, ZipCloser> archive(zip_fdopen(fd.get(), ZIP_RDONLY, &zip_code));
  if (!archive) return Fail("Failed to read ZIP archive: " + ZipErrorText(zip_code));
  fd.release();  // the archive owns it now
  const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
  if (entries < 0) return Fail("Failed to read ZIP archive: " + std::string(zip_strerror(archive.get())));

  std::string destination = destination_in;
  while (destination.size() > 1 && destination.back() == '/') destination.pop_back();
  if (static_cast<std::uint64_t>(entries) > limits_.max_entries) {
    return Fail("Failed to write ZIP file " + destination + ": the archive has " + std::to_string(entries) +
                " entries, more than the limit of " + std::to_string(limits_.max_entries));
  }
  const std::uint64_t archive_size = static_cast<std::uint64_t>(archive_stat.st_size);
  std::uint64_t byte_cap = limits_.min_written_bytes;
  // Dividing avoids an overflow in the comparison, and a multiple of 0 leaves just the fixed
  // minimum. With the defaults the switch lies at 32 MiB (1 GiB / 32): a 10 MiB archive may unpack
  // to 1 GiB, a 40 MiB one to 1280 MiB.
  if (limits_.archive_multiple != 0 && archive_size > byte_cap / limits_.archive_multiple) {
    byte_cap = archive_size > UINT64_MAX / limits_.archive_multiple ? UINT64_MAX : archive_size * limits_.archive_multiple;
  }

  const std::size_t slash = destination.rfind('/');
  // The parent of "pack" is ".", of "/pack" it is "/", and of "a/pack" it is "a".
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : destination.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? destination : destination.substr(slash + 1);
  // The swap renames the last path part, so it has to be a real name. "/" keeps its slash above
  // and ends here with an empty leaf.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(EINVAL));
  }
  if (!platform::MakeDirs(parent)) {
    return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(errno));
  }
  // Resolving the parent gives different spellings of one folder, such as "/data/x" and
  // "/data/./x", the same lock key. Only the parent is resolved, because the destination itself
  // may not exist yet; MakeDirs has to come first for the same reason.
  char* real_parent = realpath(parent.c_str(), nullptr);
  if (!real_parent) return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(errno));
  const std::string key = platform::JoinPath(real_parent, leaf);
  std::free(real_parent);
  DestinationLocks::Hold hold(Locks(), key);

  // Lies in the destination's own parent, so the renames stay in one folder. For "/data/pack" the
  // template is "/data/.pack.unpacking-XXXXXX", whose six X characters mkdtemp replaces in place.
  std::string staging = platform::JoinPath(parent, "." + leaf + ".unpacking-XXXXXX");
  if (!mkdtemp(staging.data())) {
    return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(errno));
  }
  // mkdtemp makes the folder accessible to its owner only, and this folder becomes the destination
  // itself.
  chmod(staging.c_str(), 0755);
  Fd root(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) {
    const int error = errno;
    RemoveTree(staging);
    return Fail("Failed to create ZIP destination " + destination + ": " + OsErrorText(error));
  }
  Unpacker unpacker(archive.get(), root.get(), destination, byte_cap);
  Status done = unpacker.Run(static_cast<std::uint64_t>(entries));
  root.reset();
  archive.reset();
  if (done) done = SwapIn(staging, destination);
  // Covers a failed unpack and a failed swap alike. After a successful swap the staging name has
  // already been moved or removed.
  if (!done) RemoveTree(staging);
  return done;
}

Status ExtractZip(const std::string& archive, const std::string& destination) {
  return ZipExtractor().Extract(archive, destination);
}

}  // namespace qm::shell::downloads
