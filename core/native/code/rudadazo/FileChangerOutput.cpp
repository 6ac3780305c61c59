// The changer's "dsp output" read callback: the mixer thread.
#include "FileChanger.h"

#include <algorithm>

qmaudio::Result CFileChanger::OutputDspRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                            int in_channels, int* out_channels) {
  if (!state || !state->instance) return qmaudio::Result::Ok;
  void* user = nullptr;
  const qmaudio::Result r = state->instance->getUserData(&user);
  if (r != qmaudio::Result::Ok) return r;
  auto* self = static_cast<CFileChanger*>(user);
  if (!self || !in || !out || in_channels <= 0) return qmaudio::Result::Ok;
  const std::size_t samples = std::size_t(length) * std::size_t(in_channels);
  if (out_channels) *out_channels = in_channels;
  // Blocks of another size reach neither the encoder nor the output.
  if (length != kBlockFrames) {
    std::fill(out, out + samples, 0.0f);
    return qmaudio::Result::Ok;
  }
  if (self->encoder_) {
    self->encoder_->Write(in, length, static_cast<std::uint32_t>(in_channels));
  }
  std::copy(in, in + samples, out);
  return qmaudio::Result::Ok;
}
