/*
 * Runs the control side of the recorder and its writer thread. Open prepares the file, the encoder
 * and an empty ring before it starts the thread, and sets open_ last, so that Write finds
 * everything ready. Audio then goes from ring_ through scratch_ to Consume, which makes PCM or MP3
 * and passes it to WriteAll. CloseLocked undoes this in order: it shuts out Write, stops and joins
 * the thread, and only then finishes the file. The plain members need no lock in the writer,
 * because control threads do not change them between thread start and join.
 */
#include "LameEncoder.h"

#include "common/Log.h"
#include "platform/Text.h"

#include <lame/lame.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kChunkFrames = qm::dsp::kBlockFrames;
// LAME's worst case for one call: 1.25 x samples per channel + 7200 bytes.
constexpr std::size_t kMp3BufferBytes = kChunkFrames * 5 / 4 + 7200;
constexpr auto kWriterPoll = std::chrono::milliseconds(5);
constexpr auto kHeaderRefresh = std::chrono::seconds(1);

void PutU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
void PutU16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

void WavHeader(unsigned char (&h)[44]) {
  std::memcpy(h, "RIFF", 4);
  // Counts the header bytes after this field, 44 - 8 = 36, while there is no audio; PatchWavSizes
  // fills in the real sizes later.
  PutU32(h + 4, 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  PutU32(h + 16, 16);
  PutU16(h + 20, 1);
  PutU16(h + 22, 1);
  PutU32(h + 24, LameEncoder::kRate);
  PutU32(h + 28, LameEncoder::kRate * 2);
  PutU16(h + 32, 2);
  PutU16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  PutU32(h + 40, 0);
}

// Full scale maps to 32767 on both sides: 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16383.
std::int16_t ToPcm16(float v) {
  v = std::clamp(v, -1.0f, 1.0f);
  const long s = static_cast<long>(v * 32767.0f);  // truncates toward zero
  return static_cast<std::int16_t>(std::clamp(s, -32768L, 32767L));
}

}  // namespace

LameEncoder::LameEncoder()
    : ring_(std::size_t(kRate) * kRingSeconds * 2),
      scratch_(std::size_t(kChunkFrames) * 2),
      pcm_(kChunkFrames),
      mp3_(kMp3BufferBytes) {}

LameEncoder::~LameEncoder() {
  LockGuard guard(lock_);
  CloseLocked();
}

EngineResultCode LameEncoder::Open(const std::u16string& path) {
  LockGuard guard(lock_);
  CloseLocked();  // a running recording is finished, not cut
  // Cleared after CloseLocked, because finishing the previous file can store an error that would
  // freeze the new one.
  error_.store(0, std::memory_order_release);
  wav_bytes_ = 0;
  path_ = path;

  const std::string native = qm::platform::WideToUtf8(path);
  // Not blocking in open: a pipe without a reader fails at once (ENXIO);
  // writes block as usual.
  fd_ = ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd_ >= 0) {
    // With O_NONBLOCK left on, a full pipe would make write fail with EAGAIN, which WriteAll
    // treats as an error.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  if (fd_ < 0) {
    const EngineResultCode code =
        ReportFailure(1, qm::platform::LastError(), kLineOpen, EngineResultKind::FAIL, SourceTag(__FILE__));
    error_.store(code, std::memory_order_release);
    return code;
  }

  wav_ = path.find(kCalibrationMarker) != std::u16string::npos;
  if (wav_) {
    unsigned char header[44];
    WavHeader(header);
    WriteAll(header, sizeof header);  // header writes are not checked
  } else {
    lame_ = lame_init();
    if (!lame_ || lame_set_num_channels(lame_, 2) < 0 || lame_set_in_samplerate(lame_, kRate) < 0 ||
        lame_set_mode(lame_, STEREO) < 0 || lame_set_quality(lame_, 1) < 0 || lame_init_params(lame_) < 0) {
      if (lame_) lame_close(lame_);
      lame_ = nullptr;
      ::close(fd_);
      fd_ = -1;
      const EngineResultCode code =
          ReportFailure(1, ENOMEM, kLineEncoder, EngineResultKind::NO_MEMORY, SourceTag(__FILE__));
      error_.store(code, std::memory_order_release);
      return code;
    }
  }

  // Leftovers of a frozen recording are not part of this one.
  while (ring_.pop(scratch_.data(), scratch_.size()) > 0) {
  }
  // Cleared before the thread starts; a leftover true from the last Close would end the writer
  // after one pass.
  stop_.store(false, std::memory_order_release);
  writer_ = std::thread([this] { WriterRun(); });
  open_.store(true, std::memory_order_release);
  return 0;
}

EngineResultCode LameEncoder::Close() {
  LockGuard guard(lock_);
  return CloseLocked();
}

