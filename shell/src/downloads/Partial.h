// The file side of a transfer: the resume check before each attempt, the
// partial-file writer fed through a bounded channel, and the promotion of a
// verified partial file onto its target. Each runs on the blocking pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "shell/base/Result.h"
#include "shell/downloads/Item.h"
#include "shell/downloads/Sidecars.h"

namespace qm::shell::downloads {

struct ResumeState {
  std::uint64_t offset = 0;  // the partial file's length (never 0)
  PartMeta meta;
};

// Creates the target's folder ("Failed to create cache dir <dir>: <error>");
// the partial file to continue when its sidecar is for `url` and resuming
// is allowed; otherwise removes both partial files and answers nothing.
base::Result<std::optional<ResumeState>> CheckResume(const std::string& target, const std::string& url,
                                                     bool allow_resume);

using Chunk = std::vector<char>;

// The bounded channel of body chunks from the transfer to the writer.
class ChunkChannel {
 public:
  explicit ChunkChannel(std::size_t capacity = 64) : capacity_(capacity) {}
  // Waits while the channel is full; false when the receiver has closed it.
  bool Send(Chunk chunk);
  // The sender is done: the receiver drains what is queued.
  void CloseSend();
  // Waits for a chunk; nothing when the sender closed and all are taken.
  std::optional<Chunk> Receive();
  // The receiver stops: queued chunks are dropped, Send answers false.
  void CloseReceive();
  // A spent chunk's storage back to the sender, and a spare one (empty, with
  // capacity when one was given back): the chunks' memory is reused.
  void GiveBack(Chunk chunk);
  Chunk Spare();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  std::vector<Chunk> spare_;
  std::size_t capacity_;
  bool send_closed_ = false;
  bool receive_closed_ = false;
};

struct FreshStart {
  PartMeta meta;
};
struct ResumeStart {
  std::uint64_t offset = 0;
};
using PartStart = std::variant<FreshStart, ResumeStart>;

// Writes the chunks into T.part (fresh: created with its sidecar before any
// body byte; resumed: the existing bytes hashed first and appended to) and
// answers the digests of the whole partial file once the channel is closed
// and drained and the data is on disk. Closes the receiving end on return.
base::Result<PartDigests> WritePartialFile(const std::string& target, const PartStart& start, ChunkChannel& chunks);

// Removes T.verified, renames T.part onto T ("Failed to move <part> to <T>:
// <error>"), removes T.part.meta and writes T.verified.
base::Status FinishDownloadFiles(const std::string& target, const PartDigests& digests);

}  // namespace qm::shell::downloads
