// One swresample conversion from a given input format to the driver's
// format: 48000 Hz, 2 channels, signed 16-bit, interleaved.
//
// SetWaveFmt (control call) builds the context, sizes the output buffer for
// the largest block and runs one block of silence through the context so
// that its own buffers are sized too. Convert and GetOutput may then run on
// the mixer thread: for blocks of at most MaxInputFrames() frames they
// allocate nothing and take no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "port/Ks.h"

struct SwrContext;

namespace qm::micclient {

using qm::vmic::port::WAVEFORMATEX;

// The swresample sample format of a wave format (AV_SAMPLE_FMT_NONE when it
// has none). An extensible format is read as WAVEFORMATEXTENSIBLE only when
// its cbSize says the extension is there.
AVSampleFormat SampleFormatOf(const WAVEFORMATEX* format);

class PcmFormatConvert {
 public:
  // The driver's largest write: 65536 frames of 4 bytes.
  static constexpr std::int32_t kOutputCapacity = 256 * 1024;
  // Blocks up to this many input frames convert without allocating.
  static constexpr std::int32_t kMaxBlockFrames = 8192;

  PcmFormatConvert();
  ~PcmFormatConvert();
  PcmFormatConvert(const PcmFormatConvert&) = delete;
  PcmFormatConvert& operator=(const PcmFormatConvert&) = delete;

  // Prints "PcmFormatConvert::SetWaveFmt:<line> result:<hex>" to standard
  // output when it sets the mono matrix. Without a usable input format no
  // context is built and every block has no output.
  void SetWaveFmt(const WAVEFORMATEX* input);
  // Converts the whole frames of `bytes` bytes of input. A block without
  // output leaves an output length of 0.
  void Convert(const void* data, std::size_t bytes) noexcept;
  void GetOutput(const std::uint8_t** buffer, std::int32_t* length) const noexcept;

  bool HasContext() const noexcept { return context_ != nullptr; }
  std::int32_t InputChannels() const noexcept { return inputChannels_; }
  std::int32_t InputSampleRate() const noexcept { return inputSampleRate_; }
  // Frames of input a block may hold: kMaxBlockFrames, fewer at rates so low
  // that the output would not fit one write. 0 without a context.
  std::int32_t MaxInputFrames() const noexcept { return maxInputFrames_; }
  const WAVEFORMATEX& OutputFormat() const noexcept { return outputFormat_; }

 private:
  void Free() noexcept;

  SwrContext* context_ = nullptr;
  WAVEFORMATEX outputFormat_;
  AVSampleFormat outputSampleFormat_ = AV_SAMPLE_FMT_NONE;
  AVSampleFormat inputSampleFormat_ = AV_SAMPLE_FMT_NONE;
  std::int32_t inputChannels_ = 0;
  std::int32_t inputSampleRate_ = 0;
  std::int32_t inputBytesPerSample_ = 0;
  std::int32_t maxInputFrames_ = 0;
  std::int32_t outputCapacity_ = 0;
  std::unique_ptr<std::uint8_t[]> output_;
  std::int32_t outputLength_ = 0;
};

}  // namespace qm::micclient
