/*
 * Gives audio tests a controlled output, child processes, WAV files and a way to record what the
 * mixer produces. UseTestBackend and SoundServer::start choose the output through environment
 * variables, and MakeSystem then builds a system on the requested output type. Listen puts a Probe
 * at the head of the master group; the mixer calls Probe::Read, which fills a buffer allocated
 * beforehand, while the test thread waits on atomic counters and copies the samples out. Commands
 * run through Spawn or RunCapture, and each child has to be waited for to get its exit status.
 */
#include "TestSupport.h"

#include <sndfile.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// POSIX leaves this declaration to the program. Passing it to posix_spawnp hands children the
// variables set with setenv here.
extern char** environ;

namespace qmtest {

using namespace qmaudio;

void UseTestBackend(const ScratchDir& s, const std::vector<std::string>& lines) {
  const std::string path = s.File("backend.conf");
  std::ofstream f(path);
  for (const auto& l : lines) f << l << "\n";
  // Closing flushes the file, so its contents are complete before the variable points to it.
  f.close();
  setenv("QUILLMERE_AUDIO_TEST_BACKEND", path.c_str(), 1);
}

std::vector<float> Wav::channel(int c) const {
  std::vector<float> out(frames());
  // Samples are interleaved: channel 1 of frame 3 in a stereo file is at 3 x 2 + 1 = 7. The
  // channel number must be below channels.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = samples[i * std::size_t(channels) + std::size_t(c)];
  return out;
}

bool WriteWav(const std::string& path, const std::vector<float>& samples, int rate, int channels, bool floatFormat) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | (floatFormat ? SF_FORMAT_FLOAT : SF_FORMAT_PCM_16);
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) return false;
  // libsndfile counts frames here, not samples, so 960 stereo samples are written as 480 frames.
  // Samples that do not fill a last frame are dropped.
  sf_writef_float(f, samples.data(), sf_count_t(samples.size() / std::size_t(channels)));
  sf_close(f);
  return true;
}

Wav ReadWav(const std::string& path) {
  Wav w;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  // A file that cannot be opened yields a Wav without samples, which is how callers notice the
  // failure.
  if (!f) return w;
  w.rate = info.samplerate;
  w.channels = info.channels;
  w.samples.resize(std::size_t(info.frames) * std::size_t(info.channels));
  sf_readf_float(f, w.samples.data(), info.frames);
  sf_close(f);
  return w;
}

std::vector<float> Sine(double freq, double amp, int rate, double seconds, int channels) {
  // The shared generator takes the duration before the amplitude, the reverse of this function's
  // order.
  return qm::testkit::Sine(freq, seconds, amp, rate, channels);
}

