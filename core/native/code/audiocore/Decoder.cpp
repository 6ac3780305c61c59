/*
 * Opens an audio file through libmpg123 or libsndfile and hands its samples out as interleaved
 * floats at a chosen rate. Decoder::open picks the library and fills in the file's properties; a
 * ResampledReader then takes ownership of the decoder. Its read() copies from a queue that
 * refill() loads chunk by chunk, through soxr when the rates differ. A seek empties the queue and
 * moves the decoder, so no old samples leak into the new position. measure() fixes the length that
 * bounds later reads and seeks, and readAll() collects what remains into one vector.
 */
#include "audiocore/Decoder.h"

#include <mpg123.h>
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <sys/stat.h>

namespace qmaudio::detail {

namespace {

constexpr std::int64_t kChunkFrames = 4096;

class SndfileDecoder final : public Decoder {
 public:
  static std::unique_ptr<Decoder> open(const std::string& path, Result* result) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
      *result = Result::ErrFileBad;
      return nullptr;
    }
    if (info.channels <= 0 || info.channels > kMaxFileChannels || info.samplerate < kMinFileRate ||
        info.samplerate > kMaxFileRate) {
      sf_close(f);
      *result = Result::ErrFormat;
      return nullptr;
    }
    // From here the object owns the handle and its destructor closes it; the check above still had
    // to close it by hand.
    auto d = std::unique_ptr<SndfileDecoder>(new SndfileDecoder(f));
    d->channels_ = info.channels;
    d->rate_ = info.samplerate;
    d->frames_ = std::max<sf_count_t>(info.frames, 0);
    switch (info.format & SF_FORMAT_TYPEMASK) {
      case SF_FORMAT_WAV: case SF_FORMAT_WAVEX: case SF_FORMAT_RF64: d->type_ = SoundType::Wav; break;
      case SF_FORMAT_FLAC: d->type_ = SoundType::Flac; break;
      case SF_FORMAT_OGG: d->type_ = SoundType::OggVorbis; break;
      case SF_FORMAT_MPEG: d->type_ = SoundType::Mp3; break;
      default: d->type_ = SoundType::Other; break;
    }
    // The sample size also feeds lengthFitsFile(). Compressed data such as Vorbis takes the 16-bit
    // default, so its declared length normally needs more bytes than the file has, and measure()
    // decodes instead of believing it.
    switch (info.format & SF_FORMAT_SUBMASK) {
      case SF_FORMAT_PCM_S8: case SF_FORMAT_PCM_U8: d->format_ = SoundFormat::Pcm8; d->bits_ = 8; break;
      case SF_FORMAT_PCM_24: d->format_ = SoundFormat::Pcm24; d->bits_ = 24; break;
      case SF_FORMAT_PCM_32: d->format_ = SoundFormat::Pcm32; d->bits_ = 32; break;
      case SF_FORMAT_FLOAT: case SF_FORMAT_DOUBLE: d->format_ = SoundFormat::PcmFloat; d->bits_ = 32; break;
      default: d->format_ = SoundFormat::Pcm16; d->bits_ = 16; break;
    }
    return d;
  }
  ~SndfileDecoder() override { sf_close(file_); }
  std::int64_t read(float* out, std::int64_t n) override {
    sf_count_t got = sf_readf_float(file_, out, n);
    return got > 0 ? got : 0;
  }
  bool seek(std::int64_t frame) override { return sf_seek(file_, frame, SEEK_SET) == frame; }

 private:
  explicit SndfileDecoder(SNDFILE* f) : file_(f) {}
  SNDFILE* file_;
};

