/*
 * Implements the write side of user buffers and the page cache behind streamed sounds. A recording
 * passes from write16 or write through store into the buffer, and writePos is published once at
 * the end of a call. For a stream, fill turns the published play position and loop into a list of
 * needed pages and decodes one missing page into a slot that holds none of them. Readers take no
 * lock, because samples and page ids are atomics. fill and decodePage share the reader and a
 * scratch buffer, so one thread at a time may run them.
 */
#include "audiocore/SoundData.h"

#include <algorithm>
#include <cmath>

#include "audiocore/Decoder.h"

namespace qmaudio::detail {

// ---- UserData ----

UserData::UserData(int ch, int r, std::int64_t n, SoundFormat f) : SoundData(DataKind::User, ch, r, n), format(f) {
  const std::size_t count = std::size_t(n) * std::size_t(ch);
  // The trailing parentheses zero the samples, so a channel that reads ahead of the recording
  // plays silence.
  if (f == SoundFormat::Pcm16) pcm16.reset(new std::int16_t[count]());
  else pcmf.reset(new float[count]());
}

void UserData::beginRecording(bool loop) noexcept {
  loop_ = loop;
  full_ = false;
  writePos.store(0, std::memory_order_release);
}

// The clamp keeps the scaled value inside 16 bits: 1.5 is stored as 32767 and not wrapped to a
// negative number. Float buffers keep values beyond 1.0 unchanged. The mixer may read the same
// sample meanwhile, hence the atomic access.
void UserData::store(std::int64_t frame, int ch, float v) noexcept {
  const std::size_t i = std::size_t(frame * channels + ch);
  if (format == SoundFormat::Pcm16) {
    float s = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    std::atomic_ref<std::int16_t>(pcm16[i]).store(std::int16_t(std::lrint(s)), std::memory_order_relaxed);
  } else {
    std::atomic_ref<float>(pcmf[i]).store(v, std::memory_order_relaxed);
  }
}

// A mono buffer gets the mean of the first two source channels. Otherwise missing source channels
// repeat the last one, so a mono source fills both sides of a stereo buffer. Without looping,
// false comes back as soon as the last frame is stored, even if the input ended exactly there: 4
// frames, position 2 and n = 2 give false and position 4.
bool UserData::write(const float* src, std::int64_t n, int srcChannels) noexcept {
  if (full_ || srcChannels <= 0 || frames <= 0) return false;
  std::int64_t pos = writePos.load(std::memory_order_relaxed);
  for (std::int64_t i = 0; i < n; ++i) {
    const float* f = src + i * srcChannels;
    if (channels == 1 && srcChannels >= 2) {
      store(pos, 0, 0.5f * (f[0] + f[1]));
    } else {
      for (int c = 0; c < channels; ++c) store(pos, c, f[std::min(c, srcChannels - 1)]);
    }
    if (++pos >= frames) {
      if (!loop_) {
        full_ = true;
        writePos.store(std::uint32_t(frames), std::memory_order_release);
        return false;
      }
      pos = 0;
    }
  }
  writePos.store(std::uint32_t(pos), std::memory_order_release);
  return true;
}

bool UserData::write16(const std::int16_t* src, std::int64_t n, int srcChannels) noexcept {
  // Small stack chunks keep this allocation-free.
  float tmp[256 * 8];
  const int ch = std::clamp(srcChannels, 1, 8);
  std::int64_t done = 0;
  while (done < n) {
    const std::int64_t m = std::min<std::int64_t>(256, n - done);
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (std::int64_t i = 0; i < m * ch; ++i) tmp[i] = float(src[(done * ch) + i]) * (1.0f / 32768.0f);
    if (!write(tmp, m, ch)) return false;
    done += m;
  }
  return true;
}

// ---- StreamData ----

StreamData::StreamData(int ch, int r, std::int64_t n, std::unique_ptr<ResampledReader> reader)
    : SoundData(DataKind::Stream, ch, r, n), reader_(std::move(reader)) {
  // Page buffers and scratch space are allocated once here, so that filling a page later needs no
  // allocation of its own.
  for (Slot& s : slots) s.data.reset(new float[std::size_t(kPageFrames) * std::size_t(ch)]());
  scratch_.resize(std::size_t(kPageFrames) * std::size_t(ch));
}

StreamData::~StreamData() = default;

namespace {

// Walks the play order from `from` for `count` frames, honouring the loop,
// and lists the pages it touches (at most `max`).
int WalkPages(std::int64_t from, std::int64_t count, std::int64_t length, std::uint64_t loopRange, bool looping,
              std::int64_t* out, int max) {
  const std::int64_t P = StreamData::kPageFrames;
  const std::int64_t ls = std::int64_t(loopRange >> 32);
  const std::int64_t le = std::min<std::int64_t>(std::int64_t(loopRange & 0xFFFFFFFFu), length - 1);
  // The loop end is inclusive, and a position already past it plays on to the end of the data.
  // Example with length 100000, loop 0 to 40000, from 30000 and count 65536: the walk covers page
  // 1, then page 2 up to frame 40001, wraps to page 0, meets pages 1 and 2 again and stops at the
  // second wrap. The list is 1, 2, 0.
  looping = looping && ls <= le && from <= le;
  int n = 0;
  int wraps = 0;
  std::int64_t f = std::clamp<std::int64_t>(from, 0, std::max<std::int64_t>(0, length - 1));
  while (count > 0 && n < max && f < length) {
    const std::int64_t page = f / P;
    bool seen = false;
    for (int k = 0; k < n; ++k) seen = seen || out[k] == page;
    if (!seen) out[n++] = page;
    std::int64_t end = std::min((page + 1) * P, length);
    if (looping && f <= le && le < end) end = le + 1;
    count -= end - f;
    f = end;
    if (looping && f == le + 1) {
      // The second wrap visits no page the first one did not.
      if (++wraps == 2) break;
      f = ls;
    }
  }
  return n;
}

}  // namespace

// The window starts 4 frames behind the play position, so a page just left is still wanted. At
// position 16385 it starts at 16381 and its 65536 frames touch pages 0 to 4, which is why the list
// has room for kAheadPages + 1 entries.
int StreamData::neededPages(std::int64_t* out) const noexcept {
  const std::int64_t from = std::max<std::int64_t>(0, playPos.load(std::memory_order_relaxed) - 4);
  return WalkPages(from, kAheadPages * kPageFrames, frames, loopRange.load(std::memory_order_relaxed),
                   looping.load(std::memory_order_relaxed), out, kAheadPages + 1);
}

bool StreamData::ready(std::int64_t from, std::int64_t count) const noexcept {
  std::int64_t pages[8];
  int n = WalkPages(from, count, frames, loopRange.load(std::memory_order_relaxed),
                    looping.load(std::memory_order_relaxed), pages, 8);
  for (int i = 0; i < n; ++i)
    if (!findPage(pages[i])) return false;
  return true;
}

bool StreamData::decodePage(Slot& slot, std::int64_t page) noexcept {
  const std::int64_t start = page * kPageFrames;
  // Pages read in sequence need no seek. If a seek fails, the slot is untouched and its old page
  // stays usable.
  if (reader_->position() != start && !reader_->seek(start)) return false;
  const std::int64_t want = std::min(kPageFrames, frames - start);
  std::int64_t got = reader_->read(scratch_.data(), want);
  // The rest of a short last page becomes silence. A failed read gives a wholly silent page that
  // is still published, so fill does not try it again while it stays cached.
  std::fill(scratch_.begin() + std::ptrdiff_t(std::max<std::int64_t>(got, 0) * channels), scratch_.end(), 0.0f);
  // Seqlock-style publication: the mixer checks the page id after reading.
  slot.page.store(-1, std::memory_order_relaxed);
  // The fence orders the -1 before the new samples: a reader that picked up a new sample then
  // finds a changed id in stillHolds and can discard what it read.
  std::atomic_thread_fence(std::memory_order_release);
  float* dst = slot.data.get();
  for (std::size_t i = 0; i < scratch_.size(); ++i)
    std::atomic_ref<float>(dst[i]).store(scratch_[i], std::memory_order_relaxed);
  slot.page.store(page, std::memory_order_release);
  return true;
}

bool StreamData::fill() noexcept {
  std::int64_t need[kAheadPages + 1];
  const int n = neededPages(need);
  for (int i = 0; i < n; ++i) {
    if (findPage(need[i])) continue;
    // Evict a slot that holds nothing needed.
    Slot* victim = nullptr;
    // An empty slot is preferred; failing that, the last slot with an unneeded page is taken. At
    // most 5 pages are needed and one of them is missing, so at least 4 of the 8 slots are open to
    // eviction.
    for (Slot& s : slots) {
      const std::int64_t held = s.page.load(std::memory_order_relaxed);
      bool keep = false;
      for (int k = 0; k < n; ++k) keep = keep || held == need[k];
      if (!keep) {
        victim = &s;
        if (held < 0) break;
      }
    }
    if (!victim) return false;
    // One page per call lets Streamer::run take the streams in turn, so one stream with a cold
    // cache does not hold up the others for long.
    return decodePage(*victim, need[i]);
  }
  return false;
}

// For a new stream at position 0 this decodes pages 0 to 3, or fewer for a short file. It has to
// finish before the stream goes to the Streamer, whose thread uses the same reader.
void StreamData::prime() {
  while (fill()) {
  }
}

}  // namespace qmaudio::detail