namespace {

// The pointers refer to the caller's strings, which must stay alive and unchanged until the spawn
// call returns. The final null ends the list, as the exec family requires.
std::vector<char*> Argv(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

int WaitExit(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit code and is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int Run(const std::vector<std::string>& argv) {
  const int pid = Spawn(argv);
  return pid > 0 ? WaitExit(pid) : -1;
}

int RunCapture(const std::vector<std::string>& argv, std::string* out) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  std::vector<char*> args = Argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its own copy of the write end, or the read loop would never see end of
  // file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  // The pipe is drained before waiting, because a child that fills it would block and never exit.
  // Output is appended to what the string already holds, and a null pointer discards it.
  while ((n = read(fds[0], buf, sizeof buf)) > 0)
    if (out) out->append(buf, std::size_t(n));
  close(fds[0]);
  return WaitExit(pid);
}

// Returns without waiting, so the caller owns the child and has to collect it, as Run and
// StopProcess do.
int Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args = Argv(argv);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? int(pid) : -1;
}

int StopProcess(int pid, int sig) {
  // For kill, 0 means the whole process group and -1 every process it may signal, so a failed
  // Spawn result must not get through.
  if (pid <= 0) return -1;
  kill(pid, sig);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool SoundServer::start() {
  if (Run({script_, "start", scratch_.path()}) != 0) {
    // A failed start may leave parts running, and stop() would do nothing while running_ is false,
    // so the script is called directly.
    Run({script_, "stop", scratch_.path()});
    return false;
  }
  running_ = true;
  const std::string server = "unix:" + scratch_.path() + "/native";
  // PulseAudio clients read this variable, and pactl inherits it from the test process.
  setenv("PULSE_SERVER", server.c_str(), 1);
  unsetenv("QUILLMERE_AUDIO_TEST_BACKEND");
  return true;
}

void SoundServer::stop() {
  if (!running_) return;
  Run({script_, "stop", scratch_.path()});
  running_ = false;
}

int SoundServer::pactl(const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {"pactl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCapture(argv, out);
}

Probe::Probe(std::size_t capacityFrames) : capacity_(capacityFrames) {}

Result Probe::create(System* system) {
  DspDescription d;
  std::snprintf(d.name, sizeof d.name, "probe");
  d.read = &Probe::Read;
  // The static callback finds its object through this pointer, so the Probe must stay at the same
  // address until its DSP is out of the mix.
  d.userData = this;
  // The buffer holds two channels whatever the input has, and allocating it here keeps allocation
  // out of the callback.
  data_.assign(capacity_ * 2, 0.0f);
  return system->createDSP(&d, &dsp_);
}

Result Probe::Read(DspState* state, float* in, float* out, unsigned length, int inChannels, int*) {
  void* ud = nullptr;
  state->instance->getUserData(&ud);
  auto* p = static_cast<Probe*>(ud);
  const std::size_t n = std::size_t(length) * std::size_t(inChannels);
  // The input is passed on unchanged, so recording does not alter the mix.
  std::copy(in, in + n, out);
  p->calls_.fetch_add(1);
  p->channels_.store(inChannels);
  unsigned mn = p->minLen_.load();
  // A failed exchange reloads mn, so the loop ends once this length is stored or another thread
  // has stored one at least as small.
  while (length < mn && !p->minLen_.compare_exchange_weak(mn, length)) {
  }
  unsigned mx = p->maxLen_.load();
  while (length > mx && !p->maxLen_.compare_exchange_weak(mx, length)) {
  }
  if (p->armed_.load() && inChannels <= 2) {
    std::size_t from = 0;
    // Frames that are zero in every channel are skipped until the first signal. A wholly silent
    // block leaves from equal to length and records nothing; once signal has been found, later
    // silence is kept.
    if (p->onSignal_.load()) {
      while (from < length) {
        bool silent = true;
        for (int c = 0; c < inChannels; ++c) silent = silent && in[from * std::size_t(inChannels) + std::size_t(c)] == 0.0f;
        if (!silent) break;
        ++from;
      }
      if (from < length) p->onSignal_.store(false);
    }
    std::size_t f = p->frames_.load();
    // The inner minimum keeps the unsigned subtraction from wrapping. With a capacity of 1000, 960
    // frames held and 960 arriving, 40 are taken.
    const std::size_t take = std::min<std::size_t>(length - from, p->capacity_ - std::min(f, p->capacity_));
    for (std::size_t i = 0; i < take; ++i)
      for (int c = 0; c < 2; ++c)
        p->data_[(f + i) * 2 + std::size_t(c)] =
            in[(from + i) * std::size_t(inChannels) + std::size_t(std::min(c, inChannels - 1))];
    // The count is raised only after the samples are written, so a reader that sees the new count
    // also sees the data.
    p->frames_.store(f + take);
  }
  return Result::Ok;
}

bool Probe::waitFull(double seconds) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!full()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<float> Probe::channel(int c) const {
  const std::size_t n = std::min(frames_.load(), capacity_);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = data_[i * 2 + std::size_t(c)];
  return out;
}

System* MakeSystem(OutputType type) {
  System* sys = nullptr;
  if (System_Create(&sys) != Result::Ok) return nullptr;
  // Format, buffering and output are set before init. Blocks of 960 frames at 48 kHz last 20 ms.
  sys->setDSPBufferSize(960, 4);
  sys->setSoftwareFormat(48000, SpeakerMode::Stereo, 2);
  sys->setOutput(type);
  if (sys->init(100, InitNormal, nullptr) != Result::Ok) {
    sys->release();
    return nullptr;
  }
  return sys;
}

std::vector<float> Listen(System* sys, std::size_t frames, int channel, int settle,
                          const std::function<void()>& start) {
  ChannelGroup* master = nullptr;
  if (sys->getMasterChannelGroup(&master) != Result::Ok) return {};
  // Settling blocks need extra room because they are recorded and cut off at the end. With a start
  // callback, recording begins at the first signal and none are needed.
  auto probe = std::make_unique<Probe>(frames + std::size_t(start ? 0 : settle) * 960);
  if (probe->create(sys) != Result::Ok || master->addDSP(DspHead, probe->dsp()) != Result::Ok) return {};
  if (start) {
    probe->armOnSignal();
    settle = 0;
    // Start only once the probe is in the mix, so the first block is not missed.
    while (probe->calls() == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    start();
  } else {
    probe->arm();
  }
  probe->waitFull(60.0);
  // The DSP leaves the mix before it is released and before the Probe is destroyed, since Read
  // writes through the Probe's pointer.
  master->removeDSP(probe->dsp());
  probe->dsp()->release();
  auto all = probe->channel(channel);
  // The wait may have timed out, so the recording can be shorter than the part to be cut off.
  if (all.size() < std::size_t(settle) * 960) return {};
  return std::vector<float>(all.begin() + std::ptrdiff_t(settle) * 960, all.end());
}

std::size_t FirstNonSilent(const std::vector<float>& x, float threshold) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) > threshold) return i;
  // The length of the input means that no sample exceeded the threshold.
  return x.size();
}

}  // namespace qmtest