class Mpg123Decoder final : public Decoder {
 public:
  static std::unique_ptr<Decoder> open(const std::string& path, Result* result) {
    static std::once_flag once;
    std::call_once(once, [] { mpg123_init(); });
    int err = MPG123_OK;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    if (!h) {
      *result = Result::ErrMemory;
      return nullptr;
    }
    // The handle is owned from here on, so the error returns below free it through the destructor.
    auto d = std::unique_ptr<Mpg123Decoder>(new Mpg123Decoder(h));
    mpg123_param(h, MPG123_FLAGS, MPG123_GAPLESS | MPG123_QUIET | MPG123_FORCE_FLOAT, 0.0);
    // Drops the default output formats and allows only 32-bit float at the rates the library
    // lists, because read() lets mpg123 write straight into a float buffer.
    mpg123_format_none(h);
    const long* rates = nullptr;
    std::size_t numRates = 0;
    mpg123_rates(&rates, &numRates);
    for (std::size_t i = 0; i < numRates; ++i)
      mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_open(h, path.c_str()) != MPG123_OK) {
      *result = Result::ErrFileBad;
      return nullptr;
    }
    long rate = 0;
    int channels = 0, enc = 0;
    // The scan walks the whole file, so mpg123_length() below rests on counted frames and not on
    // an estimate from the bitrate.
    if (mpg123_scan(h) != MPG123_OK || mpg123_getformat(h, &rate, &channels, &enc) != MPG123_OK) {
      *result = Result::ErrFileBad;
      return nullptr;
    }
    if (rate < kMinFileRate || rate > kMaxFileRate || channels <= 0 || channels > kMaxFileChannels) {
      *result = Result::ErrFormat;
      return nullptr;
    }
    // Pins the output to the format just found: read() counts with a fixed frame size, which a
    // change of rate or channels inside the stream must not alter.
    mpg123_format_none(h);
    mpg123_format(h, rate, channels, enc);
    off_t length = mpg123_length(h);
    if (length < 0) {
      *result = Result::ErrFileBad;
      return nullptr;
    }
    d->channels_ = channels;
    d->rate_ = int(rate);
    d->frames_ = length;
    d->type_ = SoundType::Mp3;
    d->format_ = SoundFormat::Pcm16;
    d->bits_ = 16;
    return d;
  }
  ~Mpg123Decoder() override {
    mpg123_close(handle_);
    mpg123_delete(handle_);
  }
  std::int64_t read(float* out, std::int64_t n) override {
    std::int64_t total = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(out);
    const std::size_t frameBytes = sizeof(float) * std::size_t(channels_);
    while (total < n) {
      std::size_t done = 0;
      int r = mpg123_read(handle_, bytes + total * frameBytes, std::size_t(n - total) * frameBytes, &done);
      total += std::int64_t(done / frameBytes);
      // MPG123_NEW_FORMAT is a notice, not the end of the data, and can come with no bytes at all.
      // It must be tested before the check for an empty read, or decoding would stop there.
      if (r == MPG123_NEW_FORMAT) continue;
      if (r != MPG123_OK || done == 0) break;
    }
    return total;
  }
  bool seek(std::int64_t frame) override { return mpg123_seek(handle_, off_t(frame), SEEK_SET) >= 0; }

 private:
  explicit Mpg123Decoder(mpg123_handle* h) : handle_(h) {}
  mpg123_handle* handle_;
};

// The extension decides first, in any letter case; otherwise the first three bytes do. A wrong yes
// costs little, since Decoder::open falls back to libsndfile when mpg123 refuses the file.
bool LooksLikeMp3(const std::string& path) {
  std::string ext = path.size() >= 4 ? path.substr(path.size() - 4) : std::string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (ext == ".mp3") return true;
  unsigned char head[3] = {};
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::size_t n = std::fread(head, 1, 3, f);
  std::fclose(f);
  if (n < 3) return false;
  if (head[0] == 'I' && head[1] == 'D' && head[2] == '3') return true;
  // An MPEG frame starts with eleven set bits: a full 0xFF byte and the top three bits of the
  // next. For example 0xFF 0xFB passes, as 0xFB & 0xE0 is 0xE0.
  return head[0] == 0xFF && (head[1] & 0xE0) == 0xE0;
}

}  // namespace

std::unique_ptr<Decoder> Decoder::open(const std::string& path, Result* result) {
  Result dummy;
  if (!result) result = &dummy;
  struct stat st{};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    *result = Result::ErrFileNotFound;
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *result = Result::ErrFileBad;
    return nullptr;
  }
  *result = Result::Ok;
  if (LooksLikeMp3(path)) {
    // The mp3 attempt has its own result, so its failure is not reported when libsndfile then
    // opens the file. If both fail, the caller gets libsndfile's error.
    Result r = Result::Ok;
    if (auto d = Mpg123Decoder::open(path, &r)) {
      d->fileBytes_ = std::int64_t(st.st_size);
      return d;
    }
  }
  Result r = Result::Ok;
  std::unique_ptr<Decoder> d = SndfileDecoder::open(path, &r);
  if (!d) {
    *result = r;
    return nullptr;
  }
  d->fileBytes_ = std::int64_t(st.st_size);
  return d;
}

ResampledReader::ResampledReader(std::unique_ptr<Decoder> decoder, int outRate)
    : decoder_(std::move(decoder)), outRate_(outRate) {
  const int rate = decoder_->rate();
  const std::size_t ch = std::size_t(decoder_->channels());
  // Equal rates need no filter and leave soxr_ null. With different rates a null soxr_ means
  // creation failed, which valid() reports.
  if (rate != outRate_) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(rate, outRate_, unsigned(decoder_->channels()), &err, &io, &q, nullptr);
    if (err) soxr_ = nullptr;
  }
  // The rate limits keep one chunk's output within 48 chunks.
  in_.resize(std::size_t(kChunkFrames) * ch);
  out_.resize(outCapacity() * ch);
  queue_.reserve(out_.size());
}

