/*
 * Moves body chunks from a transfer into a partial file, hashing them on the way, and then puts
 * the finished file in place. CheckResume yields the offset to continue from or clears the ground
 * for a fresh start. WritePartialFile takes chunks from the channel until the sender closes it,
 * writing and computing SHA-256 on its own thread while a second thread computes MD5 over the same
 * DigestState. FinishDownloadFiles comes last and needs the digests that WritePartialFile
 * answered.
 */
#include "shell/downloads/Partial.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>

#include "shell/base/Files.h"
#include "shell/base/TaskPool.h"
#include "shell/downloads/Digests.h"

namespace qm::shell::downloads {
namespace {

constexpr std::size_t kWriteBuffer = 1048576;

// "a/b/c" gives "a/b". Both "c" and "/c" give an empty string, which tells CheckResume that there
// is no folder to create.
std::string ParentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return std::string();
  return path.substr(0, slash);
}

// Writes all of `size` bytes; the errno of a failure.
int WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// The 1 MiB write buffer over an open file.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kWriteBuffer); }
  // On an early return this still tries to write the buffered bytes and closes the descriptor.
  // After Close, fd_ is -1 and nothing is left to do.
  ~BufferedFile() {
    if (fd_ >= 0) {
      (void)Flush();
      ::close(fd_);
    }
  }
  int Write(const Chunk& chunk) {
    // With 1,000,000 bytes buffered, 48,576 are free, so a chunk of 100,000 flushes first and is
    // then buffered. A chunk of the full buffer size or more also finds the buffer emptied here,
    // so writing it directly below keeps the bytes in order.
    if (chunk.size() > kWriteBuffer - buffer_.size()) {
      if (int error = Flush()) return error;
    }
    if (chunk.size() >= kWriteBuffer) return WriteAll(fd_, chunk.data(), chunk.size());
    buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
    return 0;
  }
  int Flush() {
    int error = WriteAll(fd_, buffer_.data(), buffer_.size());
    // Cleared even after a failed write, so the destructor does not write the same bytes a second
    // time.
    buffer_.clear();
    return error;
  }
  int Sync() { return ::fsync(fd_) == 0 ? 0 : errno; }
  int Close() {
    int fd = fd_;
    // Given up before the call, so the destructor never closes the descriptor again, even when
    // close reports an error.
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

// MD5 of the written chunks on a second thread, beside the writer's SHA-256,
// so the two digests cost no more time than the slower of them; the chunks
// then go back to the sender.
class Md5Lane {
 public:
  // At most 16 chunks wait here; beyond that Feed blocks the writer until the MD5 thread catches
  // up. The task uses members of this object, so the object must outlive it, which the wait in
  // Finish ensures.
  Md5Lane(DigestState& state, ChunkChannel& spent) : state_(state), spent_(spent), queue_(16) {
    done_ = base::BlockingPool().Spawn([this] {
      while (auto chunk = queue_.Receive()) {
        state_.UpdateMd5(chunk->data(), chunk->size());
        spent_.GiveBack(std::move(*chunk));
      }
    });
  }
  ~Md5Lane() { Finish(); }
  void Feed(Chunk chunk) { queue_.Send(std::move(chunk)); }
  void Finish() {
    if (finished_) return;
    finished_ = true;
    // Closing the sending end lets the task hash what is still queued and then leave its loop;
    // without it the wait below would never return.
    queue_.CloseSend();
    done_.wait();
  }

 private:
  DigestState& state_;
  ChunkChannel& spent_;
  ChunkChannel queue_;
  std::future<base::Result<base::Done>> done_;
  bool finished_ = false;
};

// Runs on every return path of WritePartialFile. A sender blocked on a full channel then wakes and
// gets false instead of waiting forever.
struct ReceiveCloser {
  ChunkChannel& chunks;
  ~ReceiveCloser() { chunks.CloseReceive(); }
};

}  // namespace

base::Result<std::optional<ResumeState>> CheckResume(const std::string& target, const std::string& url,
                                                     bool allow_resume) {
  std::string parent = ParentOf(target);
  if (!parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) {
      return base::Fail("Failed to create cache dir " + parent + ": " + base::OsErrorText(error.value()));
    }
  }
  std::optional<PartMeta> meta;
  // A sidecar that is absent, unreadable or malformed leaves meta empty, which ends in a fresh
  // start rather than an error.
  if (auto text = base::ReadFileText(SidecarPath(target, kPartMetaSuffix))) meta = ParsePartMeta(text.value());
  struct stat st {};
  bool have_part = ::stat(SidecarPath(target, kPartSuffix).c_str(), &st) == 0;
  // A partial file of 5000 bytes recorded for the same url resumes at offset 5000. An empty one is
  // removed, since it has nothing to continue.
  if (meta && have_part && allow_resume && st.st_size > 0 && meta->url == url) {
    return std::optional<ResumeState>(ResumeState{static_cast<std::uint64_t>(st.st_size), std::move(*meta)});
  }
  auto removed = RemovePartialFiles(target);
  if (!removed) return base::Fail(removed.error());
  return std::optional<ResumeState>{};
}

