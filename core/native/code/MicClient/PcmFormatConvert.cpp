/*
 * Turns blocks of PCM in a caller's format into the fixed output format, one block in and at most
 * one block out. SetWaveFmt does the slow work: it maps the wave format to a sample format, builds
 * the resampler and works out the largest block accepted. Convert then overwrites one shared
 * output buffer and records its length, which GetOutput hands out. SetWaveFmt frees the context
 * with no lock, so it must not overlap with Convert.
 */
#include "PcmFormatConvert.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

namespace qm::micclient {
namespace {

using qm::vmic::port::KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
using qm::vmic::port::KSDATAFORMAT_SUBTYPE_PCM;
using qm::vmic::port::WAVE_FORMAT_EXTENSIBLE;
using qm::vmic::port::WAVE_FORMAT_IEEE_FLOAT;
using qm::vmic::port::WAVE_FORMAT_PCM;
using qm::vmic::port::WAVEFORMATEXTENSIBLE;

constexpr std::uint16_t kWaveFormatALaw = 6;
constexpr std::uint16_t kWaveFormatMuLaw = 7;
constexpr std::int32_t kOutputRate = 48000;
constexpr std::int32_t kOutputFrameBytes = 4;
// Room the resampler's own delay needs on top of a block's frames.
constexpr std::int32_t kDelayFrames = 100;

// Only 16 and 32 bits have a match; other widths, such as packed 24-bit, give NONE, and SetWaveFmt
// then builds no context.
AVSampleFormat PcmSampleFormat(std::uint16_t bits) {
  switch (bits) {
    case 16: return AV_SAMPLE_FMT_S16;
    case 32: return AV_SAMPLE_FMT_S32;
    default: return AV_SAMPLE_FMT_NONE;
  }
}

}  // namespace

AVSampleFormat SampleFormatOf(const WAVEFORMATEX* format) {
  if (!format) return AV_SAMPLE_FMT_NONE;
  switch (format->wFormatTag) {
    case WAVE_FORMAT_PCM: return PcmSampleFormat(format->wBitsPerSample);
    case WAVE_FORMAT_IEEE_FLOAT: return AV_SAMPLE_FMT_FLT;
    case kWaveFormatALaw:
    case kWaveFormatMuLaw: return AV_SAMPLE_FMT_U8;
    case WAVE_FORMAT_EXTENSIBLE: {
      // The copy below reads past the end of a plain WAVEFORMATEX, so the size the caller declared
      // is checked first.
      if (format->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return AV_SAMPLE_FMT_NONE;
      WAVEFORMATEXTENSIBLE ext;
      std::memcpy(&ext, format, sizeof ext);
      if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) return AV_SAMPLE_FMT_FLT;
      if (ext.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) return PcmSampleFormat(format->wBitsPerSample);
      return AV_SAMPLE_FMT_NONE;
    }
    default: return AV_SAMPLE_FMT_NONE;
  }
}

// The derived fields follow from the 4-byte frame: 48000 * 4 = 192000 bytes per second.
PcmFormatConvert::PcmFormatConvert()
    : outputFormat_{WAVE_FORMAT_PCM, 2, kOutputRate, kOutputRate * kOutputFrameBytes, kOutputFrameBytes, 16, 0} {
  outputSampleFormat_ = SampleFormatOf(&outputFormat_);
}

PcmFormatConvert::~PcmFormatConvert() { Free(); }

// swr_free also sets the pointer to null, so repeated calls do no harm. The output buffer is kept
// for the next format.
void PcmFormatConvert::Free() noexcept {
  swr_free(&context_);
  maxInputFrames_ = 0;
  outputLength_ = 0;
}

// A null input leaves the current conversion in place, while an unusable format first drops it and
// leaves MaxInputFrames at 0.
void PcmFormatConvert::SetWaveFmt(const WAVEFORMATEX* input) {
  if (!input) return;
  Free();
  inputChannels_ = input->nChannels;
  inputSampleRate_ = static_cast<std::int32_t>(input->nSamplesPerSec);
  inputSampleFormat_ = SampleFormatOf(input);
  if (inputSampleFormat_ == AV_SAMPLE_FMT_NONE || inputChannels_ < 1 || inputSampleRate_ <= 0) return;
  inputBytesPerSample_ = av_get_bytes_per_sample(inputSampleFormat_);

  AVChannelLayout outLayout;
  AVChannelLayout inLayout;
  av_channel_layout_default(&outLayout, outputFormat_.nChannels);
  av_channel_layout_default(&inLayout, inputChannels_);
  int result = swr_alloc_set_opts2(&context_, &outLayout, outputSampleFormat_, kOutputRate, &inLayout,
                                   inputSampleFormat_, inputSampleRate_, 0, nullptr);
  av_channel_layout_uninit(&outLayout);
  av_channel_layout_uninit(&inLayout);
  if (result < 0) swr_free(&context_);
  if (context_ && inputChannels_ == 1 && outputFormat_.nChannels > 1) {
    // The mono input feeds both output channels at unchanged gain.
    const double matrix[2] = {1.0, 1.0};
    // The matrix has to be set between allocating the context and swr_init, which builds the
    // channel mixing from it. The stride is 1 because there is one input channel, so each output
    // takes one entry.
    result = swr_set_matrix(context_, matrix, 1);
    std::printf("%s:%d result:%x\n", "PcmFormatConvert::SetWaveFmt", __LINE__, static_cast<unsigned>(result));
    std::fflush(stdout);
  }
  if (context_ && swr_init(context_) < 0) swr_free(&context_);
  if (!context_) return;

  if (!output_) {
    output_.reset(new (std::nothrow) std::uint8_t[kOutputCapacity]);
    if (!output_) {
      swr_free(&context_);
      return;
    }
    outputCapacity_ = kOutputCapacity;
  }
  // The largest block whose output, with the resampler's delay, fits one write.
  const std::int64_t fitting =
      av_rescale_rnd(outputCapacity_ / kOutputFrameBytes - 2 * kDelayFrames, inputSampleRate_, kOutputRate,
                     AV_ROUND_DOWN) - kDelayFrames;
  // The buffer holds 262144 / 4 = 65536 frames, less 200 for delay. At 48000 Hz that leaves 65236
  // input frames, capped to 8192; at 4000 Hz it is 65336 / 12 = 5444, less 100, so 5344. Rates so
  // low that the result is negative give 0, and no block is accepted.
  maxInputFrames_ = static_cast<std::int32_t>(fitting < kMaxBlockFrames ? (fitting > 0 ? fitting : 0) : kMaxBlockFrames);

  // One largest block of silence sizes the context's buffers, so later blocks
  // of that size or less need no allocation inside the library.
  if (maxInputFrames_ > 0) {
    std::vector<std::uint8_t> silence(static_cast<std::size_t>(maxInputFrames_) * inputChannels_ * inputBytesPerSample_);
    // Unsigned 8-bit samples have their zero level at 0x80, so zero bytes would be a full negative
    // swing.
    if (inputSampleFormat_ == AV_SAMPLE_FMT_U8) std::memset(silence.data(), 0x80, silence.size());
    // When the rates differ, the second pass starts with the delay the first one left in the
    // context, as later blocks do.
    for (int pass = 0; pass < 2; ++pass) {
      Convert(silence.data(), silence.size());
    }
  }
  // Keeps GetOutput from handing out the silence as if it were converted input.
  outputLength_ = 0;
}

// Clearing the length first means that no early return leaves the previous block's output on
// offer. Trailing bytes short of a whole frame are ignored, and a block above maxInputFrames_ is
// dropped whole, not split.
void PcmFormatConvert::Convert(const void* data, std::size_t bytes) noexcept {
  outputLength_ = 0;
  if (!context_ || !data || inputChannels_ < 1 || inputBytesPerSample_ < 1) return;
  const std::size_t frameBytes = static_cast<std::size_t>(inputBytesPerSample_) * static_cast<std::size_t>(inputChannels_);
  const std::size_t frames = bytes / frameBytes;
  if (frames < 1 || frames > static_cast<std::size_t>(maxInputFrames_)) return;
  // Asks for room for the delayed frames as well, rounded up. With 441 frames at 44100 Hz and a
  // delay of 16, 457 * 48000 / 44100 = 497.4 gives 498.
  std::int64_t count = av_rescale_rnd(swr_get_delay(context_, inputSampleRate_) + static_cast<std::int64_t>(frames),
                                      kOutputRate, inputSampleRate_, AV_ROUND_UP);
  const std::int64_t room = outputCapacity_ / kOutputFrameBytes;
  if (count > room) count = room;
  std::uint8_t* out[1] = {output_.get()};
  const std::uint8_t* in[1] = {static_cast<const std::uint8_t*>(data)};
  const int converted = swr_convert(context_, out, static_cast<int>(count), in, static_cast<int>(frames));
  if (converted < 1) return;
  // swr_convert counts frames per channel, so 480 frames become 1920 bytes.
  outputLength_ = converted * kOutputFrameBytes;
}

// The buffer stays owned by this object and the next Convert overwrites it. It is null until a
// SetWaveFmt has allocated it, so the length must be checked first.
void PcmFormatConvert::GetOutput(const std::uint8_t** buffer, std::int32_t* length) const noexcept {
  if (buffer) *buffer = output_.get();
  if (length) *length = outputLength_;
}

}  // namespace qm::micclient
