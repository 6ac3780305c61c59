// Cost of one 960-frame mix with 10 playing channels and 5 DSP units, as a
// fraction of the 20 ms block. Runs the mixer unpaced on the test backend
// (no capture) and counts blocks with a unit at the master group.
#include <sndfile.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "audiocore/AudioCore.h"

using namespace qmaudio;

namespace {

// Bumped by the counting unit while the core mixes and read by main around the timed window. Only
// the difference of two readings is used, so blocks mixed during the warm-up drop out. Relaxed
// order is enough because no other data is handed over through it.
std::atomic<std::uint64_t> g_blocks{0};

// Passes the signal through unchanged, so counting doesn't alter the mix. The length is in frames
// and the samples are interleaved, hence the product with the channel count.
Result Count(DspState*, float* in, float* out, unsigned length, int channels, int*) {
  std::copy(in, in + length * unsigned(channels), out);
  g_blocks.fetch_add(1, std::memory_order_relaxed);
  return Result::Ok;
}

Result Gain(DspState*, float* in, float* out, unsigned length, int channels, int*) {
  for (unsigned i = 0; i < length * unsigned(channels); ++i) out[i] = in[i] * 0.9f;
  return Result::Ok;
}

bool Check(Result r, const char* what) {
  if (r != Result::Ok) std::fprintf(stderr, "%s: %s\n", what, resultString(r));
  return r == Result::Ok;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-bench-mix-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string conf = dir + "/backend.conf";
  // The unnamed stream is closed at the end of this statement, so the configuration is written out
  // before the system is created.
  std::ofstream(conf) << "output = Bench\nspeed = fast\n";
  setenv("QUILLMERE_AUDIO_TEST_BACKEND", conf.c_str(), 1);

  // A 2 s stereo tone at 44.1 kHz (resampled once at load, interpolated live).
  const std::string tone = dir + "/tone.wav";
  {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(tone.c_str(), SFM_WRITE, &info);
    std::vector<float> s(88200 * 2);
    // 330 Hz over 2 s is 660 whole cycles, so the looping sound has no jump where it wraps.
    for (std::size_t i = 0; i < 88200; ++i) s[2 * i] = s[2 * i + 1] = float(0.2 * std::sin(2 * M_PI * 330 * double(i) / 44100));
    sf_writef_float(f, s.data(), 88200);
    sf_close(f);
  }

  System* sys = nullptr;
  if (!Check(System_Create(&sys), "create")) return 1;
  sys->setDSPBufferSize(960, 4);
  sys->setSoftwareFormat(48000, SpeakerMode::Stereo, 2);
  if (!Check(sys->init(100, InitNormal, nullptr), "init")) return 1;
  ChannelGroup* master = nullptr;
  sys->getMasterChannelGroup(&master);
  ChannelGroup* groups[2] = {};
  sys->createChannelGroup("a", &groups[0]);
  sys->createChannelGroup("b", &groups[1]);
  Sound* snd = nullptr;
  if (!Check(sys->createSound(tone.c_str(), ModeLoopNormal, nullptr, &snd), "createSound")) return 1;
  std::vector<Channel*> channels;
  for (int i = 0; i < 10; ++i) {
    Channel* ch = nullptr;
    if (!Check(sys->playSound(snd, groups[i % 2], false, &ch), "playSound")) return 1;
    // The rates run from 44,100 Hz for the first channel to about 44,894 Hz (1.8 % more) for the
    // tenth.
    ch->setFrequency(44100.0f * (1.0f + 0.002f * float(i)));   // off-unity rates
    channels.push_back(ch);
  }

  // Five units: built-in effects when the build has them, else plain gains.
  const int types[5] = {3, 5, 6, 12, 18};
  std::string kind = "built-in effects 3,5,6,12,18";
  DspDescription gain;
  gain.read = &Gain;
  for (int i = 0; i < 5; ++i) {
    DSP* d = nullptr;
    if (sys->createDSPByType(types[i], &d) != Result::Ok) {
      kind = "custom gain units";
      if (!Check(sys->createDSP(&gain, &d), "createDSP")) return 1;
    }
    // Units 0 to 2 go on channels 0 to 2, units 3 and 4 on groups a and b.
    Result r = i < 3 ? channels[std::size_t(i)]->addDSP(DspTail, d) : groups[i - 3]->addDSP(DspTail, d);
    if (!Check(r, "addDSP")) return 1;
  }
  DspDescription counter;
  counter.read = &Count;
  DSP* count = nullptr;
  sys->createDSP(&counter, &count);
  master->addDSP(DspTail, count);

  std::this_thread::sleep_for(std::chrono::milliseconds(300));   // warm up
  const auto b0 = g_blocks.load();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto b1 = g_blocks.load();
  // The elapsed time is measured because the sleep may overrun. Counter and clock are read in the
  // same order at both ends, so the two spans match closely.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  sys->release();
  std::remove(conf.c_str());
  std::remove(tone.c_str());
  // rmdir only removes an empty directory, so both files have to go first.
  rmdir(dir.c_str());

  const double blocks = double(b1 - b0);
  if (blocks <= 0) {
    std::fprintf(stderr, "no blocks mixed\n");
    return 1;
  }
  // With mixing unpaced, wall time per block stands for its cost: 30,000 blocks in 3 s would give
  // 100 us, or 0.0050 of the 20 ms block.
  const double perBlock = secs / blocks;
  std::printf("audiocore mix: 10 channels, 5 DSPs (%s)\n", kind.c_str());
  std::printf("cost per 960-frame block: %.1f us = %.4f of the 20 ms block\n", perBlock * 1e6, perBlock / 0.020);
  return 0;
}