bool ChunkChannel::Send(Chunk chunk) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Senders and the receiver wait on the same condition variable, so changes are announced with
  // notify_all: waking a single waiter could pick one whose condition still does not hold.
  changed_.wait(lock, [&] { return receive_closed_ || queue_.size() < capacity_; });
  if (receive_closed_) return false;
  queue_.push_back(std::move(chunk));
  changed_.notify_all();
  return true;
}

void ChunkChannel::CloseSend() {
  std::lock_guard<std::mutex> lock(mutex_);
  send_closed_ = true;
  changed_.notify_all();
}

std::optional<Chunk> ChunkChannel::Receive() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return send_closed_ || !queue_.empty(); });
  // Tested on the queue and not on send_closed_, so chunks queued before CloseSend are still
  // delivered.
  if (queue_.empty()) return std::nullopt;
  Chunk chunk = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return chunk;
}

void ChunkChannel::CloseReceive() {
  std::lock_guard<std::mutex> lock(mutex_);
  receive_closed_ = true;
  queue_.clear();
  changed_.notify_all();
}

void ChunkChannel::GiveBack(Chunk chunk) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The spare list is capped at the channel's capacity; a chunk beyond that is simply freed.
  // clear() empties a kept chunk but leaves its storage for the next body bytes.
  if (spare_.size() >= capacity_) return;
  chunk.clear();
  spare_.push_back(std::move(chunk));
}

Chunk ChunkChannel::Spare() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.empty()) return Chunk();
  Chunk chunk = std::move(spare_.back());
  spare_.pop_back();
  return chunk;
}

base::Result<PartDigests> WritePartialFile(const std::string& target, const PartStart& start, ChunkChannel& chunks) {
  ReceiveCloser closer{chunks};
  const std::string part = SidecarPath(target, kPartSuffix);
  DigestState state;
  int fd = -1;
  if (const auto* resume = std::get_if<ResumeStart>(&start)) {
    // The digests must cover the whole file, so the old bytes go through the state before any new
    // chunk does.
    auto hashed = HashFileInto(part, state);
    if (!hashed) return base::Fail("Failed to read partial file " + part + ": " + hashed.error());
    // The writes below append at the file's current end. If the offset is 5000 but the file now
    // holds 5200 bytes, the new body would land in the wrong place.
    if (state.size() != resume->offset) return base::Fail("Partial file " + part + " changed while resuming");
    fd = ::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return base::Fail("Failed to open partial file " + part + ": " + base::OsErrorText(errno));
  } else {
    const auto& fresh = std::get<FreshStart>(start);
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return base::Fail("Failed to create partial file " + part + ": " + base::OsErrorText(errno));
    const std::string meta_path = SidecarPath(target, kPartMetaSuffix);
    auto written = WriteWholeFile(meta_path, EncodePartMeta(fresh.meta));
    // No BufferedFile owns the descriptor yet, so this path closes it by hand.
    if (!written) {
      ::close(fd);
      return base::Fail("Failed to write partial download metadata " + meta_path + ": " + written.error());
    }
  }
  BufferedFile file(fd);
  // Declared after state and file, so it is destroyed first: on an early return the MD5 thread has
  // ended before the state it updates goes away.
  Md5Lane md5(state, chunks);
  while (auto chunk = chunks.Receive()) {
    if (int error = file.Write(*chunk)) {
      return base::Fail("Failed to write partial file " + part + ": " + base::OsErrorText(error));
    }
    // Must come before Feed, which moves the chunk's bytes to the other thread.
    state.UpdateSha256(chunk->data(), chunk->size());
    md5.Feed(std::move(*chunk));
  }
  // Waits for the last MD5 update; state.Finish below would otherwise race with it and could miss
  // chunks.
  md5.Finish();
  if (int error = file.Flush()) return base::Fail("Failed to write partial file " + part + ": " + base::OsErrorText(error));
  // fsync covers only what the kernel has already received, so the buffer is flushed first.
  if (int error = file.Sync()) return base::Fail("Failed to flush partial file " + part + ": " + base::OsErrorText(error));
  PartDigests digests = state.Finish();
  if (int error = file.Close()) return base::Fail("Failed to flush partial file " + part + ": " + base::OsErrorText(error));
  return digests;
}

// The order matters. The old verified record goes first, so it cannot end up beside new content.
// The metadata goes only after the rename has succeeded, so a failed rename leaves both partial
// files for a later resume. The new record comes last because it stores the modification time of
// the file at its final path.
base::Status FinishDownloadFiles(const std::string& target, const PartDigests& digests) {
  ::unlink(SidecarPath(target, kVerifiedSuffix).c_str());
  const std::string part = SidecarPath(target, kPartSuffix);
  if (::rename(part.c_str(), target.c_str()) != 0) {
    return base::Fail("Failed to move " + part + " to " + target + ": " + base::OsErrorText(errno));
  }
  ::unlink(SidecarPath(target, kPartMetaSuffix).c_str());
  WriteVerifiedSidecar(target, digests);
  return base::Done{};
}

}  // namespace qm::shell::downloads
