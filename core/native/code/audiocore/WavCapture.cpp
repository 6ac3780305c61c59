/*
 * Writes float samples to a WAV file from a background thread, fed through a ring. Opening readies
 * the file and ring before the thread starts, and closing joins the thread before releasing
 * either, since it uses both.
 */
#include "audiocore/WavCapture.h"

#include <sndfile.h>

#include <chrono>
#include <pthread.h>
#include <vector>

namespace qmaudio::detail {

WavCapture::~WavCapture() { close(); }

bool WavCapture::open(const std::string& path, int rate, int channels) {
  // Assigning to a thread_ that is still joinable would terminate the program.
  close();
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  file_ = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!file_) return false;
  channels_ = channels;
  // Asks for four seconds of samples: 48000 Hz in stereo gives 384000 floats.
  ring_ = std::make_unique<qm::dsp::SpscRing>(std::size_t(rate) * std::size_t(channels) * 4);
  stop_.store(false);
  thread_ = std::thread([this] { run(); });
  return true;
}

void WavCapture::drain() {
  std::vector<float> buf(8192 * std::size_t(channels_));
  for (;;) {
    std::size_t n = ring_->pop(buf.data(), buf.size());
    if (n == 0) break;
    sf_writef_float(file_, buf.data(), sf_count_t(n / std::size_t(channels_)));
  }
}

void WavCapture::run() {
  pthread_setname_np(pthread_self(), "qm-capture");
  while (!stop_.load(std::memory_order_acquire)) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up samples pushed during the last sleep, before stop was seen.
  drain();
}

void WavCapture::close() {
  if (thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    thread_.join();
  }
  if (file_) {
    sf_close(file_);
    file_ = nullptr;
  }
  ring_.reset();
}

}  // namespace qmaudio::detail
