// Loop-through latency of the audio core on a private sound server:
// a click train is played into "mic-feed"; the core records it from the
// "Test Microphone" source (over the mic-feed monitor), plays the record
// buffer through its mixer to the "speaker" sink, holding the read position a
// fixed distance behind the record position as the engine's drift control
// does. Two capture streams (the mic-feed monitor and the speaker monitor),
// time-stamped on the monotonic clock with the server's latency reports, give
// each click's arrival before and after the core: their difference is the
// record -> mixer -> playback latency, printed in ms. Beside it, at the same
// moments, one plain libpulse hop on the same server: from handing each
// click to the playback stream on "mic-feed" (which asks for the buffer the
// core's playback stream asks for) to its arrival on that sink's monitor;
// and the ratio of the two medians.
//
// Usage: bench_audiocore_loopthrough [distance-frames]   (default 960)
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "audiocore/AudioCore.h"
#include "bench/ClickLatency.h"
#include "bench/SameRun.h"

extern char** environ;

using namespace qmaudio;

namespace {

using namespace qmbench::clicks;

bool Ok(Result r, const char* what) {
  if (r != Result::Ok) std::fprintf(stderr, "%s: %s\n", what, resultString(r));
  return r == Result::Ok;
}

int FindDriver(System* sys, bool record, const char* name) {
  int n = 0;
  if (record) sys->getRecordNumDrivers(&n);
  else sys->getNumDrivers(&n);
  for (int i = 0; i < n; ++i) {
    char buf[256] = {};
    if (record) sys->getRecordDriverInfo(i, buf, sizeof buf, nullptr, nullptr, nullptr, nullptr);
    else sys->getDriverInfo(i, buf, sizeof buf, nullptr, nullptr, nullptr, nullptr);
    if (std::strcmp(buf, name) == 0) return i;
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned targetFrames = argc > 1 ? unsigned(std::atoi(argv[1])) : 960u;
  char tmpl[] = "/tmp/qm-bench-loop-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string script = QM_TEST_SOUND_SERVER_SCRIPT;
  if (RunScript({script, "start", dir}) != 0) {
    std::fprintf(stderr, "could not start the private sound server\n");
    return 1;
  }
  setenv("PULSE_SERVER", ("unix:" + dir + "/native").c_str(), 1);
  unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  int rc = 1;
  [&] {
    System* sys = nullptr;
    if (!Ok(System_Create(&sys), "create")) return;
    sys->setDSPBufferSize(960, 4);
    sys->setSoftwareFormat(kRate, SpeakerMode::Stereo, 2);
    sys->setOutput(OutputType::SoundServer);
    if (!Ok(sys->init(32, InitNormal, nullptr), "init")) return;
    const int speaker = FindDriver(sys, false, "speaker");
    const int mic = FindDriver(sys, true, "Test Microphone");
    if (speaker < 0 || mic < 0 || !Ok(sys->setDriver(speaker), "setDriver")) return;
    CreateSoundExInfo ex;
    ex.length = kRate * 2;   // one second, mono PCM16
    ex.numchannels = 1;
    ex.defaultfrequency = kRate;
    ex.format = SoundFormat::Pcm16;
    Sound* buffer = nullptr;
    if (!Ok(sys->createSound(nullptr, ModeOpenUser | ModeLoopNormal, &ex, &buffer), "createSound")) return;
    if (!Ok(sys->recordStart(mic, buffer, true), "recordStart")) return;

    // Distance between the record position and the channel's reported
    // position (the end of its last mixed block), as the drift control
    // measures it. At the moment a block is mixed the read start is about
    // half a block further back, so 960 frames leave a 10 ms margin for the
    // 5 ms record fragments. The engine holds 2400.
    const unsigned target = targetFrames;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    unsigned rpos = 0;
    sys->getRecordPosition(mic, &rpos);
    Channel* ch = nullptr;
    if (!Ok(sys->playSound(buffer, nullptr, true, &ch), "playSound")) return;
    ch->setPosition((rpos + kRate - target) % kRate, TimeUnit::Pcm);
    ch->setPaused(false);

    // Drift control every 10 ms like the engine's (smoothed distance, +-2 %
    // rate steps outside a 1 ms dead band), on the distance itself rather
    // than on counted deltas, so that it holds the distance it is given.
    std::atomic<bool> stop{false};
    std::thread control([&] {
      double estimate = target;
      while (!stop.load()) {
        sys->update();
        unsigned r = 0, p = 0;
        sys->getRecordPosition(mic, &r);
        ch->getPosition(&p, TimeUnit::Pcm);
        const double distance = double((r + kRate - p) % kRate);
        estimate = 0.03 * distance + 0.97 * estimate;
        float f = kRate;
        if (estimate < target - kRate / 1000.0) f = kRate - kRate / 50;
        else if (estimate > target + kRate / 1000.0) f = kRate + kRate / 50;
        ch->setFrequency(f);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    Stats core, plain;
    const bool measured = MeasureClicks(&core, &plain);
    stop.store(true);
    control.join();
    bool lost = sys->update() != Result::Ok;
    unsigned queued = 0;
    sys->getOutputLatency(&queued);
    sys->release();
    if (!measured) return;
    std::printf("audiocore loop-through (record -> mixer -> playback), 960-frame blocks, private sound server\n");
    std::printf("drift-control distance %u frames (%.1f ms); playback queue target %u ms%s\n", target,
                target * 1000.0 / kRate, queued, lost ? "; output reported lost" : "");
    PrintStats("loop-through", core);
    PrintStats("reference: one plain libpulse hop", plain);
    std::printf("ratio of the medians (loop-through / plain hop): %.2f\n", qmbench::Ratio(core.median, plain.median));
    rc = 0;
  }();
  RunScript({script, "stop", dir});
  return rc;
}