EngineResultCode LameEncoder::CloseLocked() {
  if (fd_ < 0) return error_.load(std::memory_order_acquire);

  // No new block enters the ring; wait out the ones being copied.
  open_.store(false);
  while (writers_.load() != 0) std::this_thread::yield();
  // Set only once writers_ is zero, so the writer's last pass finds every block that got into the
  // ring.
  stop_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();  // the writer drains the ring first

  if (error_.load(std::memory_order_acquire) == 0) {
    if (wav_) {
      PatchWavSizes();
    } else if (lame_) {
      // LAME keeps samples back until a frame is full, so without this call the end of the
      // recording would be missing.
      const int n = lame_encode_flush(lame_, mp3_.data(), static_cast<int>(mp3_.size()));
      if (n < 0) {
        StoreError(MakeEngineResult(EngineResultKind::WRITE_FAILED, kLineFlush, qm::platform::LastError()));
      } else if (n > 0 && !WriteAll(mp3_.data(), std::size_t(n))) {
        StoreError(MakeEngineResult(EngineResultKind::WRITE_FAILED, kLineFlushWrite, qm::platform::LastError()));
      }
    }
  }

  ::close(fd_);
  fd_ = -1;
  if (lame_) lame_close(lame_);
  lame_ = nullptr;
  wav_ = false;
  wav_bytes_ = 0;
  return error_.load(std::memory_order_acquire);
}

// Replaces any stored code, unlike StoreError, which keeps the first one.
void LameEncoder::SetError(EngineResultCode code) {
  LockGuard guard(lock_);
  if (fd_ >= 0 && lame_) error_.store(code, std::memory_order_release);
}

EngineResultCode LameEncoder::PendingError() {
  LockGuard guard(lock_);
  return (fd_ >= 0 && lame_) ? error_.load(std::memory_order_acquire) : 0;
}

void LameEncoder::WriterRun() {
  auto lastPatch = std::chrono::steady_clock::now();
  for (;;) {
    // Read the stop flag before draining: what was pushed before Close set
    // it is in the ring by now.
    const bool stopping = stop_.load(std::memory_order_acquire);
    std::size_t got;
    // The ring is emptied even after an error, with the audio thrown away. got counts floats, two
    // per frame.
    while ((got = ring_.pop(scratch_.data(), scratch_.size())) > 0) {
      if (error_.load(std::memory_order_acquire) == 0) Consume(static_cast<std::uint32_t>(got / 2));
    }
    if (stopping) return;
    if (wav_ && std::chrono::steady_clock::now() - lastPatch >= kHeaderRefresh) {
      if (error_.load(std::memory_order_acquire) == 0) PatchWavSizes();
      lastPatch = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(kWriterPoll);
  }
}

void LameEncoder::Consume(std::uint32_t frames) {
  const float* s = scratch_.data();
  if (wav_) {
    // Write puts a mono source on both sides, so the average gives back the same sample.
    for (std::uint32_t i = 0; i < frames; ++i) pcm_[i] = ToPcm16((s[2 * i] + s[2 * i + 1]) * 0.5f);
    if (!WriteAll(pcm_.data(), std::size_t(frames) * 2)) {
      StoreError(MakeEngineResult(EngineResultKind::WRITE_FAILED, kLineWavWrite, qm::platform::LastError()));
      return;
    }
    // Added only after a complete write, so the header never claims audio the file lacks.
    wav_bytes_ += std::uint64_t(frames) * 2;
    return;
  }
  const int n = lame_encode_buffer_interleaved_ieee_float(lame_, s, static_cast<int>(frames), mp3_.data(),
                                                          static_cast<int>(mp3_.size()));
  // Zero bytes is normal: LAME took the samples but has no full frame to hand out yet.
  if (n < 0 || (n > 0 && !WriteAll(mp3_.data(), std::size_t(n)))) {
    StoreError(MakeEngineResult(EngineResultKind::WRITE_FAILED, kLineMp3Write, qm::platform::LastError()));
  }
}

bool LameEncoder::WriteAll(const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    size -= std::size_t(n);
  }
  return true;
}

// Uses pwrite, so the position at which WriteAll appends does not move.
void LameEncoder::PatchWavSizes() {
  // The RIFF size is data + 36, so 1000 audio bytes give 1036. Beyond 4294967259 bytes that sum
  // would not fit in 32 bits, and both fields hold 0xFFFFFFFF.
  const std::uint32_t data = wav_bytes_ > 0xFFFFFFFFull - 36 ? 0xFFFFFFFFu : std::uint32_t(wav_bytes_);
  unsigned char v[4];
  PutU32(v, data == 0xFFFFFFFFu ? data : data + 36);
  (void)::pwrite(fd_, v, 4, 4);
  PutU32(v, data);
  (void)::pwrite(fd_, v, 4, 40);
}
