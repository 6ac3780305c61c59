// The recorder: writes float blocks that arrive from audio callbacks into an
// MP3 file (LAME, stereo, 48 kHz, quality 1) or, when the path contains
// "_SoundCalibration_Mono.wav", a 16-bit mono 48 kHz WAV file.
//
// Threads:
//   - Write: the mixer thread. Real-time safe: it copies the block into a
//     ring and returns; no lock, no allocation, no file I/O.
//   - Open, Close, SetError, PendingError, the destructor: control threads
//     (RPC, export worker, event stream); serialised by the object's lock.
//   - A writer thread of the object's own, running while a file is open,
//     converts or encodes the ring's audio and writes the file. It keeps the
//     WAV header's sizes current about once a second, so a process that dies
//     mid-recording leaves a playable file.
//
// Errors freeze the file: once an error is stored, later blocks are dropped
// and Close closes without finishing; the error stays until the next Open.
// A writer that falls more than the ring's length behind stores an error too
// (audio is never silently lost).
#pragma once

#include "common/EngineResult.h"
#include "common/Locks.h"
#include "dsp/SpscRing.h"
#include "dsp/StreamFormat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct lame_global_struct;

class LameEncoder {
 public:
  // Paths containing this text are recorded as WAV.
  static constexpr const char16_t* kCalibrationMarker = u"_SoundCalibration_Mono.wav";
  static constexpr std::uint32_t kRate = qm::dsp::kSampleRate;
  // Seconds of stereo audio the ring holds for a late writer.
  static constexpr std::uint32_t kRingSeconds = 4;

  LameEncoder();
  // Finishes an open file (final flush, WAV sizes).
  ~LameEncoder();
  LameEncoder(const LameEncoder&) = delete;
  LameEncoder& operator=(const LameEncoder&) = delete;

  // Finishes any open file first, then creates or truncates `path`.
  EngineResultCode Open(const std::u16string& path);
  // Appends `frames` frames interleaved by `channels`: one channel is
  // recorded on both sides, more channels give their first two. Returns the
  // stored error (0 while all is well).
  EngineResultCode Write(const float* samples, std::uint32_t frames, std::uint32_t channels) noexcept;
  // Finishes (flush or size patch) unless an error is stored, closes, and
  // returns the stored error, which stays until the next Open.
  EngineResultCode Close();
  // Stores `code` as the error while an MP3 file is open; otherwise nothing.
  void SetError(EngineResultCode code);
  // The stored error while an MP3 file is open, else 0.
  EngineResultCode PendingError();

  bool IsOpen() const noexcept { return open_.load(std::memory_order_acquire); }

  // Result codes (line field as recorded by the engine's error list).
  static constexpr std::uint32_t kLineOpen = 31;
  static constexpr std::uint32_t kLineOverrun = 94;
  static constexpr std::uint32_t kLineWavWrite = 124;
  static constexpr std::uint32_t kLineMp3Write = 140;
  static constexpr std::uint32_t kLineFlushWrite = 174;
  static constexpr std::uint32_t kLineFlush = 177;
  static constexpr std::uint32_t kLineEncoder = 178;

 private:
  void StoreError(EngineResultCode code) noexcept;
  void WriterRun();
  // Converts or encodes `frames` stereo frames from the scratch buffer.
  void Consume(std::uint32_t frames);
  bool WriteAll(const void* data, std::size_t size);
  void PatchWavSizes();
  EngineResultCode CloseLocked();

  CriticalSection lock_;
  std::u16string path_;
  int fd_ = -1;
  lame_global_struct* lame_ = nullptr;
  bool wav_ = false;
  std::uint64_t wav_bytes_ = 0;  // writer thread while open, then Close

  qm::dsp::SpscRing ring_;
  std::atomic<bool> open_{false};
  std::atomic<int> writers_{0};  // Write calls in progress
  std::atomic<bool> stop_{false};
  std::atomic<EngineResultCode> error_{0};
  std::thread writer_;

  std::vector<float> scratch_;             // stereo frames popped by the writer
  std::vector<std::int16_t> pcm_;          // WAV samples
  std::vector<unsigned char> mp3_;         // encoder output
};
