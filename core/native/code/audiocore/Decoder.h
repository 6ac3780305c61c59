// File decoding for sounds and streams: WAV, FLAC, OGG and the other formats
// libsndfile reads, MP3 through libmpg123; resampling to the mixer rate with
// libsoxr.
//
// Control and streamer threads only (file I/O, allocation). One object is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audiocore/AudioCore.h"

struct soxr;

namespace qmaudio::detail {

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Opens `path`; on failure returns null and sets `*result`.
  static std::unique_ptr<Decoder> open(const std::string& path, Result* result);

  int channels() const { return channels_; }
  int rate() const { return rate_; }
  std::int64_t frames() const { return frames_; }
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
};

// A decoder read at `outRate`: exactly frames() data frames, the file's length
// at the new rate, addressable by data frame.
class ResampledReader {
 public:
  ResampledReader(std::unique_ptr<Decoder> decoder, int outRate);
  ~ResampledReader();
  ResampledReader(const ResampledReader&) = delete;
  ResampledReader& operator=(const ResampledReader&) = delete;

  const Decoder& decoder() const { return *decoder_; }
  // False when the resampler could not be made.
  bool valid() const { return soxr_ != nullptr || decoder_->rate() == outRate_; }
  int channels() const { return decoder_->channels(); }
  int rate() const { return outRate_; }
  std::int64_t frames() const { return frames_; }
  std::int64_t position() const { return pos_; }

  // Moves to data frame `frame`.
  bool seek(std::int64_t frame);
  // Reads up to `n` frames from the position; fewer only at the end.
  std::int64_t read(float* out, std::int64_t n);

 private:
  bool refill();

  std::unique_ptr<Decoder> decoder_;
  int outRate_;
  std::int64_t frames_ = 0;
  std::int64_t pos_ = 0;        // data frame of the next frame handed out
  soxr* soxr_ = nullptr;
  bool decoderDone_ = false;
  bool flushed_ = false;
  std::vector<float> in_;
  std::vector<float> queue_;    // resampled frames not yet handed out
  std::size_t queueHead_ = 0;   // in samples
  std::int64_t skip_ = 0;       // output frames to drop after a seek
};

// Reads everything from the reader's position into `samples`.
Result readAll(ResampledReader& reader, std::vector<float>* samples);

}  // namespace qmaudio::detail