// Output frames one input chunk can need, plus 1024 spare for what the filter held back. From
// 44100 to 48000 Hz this is 4096 * 48000 / 44100 = 4458, plus 1024, so 5482 frames. The queue
// reserves the same amount, which keeps read() free of allocation.
std::size_t ResampledReader::outCapacity() const {
  return std::size_t(kChunkFrames * outRate_ / decoder_->rate() + 1024);
}

ResampledReader::~ResampledReader() {
  if (soxr_) soxr_delete(soxr_);
}

bool ResampledReader::seek(std::int64_t frame) {
  frame = std::clamp<std::int64_t>(frame, 0, frames_);
  // Only a return to the start resets the native count, so measure() can count one full pass.
  if (frame == 0) nativeRead_ = 0;
  queue_.clear();
  queueHead_ = 0;
  decoderDone_ = false;
  flushed_ = false;
  if (!soxr_) {
    skip_ = 0;
    pos_ = frame;
    return decoder_->rate() == outRate_ ? decoder_->seek(frame) : false;
  }
  // Start on a native frame that maps to a whole data frame, early enough for
  // the filter to settle, and drop what comes before `frame`.
  constexpr std::int64_t kPreroll = 2048;
  // Reduces the rate ratio so that a native frames last exactly as long as b output frames. For
  // 44100 to 48000 Hz, g is 300, a is 147 and b is 160. Seeking to frame 10000 gives units = 7952
  // / 160 = 49, so decoding starts at native frame 7203, which is output frame 7840, and skip_
  // becomes 2160.
  const std::int64_t g = std::gcd<std::int64_t, std::int64_t>(decoder_->rate(), outRate_);
  const std::int64_t a = decoder_->rate() / g, b = outRate_ / g;
  const std::int64_t units = std::max<std::int64_t>(0, frame - kPreroll) / b;
  soxr_clear(soxr_);
  if (!decoder_->seek(units * a)) return false;
  skip_ = frame - units * b;
  pos_ = frame;
  return true;
}

// Called when the queue has run dry. True means try again, even if this chunk added nothing
// because the filter kept it or skip_ swallowed it; false means no more data will come.
bool ResampledReader::refill() {
  const int ch = decoder_->channels();
  if (queueHead_ >= queue_.size()) {
    queue_.clear();
    queueHead_ = 0;
  }
  if (!soxr_) {
    if (decoder_->rate() != outRate_ || decoderDone_) return false;
    std::int64_t got = decoder_->read(in_.data(), kChunkFrames);
    if (got <= 0) {
      decoderDone_ = true;
      return false;
    }
    nativeRead_ += got;
    queue_.insert(queue_.end(), in_.begin(), in_.begin() + got * ch);
    return true;
  }
  if (flushed_) return false;
  std::int64_t got = 0;
  if (!decoderDone_) {
    got = decoder_->read(in_.data(), kChunkFrames);
    if (got <= 0) decoderDone_ = true;
    else nativeRead_ += got;
  }
  const std::size_t outCap = outCapacity();
  std::vector<float>& out = out_;
  std::size_t odone = 0;
  // While input arrives, soxr may return fewer frames than the ratio suggests, as it holds some
  // back for its filter.
  if (got > 0) {
    std::size_t idone = 0;
    soxr_process(soxr_, in_.data(), std::size_t(got), &idone, out.data(), outCap, &odone);
  } else {
    // End of input: drain the filter.
    std::size_t total = 0;
    for (;;) {
      std::size_t d = 0;
      soxr_process(soxr_, nullptr, 0, nullptr, out.data() + total * ch, outCap - total, &d);
      total += d;
      if (d == 0 || total >= outCap) break;
    }
    odone = total;
    flushed_ = true;
  }
  // The frames to drop after a seek may span several chunks. With skip_ at 2160 and 1500 frames
  // out, all 1500 go and 660 remain to be dropped from the next chunk.
  std::size_t drop = std::min<std::size_t>(std::size_t(skip_), odone);
  skip_ -= std::int64_t(drop);
  queue_.insert(queue_.end(), out.begin() + std::ptrdiff_t(drop * ch), out.begin() + std::ptrdiff_t(odone * ch));
  return odone > 0 || !flushed_;
}

