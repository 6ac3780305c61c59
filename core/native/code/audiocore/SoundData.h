// Sample data of a sound, in the form the mixer reads it.
//
//   MemoryData  a decoded file, float, at the mixer rate.
//   UserData    a user buffer (PCM16 or float) at its own rate; the record
//               path writes it while a channel may read it (a looping ring).
//   StreamData  a file read from disk while it plays: a small cache of
//               decoded pages that the streamer thread fills ahead of the
//               play position.
//
// Threads: the mixer reads every kind without locks (the sample accessors and
// StreamData::findPage are real-time safe). UserData::write runs on a record
// thread (one at a time). StreamData's page filling runs on the streamer
// thread. Construction and destruction: control thread, once the mixer can no
// longer reach the data (the graph holds it until then).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiocore/AudioCore.h"

namespace qmaudio::detail {

class ResampledReader;

enum class DataKind : std::uint8_t { Memory, User, Stream };

struct SoundData {
  SoundData(DataKind k, int ch, int r, std::int64_t n) : kind(k), channels(ch), rate(r), frames(n) {}
  virtual ~SoundData() = default;
  const DataKind kind;
  const int channels;        // channels of the data
  const int rate;            // rate of the data (frames per second)
  const std::int64_t frames; // length in data frames
};

struct MemoryData final : SoundData {
  MemoryData(int ch, int r, std::vector<float> s)
      : SoundData(DataKind::Memory, ch, r, std::int64_t(s.size()) / (ch > 0 ? ch : 1)), samples(std::move(s)) {}
  float at(std::int64_t frame, int ch) const noexcept { return samples[std::size_t(frame * channels + ch)]; }
  const std::vector<float> samples;
};

struct UserData final : SoundData {
  UserData(int ch, int r, std::int64_t n, SoundFormat f);

  float at(std::int64_t frame, int ch) const noexcept {
    std::size_t i = std::size_t(frame * channels + ch);
    if (format == SoundFormat::Pcm16)
      return float(std::atomic_ref<std::int16_t>(pcm16[i]).load(std::memory_order_relaxed)) * (1.0f / 32768.0f);
    return std::atomic_ref<float>(pcmf[i]).load(std::memory_order_relaxed);
  }

  // Record side. Starts writing at frame 0.
  void beginRecording(bool loop) noexcept;
  // Appends `n` interleaved frames of `srcChannels` channels (converted to the
  // buffer's channels). Returns false once a non-looping buffer is full.
  bool write(const float* src, std::int64_t n, int srcChannels) noexcept;
  bool write16(const std::int16_t* src, std::int64_t n, int srcChannels) noexcept;
  std::uint32_t recordPosition() const noexcept { return writePos.load(std::memory_order_acquire); }

  const SoundFormat format;
  std::unique_ptr<std::int16_t[]> pcm16;
  std::unique_ptr<float[]> pcmf;

 private:
  void store(std::int64_t frame, int ch, float v) noexcept;
  std::atomic<std::uint32_t> writePos{0};
  std::atomic<bool> loop_{true};
  std::atomic<bool> full_{false};
};

struct StreamData final : SoundData {
  static constexpr std::int64_t kPageFrames = 16384;
  static constexpr int kSlots = 8;
  static constexpr int kAheadPages = 4;

  StreamData(int ch, int r, std::int64_t n, std::unique_ptr<ResampledReader> reader);
  ~StreamData() override;

  // Mixer: the page's samples, or null when it is not cached.
  const float* findPage(std::int64_t page) const noexcept {
    for (const Slot& s : slots)
      if (s.page.load(std::memory_order_acquire) == page) return s.data.get();
    return nullptr;
  }
  // Mixer: true when the slot holding `page` still holds it (after reading).
  bool stillHolds(const float* data, std::int64_t page) const noexcept {
    std::atomic_thread_fence(std::memory_order_acquire);
    for (const Slot& s : slots)
      if (s.data.get() == data) return s.page.load(std::memory_order_relaxed) == page;
    return false;
  }
  static float load(const float* page, std::int64_t index) noexcept {
    return std::atomic_ref<float>(const_cast<float&>(page[index])).load(std::memory_order_relaxed);
  }

  // Published by the mixer for the streamer's prefetch.
  std::atomic<std::int64_t> playPos{0};
  std::atomic<std::uint64_t> loopRange{0};   // start << 32 | end, data frames
  std::atomic<int> loopsLeft{0};
  std::atomic<bool> looping{false};
  std::atomic<std::uint32_t> starved{0};     // blocks that met a missing page

  // Streamer thread: fills the pages the play position needs next. Returns
  // true when it decoded something.
  bool fill() noexcept;
  // True when every page of [from, from + count) (in play order) is cached.
  bool ready(std::int64_t from, std::int64_t count) const noexcept;
  // Control: decodes the first pages before the stream is handed out.
  void prime();

 private:
  struct Slot {
    std::atomic<std::int64_t> page{-1};
    std::unique_ptr<float[]> data;
  };
  // Pages the play position reaches next, in order, at most kAheadPages + 1.
  int neededPages(std::int64_t* out) const noexcept;
  bool decodePage(Slot& slot, std::int64_t page) noexcept;

  std::array<Slot, kSlots> slots;
  std::unique_ptr<ResampledReader> reader_;
  std::vector<float> scratch_;
};

}  // namespace qmaudio::detail
