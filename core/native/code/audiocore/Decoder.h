// File decoding for sounds and streams: WAV, FLAC, OGG and the other formats
// libsndfile reads, MP3 through libmpg123; resampling to the mixer rate with
// libsoxr.
//
// Control and streamer threads only (file I/O, allocation). One object is
// used by one thread at a time.
#pragma once

#include <limits>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audiocore/AudioCore.h"

struct soxr;

namespace qmaudio::detail {

// What a file may declare: rates from 1 kHz to 384 kHz keep a resampled
// length within 48 times the native one, and the channel count keeps a frame
// small. Anything outside is a format error.
inline constexpr int kMinFileRate = 1000;
inline constexpr int kMaxFileRate = 384000;
inline constexpr int kMaxFileChannels = 32;
// A sound decoded into memory holds at most 2^28 samples (1 GiB of floats,
// 46 min of stereo at 48 kHz); longer files are for streams.
inline constexpr std::int64_t kMaxSoundSamples = std::int64_t(1) << 28;
// A stream is addressed by 32-bit frame positions (loop points, positions).
inline constexpr std::int64_t kMaxStreamFrames = (std::int64_t(1) << 32) - 2;

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Opens `path`; on failure returns null and sets `*result`.
  static std::unique_ptr<Decoder> open(const std::string& path, Result* result);

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  // The length the header declares; a hint only, never trusted for sizes.
  std::int64_t frames() const { return frames_; }
  // True when the declared length fits in the file's bytes at the sample
  // size (uncompressed data that is all there): then it may be believed.
  bool lengthFitsFile() const {
    return frames_ > 0 && frames_ <= fileBytes_ / (std::int64_t(channels_) * std::max(bits_ / 8, 1));
  }
  SoundType type() const { return type_; }
  SoundFormat format() const { return format_; }
  int bits() const { return bits_; }

  // Reads up to `n` interleaved float frames; 0 at the end.
  virtual std::int64_t read(float* out, std::int64_t n) = 0;
  // Positions the next read at frame `frame` of the file.
  virtual bool seek(std::int64_t frame) = 0;

 protected:
  int channels_ = 0;
  int rate_ = 0;
  std::int64_t frames_ = 0;
  SoundType type_ = SoundType::Unknown;
  SoundFormat format_ = SoundFormat::Pcm16;
  int bits_ = 16;
  std::int64_t fileBytes_ = 0;
};

// A decoder read at `outRate`, addressable by data frame. The length is
// unknown (kUnknownLength) until measure() found it; until then reads end
// where the data does.
class ResampledReader {
 public:
  static constexpr std::int64_t kUnknownLength = std::numeric_limits<std::int64_t>::max();

  // May throw std::bad_alloc.
  ResampledReader(std::unique_ptr<Decoder> decoder, int outRate);
  ~ResampledReader();
  ResampledReader(const ResampledReader&) = delete;
  ResampledReader& operator=(const ResampledReader&) = delete;

  const Decoder& decoder() const { return *decoder_; }
  // False when the resampler could not be made.
  bool valid() const { return soxr_ != nullptr || decoder_->rate() == outRate_; }
  int channels() const { return decoder_->channels(); }
  int rate() const { return outRate_; }
  // Length in data frames once known, else kUnknownLength.
  std::int64_t frames() const { return frames_; }
  std::int64_t position() const { return pos_; }
  // The native length found: frames decoded since the last seek to the
  // start, or the declared length measure() believed.
  std::int64_t nativeFrames() const { return nativeRead_; }

  // Finds the length, at most `maxFrames` data frames: the declared one when
  // it fits the file (Decoder::lengthFitsFile), otherwise by decoding the
  // whole file once and going back to the start. ErrFormat when nothing
  // decodes, when it is longer, or when it cannot go back.
  Result measure(std::int64_t maxFrames);
  // Moves to data frame `frame`.
  bool seek(std::int64_t frame);
  // Reads up to `n` frames from the position; fewer only where the data ends.
  // Once the length is known, a source that ends earlier is padded with
  // silence up to it. Allocation-free after construction.
  std::int64_t read(float* out, std::int64_t n);

 private:
  bool refill();
  std::size_t outCapacity() const;

  std::unique_ptr<Decoder> decoder_;
  int outRate_;
  std::int64_t frames_ = kUnknownLength;
  std::int64_t pos_ = 0;        // data frame of the next frame handed out
  std::int64_t nativeRead_ = 0;
  soxr* soxr_ = nullptr;
  bool decoderDone_ = false;
  bool flushed_ = false;
  std::vector<float> in_;
  std::vector<float> out_;      // one chunk's resampled output
  std::vector<float> queue_;    // resampled frames not yet handed out
  std::size_t queueHead_ = 0;   // in samples
  std::int64_t skip_ = 0;       // output frames to drop after a seek
};

// Reads from the reader's position until the data ends into `samples`,
// growing with what decodes. ErrFormat when nothing does, ErrMemory past
// `maxSamples` or when memory runs out.
Result readAll(ResampledReader& reader, std::vector<float>* samples, std::int64_t maxSamples = kMaxSoundSamples);

}  // namespace qmaudio::detail