std::int64_t ResampledReader::read(float* out, std::int64_t n) {
  const int ch = decoder_->channels();
  std::int64_t done = 0;
  // With the length unknown this bound has no effect; once it is known, reads stop at it even if
  // the source has more.
  n = std::min(n, frames_ - pos_);
  while (done < n) {
    std::size_t avail = (queue_.size() - queueHead_) / std::size_t(ch);
    if (avail == 0) {
      if (refill()) continue;
      if (frames_ == kUnknownLength) return done;
      // The source ended before the measured length: pad with silence.
      std::fill(out + done * ch, out + n * ch, 0.0f);
      pos_ += n - done;
      return n;
    }
    std::size_t take = std::min<std::size_t>(avail, std::size_t(n - done));
    std::memcpy(out + done * ch, queue_.data() + queueHead_, take * ch * sizeof(float));
    queueHead_ += take * std::size_t(ch);
    done += std::int64_t(take);
    pos_ += std::int64_t(take);
  }
  return done;
}

Result ResampledReader::measure(std::int64_t maxFrames) {
  if (!valid() || !seek(0)) return Result::ErrFormat;
  if (decoder_->lengthFitsFile()) {
    const std::int64_t native = decoder_->frames(), rate = decoder_->rate();
    // Compares whole seconds before multiplying, so a huge declared length is refused before
    // native * outRate_ could overflow.
    if (native / rate > maxFrames / outRate_ + 1) return Result::ErrFormat;
    // Rounds to the nearest output frame: 100 native frames from 44100 to 48000 Hz are 108.8, so
    // 109.
    const std::int64_t n = (native * outRate_ + rate / 2) / rate;
    if (n <= 0 || n > maxFrames) return Result::ErrFormat;
    frames_ = n;
    nativeRead_ = native;
    return Result::Ok;
  }
  // The length must be unknown during the counting pass, or read() would cut off or pad at an
  // earlier value.
  frames_ = kUnknownLength;
  std::vector<float> scratch(std::size_t(kChunkFrames) * std::size_t(channels()));
  std::int64_t total = 0;
  for (;;) {
    std::int64_t got = read(scratch.data(), kChunkFrames);
    if (got <= 0) break;
    total += got;
    if (total > maxFrames) return Result::ErrFormat;
  }
  // Saved before seek(0), which sets nativeRead_ back to zero.
  const std::int64_t native = nativeRead_;
  if (total == 0 || !seek(0)) return Result::ErrFormat;
  frames_ = total;
  nativeRead_ = native;
  return Result::Ok;
}

Result readAll(ResampledReader& reader, std::vector<float>* samples, std::int64_t maxSamples) {
  if (!reader.valid()) return Result::ErrFormat;
  const std::size_t ch = std::size_t(reader.channels());
  // Rounds the limit down to whole frames: 2^28 samples in six channels become 268435452, four
  // fewer.
  const std::size_t cap = std::size_t(maxSamples) / ch * ch;
  samples->clear();
  try {
    // A length that fits the file is a good first size (a frame more for the
    // resampler's rounding); others grow with what decodes.
    const Decoder& d = reader.decoder();
    if (d.lengthFitsFile() && d.frames() / d.rate() <= maxSamples / reader.rate()) {
      // Rounds up and adds one frame: 44100 native frames at 44100 Hz reserve 48001 frames at
      // 48000 Hz.
      const std::int64_t n = (d.frames() * reader.rate() + d.rate() - 1) / d.rate() + 1;
      samples->reserve(std::min(cap, std::size_t(n) * ch));
    }
    std::size_t used = 0;
    for (;;) {
      if (used == cap) {
        // Full: anything more is past the limit.
        float probe[kMaxFileChannels];
        if (reader.read(probe, 1) > 0) return Result::ErrMemory;
        break;
      }
      // Fill what is reserved, else grow by doubling: never more than twice
      // what decoded.
      const std::size_t chunk = std::size_t(kChunkFrames) * ch;
      const std::size_t room = samples->capacity() - used;
      const std::size_t want = std::min(cap - used, room >= chunk ? room : std::max(used, chunk));
      samples->resize(used + want);
      const std::int64_t got = reader.read(samples->data() + used, std::int64_t(want / ch));
      used += std::size_t(got) * ch;
      // A short read happens only where the data ends, so no further call is needed.
      if (std::size_t(got) * ch < want) break;
    }
    samples->resize(used);
    // Gives memory back only when the unused part exceeds an eighth of the used part, as shrinking
    // may copy everything.
    if (samples->capacity() - used > used / 8) samples->shrink_to_fit();
  } catch (const std::bad_alloc&) {
    samples->clear();
    return Result::ErrMemory;
  }
  return samples->empty() ? Result::ErrFormat : Result::Ok;
}

}  // namespace qmaudio::detail
