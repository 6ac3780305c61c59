// The scripted backend: a deterministic output the tests drive, part of the
// core. When QUILLMERE_AUDIO_TEST_BACKEND names a configuration file, every
// system uses it instead of the sound server and of "no sound". The file,
// one setting per line ('#' starts a comment):
//
//   output = <name> [| rate=<hz> channels=<n>]       an output driver (in order)
//   input  = <name> | sine <hz> <amplitude> [rate=<hz>] [channels=<n>]
//   input  = <name> | wav "<path>" [loop] [channels=<n>]
//   input  = <name> | silence [rate=<hz>] [channels=<n>]
//   capture = <folder>          each system's output to
//                               <folder>/system<N>-<driver name>.wav (float)
//   speed = realtime | fast     pacing of device outputs (default realtime)
//   nosound-speed = realtime | fast    pacing of "no sound" systems
//   fail-init = allocated | init       init answers 47 or 51
//
// N counts the systems the process created, from 1. Record drivers deliver
// their audio at the start of every mixer block, exactly one block's worth at
// the recording's rate, so recording and playback never drift apart. A wav
// input plays once, then silence, unless it loops. Without output lines there
// are no output drivers (getNumDrivers answers 52).
#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "audiocore/CoreObjects.h"
#include "audiocore/PacedClock.h"
#include "audiocore/WavCapture.h"

namespace qmaudio::detail {

namespace {

// Reads a settings file into a Config and plays the part of sound hardware from it.
// makeScriptedOutput parses the file and hands the Config to one ScriptedOutput per call, which
// keeps it unchanged for life. The mixer thread drives the block calls: beginBlock generates input
// into the running recordings, writeBlock queues the mix for the capture file, and waitForBlock
// sleeps unless pacing is fast. Control calls open, switch and record at the same time, so the two
// sides meet only in atomics: the active capture pointer, the recording slots and the counter
// writing_. Objects the mixer may still hold are kept until close.
constexpr int kMaxRecordDrivers = 16;
constexpr const char* kConfigVariable = "QUILLMERE_AUDIO_TEST_BACKEND";

struct InputDef {
  std::string name;
  enum Kind { Sine, Silence, Wav } kind = Silence;
  double freq = 440.0, amp = 0.5;
  std::string path;
  bool loop = false;
  int rate = qm::dsp::kSampleRate;
  int channels = 1;
  // Shared, so copies of the definition and of the whole Config point at one set of interleaved
  // samples.
  std::shared_ptr<const std::vector<float>> wav;
  // The file's own rate and channel count, which deliver needs to step through the samples. They
  // stay apart from rate and channels above, which describe what the driver announces.
  int wavRate = qm::dsp::kSampleRate;
  int wavChannels = 1;
};

struct OutputDef {
  std::string name;
  int rate = qm::dsp::kSampleRate;
  int channels = qm::dsp::kChannels;
};

struct Config {
  std::vector<OutputDef> outputs;
  std::vector<InputDef> inputs;
  std::string capture;
  bool fast = false;
  bool noSoundFast = false;
  Result failInit = Result::Ok;
};

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  std::size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Splits at white space, except that a token starting with a quote runs to the next quote and
// loses both, so a path may contain spaces. A quote inside a word is an ordinary character.
std::vector<std::string> Tokens(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    std::string t;
    if (s[i] == '"') {
      std::size_t j = s.find('"', i + 1);
      // An unclosed quote takes the rest of the line. i then lands one past the end, which both
      // loop conditions accept as finished.
      if (j == std::string::npos) j = s.size();
      t = s.substr(i + 1, j - i - 1);
      i = j + 1;
    } else {
      std::size_t j = i;
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
      t = s.substr(i, j - i);
      i = j;
    }
    out.push_back(t);
  }
  return out;
}

// Tokens that are neither setting are ignored. atoi answers 0 for text without a number, so the
// limits also catch bad input: "rate=abc" becomes 1000 and "channels=0" becomes 1.
void ApplyOption(const std::string& t, int* rate, int* channels) {
  if (t.rfind("rate=", 0) == 0) *rate = std::max(1000, std::atoi(t.c_str() + 5));
  if (t.rfind("channels=", 0) == 0) *channels = std::clamp(std::atoi(t.c_str() + 9), 1, 8);
}

bool LoadWav(InputDef& in) {
  // libsndfile wants the structure zeroed before a file is opened for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(in.path.c_str(), SFM_READ, &info);
  if (!f) return false;
  auto data = std::make_shared<std::vector<float>>(std::size_t(info.frames) * std::size_t(info.channels));
  sf_readf_float(f, data->data(), info.frames);
  sf_close(f);
  in.wav = std::move(data);
  in.wavRate = info.samplerate;
  in.wavChannels = info.channels;
  // The driver announces the file's format by default. A later channels= option may still replace
  // the channel count, but ParseConfig skips rate= for wav inputs.
  in.rate = info.samplerate;
  in.channels = info.channels;
  return true;
}

// Fills cfg line by line. Lines without '=' and unknown keys are skipped, and a repeated single
// setting overrides the earlier one. Only an unreadable settings file or wav file fails the parse.
Result ParseConfig(const std::string& path, Config* cfg) {
  std::ifstream file(path);
  if (!file) return Result::ErrOutputInit;
  std::string line;
  while (std::getline(file, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' separates key and value, so the value may hold more of them, as in
    // "rate=8000".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    // Likewise only the first '|' ends the name. The capture setting uses the uncut value, so its
    // folder may contain one.
    std::size_t bar = value.find('|');
    const std::string name = Trim(value.substr(0, bar));
    const std::string rest = bar == std::string::npos ? std::string() : Trim(value.substr(bar + 1));
    if (key == "output") {
      OutputDef o;
      o.name = name;
      for (const std::string& t : Tokens(rest)) ApplyOption(t, &o.rate, &o.channels);
      cfg->outputs.push_back(o);
    } else if (key == "input") {
      InputDef in;
      in.name = name;
      std::vector<std::string> t = Tokens(rest);
      std::size_t k = 0;
      if (k < t.size() && t[k] == "sine") {
        in.kind = InputDef::Sine;
        ++k;
        if (k < t.size()) in.freq = std::atof(t[k++].c_str());
        // The amplitude may be left out, so a token with '=' is kept for the option loop: "sine
        // 1000 rate=8000" gives 1000 Hz at the default amplitude 0.5 and a rate of 8000.
        if (k < t.size() && t[k].find('=') == std::string::npos) in.amp = std::atof(t[k++].c_str());
      } else if (k < t.size() && t[k] == "wav") {
        in.kind = InputDef::Wav;
        ++k;
        if (k < t.size()) in.path = t[k++];
        if (!LoadWav(in)) return Result::ErrOutputInit;
      } else if (k < t.size() && t[k] == "silence") {
        ++k;
      }
      for (; k < t.size(); ++k) {
        if (t[k] == "loop") in.loop = true;
        else if (in.kind == InputDef::Wav && t[k].rfind("rate=", 0) == 0) continue;   // the file's own
        else ApplyOption(t[k], &in.rate, &in.channels);
      }
      // Inputs past the sixteenth are dropped, because a driver's index is also its index in
      // slots_, which has that fixed size. The wav file of a dropped input has been loaded by then
      // and can still fail the parse.
      if (int(cfg->inputs.size()) < kMaxRecordDrivers) cfg->inputs.push_back(in);
    } else if (key == "capture") {
      cfg->capture = value;
    } else if (key == "speed") {
      cfg->fast = value == "fast";
    } else if (key == "nosound-speed") {
      cfg->noSoundFast = value == "fast";
    } else if (key == "fail-init") {
      if (value == "allocated") cfg->failInit = Result::ErrOutputAllocated;
      else if (value == "init") cfg->failInit = Result::ErrOutputInit;
    }
  }
  return Result::Ok;
}

// Replaces each byte other than letters, digits, '-' and '_', so a driver name cannot add a folder
// separator to the capture path: "My Device (USB)" becomes "My_Device__USB_".
std::string SafeFileName(const std::string& s) {
  std::string out;
  for (char c : s) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out;
}

// One running recording; the mixer thread fills it at each block start.
struct Recording {
  // Holds the user data alive until the recording is freed, as the mixer may still be writing to
  // it.
  std::shared_ptr<UserData> target;
  // Points into the backend's cfg_.inputs, which stays unchanged after construction, so the
  // pointer lasts as long as the backend.
  const InputDef* def = nullptr;
  std::vector<float> buffer;
  std::int64_t acc = 0;       // rate x block frames remainder, for exact block lengths
  double phase = 0.0;
  // Position in the wav in file frames, with a fraction when the two rates differ.
  double wavPos = 0.0;
  std::atomic<bool> stopped{false};
};

class ScriptedOutput final : public OutputBackend {
 public:
  ScriptedOutput(Config cfg, int serial, bool noSound) : cfg_(std::move(cfg)), serial_(serial), noSound_(noSound) {
    fast_ = noSound ? cfg_.noSoundFast : cfg_.fast;
    for (auto& s : slots_) s.store(nullptr);
  }
  ~ScriptedOutput() override { close(); }

  bool realtime() const override { return !fast_; }

  // Drivers are listed in the order of the settings file, so the index a caller picks here is the
  // one open, setDriver and recordStart look up in cfg_.
  Result enumerate(std::vector<DriverInfo>* outputs, std::vector<DriverInfo>* inputs) override {
    outputs->clear();
    inputs->clear();
    if (noSound_) {
      DriverInfo d;
      d.name = kNoSoundDriverName;
      d.serverName = "nosound";
      d.guid = qm::platform::GuidFromKey("nosound:NoSound Driver");
      outputs->push_back(d);
      return Result::Ok;
    }
    for (const OutputDef& o : cfg_.outputs) {
      DriverInfo d;
      d.name = o.name;
      d.serverName = o.name;
      d.guid = qm::platform::GuidFromKey("test:" + o.name);
      d.rate = o.rate;
      d.channels = o.channels;
      d.mode = o.channels == 1 ? SpeakerMode::Mono : o.channels == 2 ? SpeakerMode::Stereo : SpeakerMode::Raw;
      outputs->push_back(d);
    }
    for (const InputDef& in : cfg_.inputs) {
      DriverInfo d;
      d.name = in.name;
      d.serverName = in.name;
      d.guid = qm::platform::GuidFromKey("test:" + in.name);
      d.rate = in.rate;
      d.channels = in.channels;
      d.mode = in.channels == 1 ? SpeakerMode::Mono : in.channels == 2 ? SpeakerMode::Stereo : SpeakerMode::Raw;
      // The list is still empty only for the first input, which makes that one the default.
      d.state = RecordDriverState::Connected | (inputs->empty() ? RecordDriverState::Default : 0u);
      inputs->push_back(d);
    }
    return Result::Ok;
  }

  // The scripted failure comes before any change of state and spares "no sound" systems. format_
  // must be set before openCapture, which takes the file's rate and channels from it.
  Result open(int driver, const qm::dsp::StreamFormat& format, int) override {
    if (cfg_.failInit != Result::Ok && !noSound_) return cfg_.failInit;
    format_ = format;
    clock_.reset();
    close();
    if (cfg_.capture.empty()) return Result::Ok;
    auto cap = std::make_unique<WavCapture>();
    Result r = openCapture(*cap, driver);
    if (r != Result::Ok) return r;
    active_.store(cap.get());
    captures_.push_back(std::move(cap));
    return Result::Ok;
  }

  Result setDriver(int driver) override {
    // Swap captures under a running mixer: the old one is closed once the
    // mixer is no longer inside writeBlock with it.
    auto next = std::make_unique<WavCapture>();
    Result r = openCapture(*next, driver);
    if (r != Result::Ok) return r;
    WavCapture* old = active_.exchange(next.get(), std::memory_order_acq_rel);
    captures_.push_back(std::move(next));
    // An odd count means a block is being written that may have picked up the old capture before
    // the exchange. Any change of the count shows that this block is over. The wait ends after
    // 5000 sleeps of 100 microseconds, at least half a second.
    const std::uint64_t seq = writing_.load(std::memory_order_acquire);
    for (int i = 0; (seq & 1) && writing_.load(std::memory_order_acquire) == seq && i < 5000; ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (old) old->close();
    return Result::Ok;
  }

  // Destroys the captures and recordings whose raw pointers the mixer uses, so the mixer must no
  // longer be running. The pointers are cleared before their owners.
  void close() override {
    active_.store(nullptr);
    captures_.clear();
    for (auto& s : slots_) s.store(nullptr);
    retired_.clear();
  }

  void beginBlock() noexcept override {
    for (auto& slot : slots_) {
      Recording* r = slot.load(std::memory_order_acquire);
      if (!r || r->stopped.load(std::memory_order_relaxed)) continue;
      deliver(*r);
    }
  }

  void waitForBlock(int frames) noexcept override {
    if (!fast_) clock_.wait(frames, format_.sampleRate);
  }

  // The counter goes up on entry and again on exit, which makes it odd in between; setDriver
  // relies on both steps.
  void writeBlock(const float* block, int frames) noexcept override {
    writing_.fetch_add(1, std::memory_order_acq_rel);
    const std::size_t n = std::size_t(frames) * std::size_t(format_.channels);
    if (WavCapture* cap = active_.load(std::memory_order_acquire)) {
      while (!cap->push(block, n)) {
        // When the capture's queue is full, real-time pacing drops the block and counts it rather
        // than delay the mixer. Fast pacing waits and tries again, so the file stays complete.
        if (!fast_) {
          cap->countDrop();
          break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    writing_.fetch_add(1, std::memory_order_acq_rel);
  }

  Result recordStart(int driver, std::shared_ptr<UserData> target, bool loop) override {
    if (driver < 0 || driver >= int(cfg_.inputs.size())) return Result::ErrInvalidParam;
    // Detaches an earlier recording on this driver first, so one slot feeds one target.
    recordStop(driver);
    auto r = std::make_unique<Recording>();
    r->def = &cfg_.inputs[std::size_t(driver)];
    // Two spare frames cover the rounding in deliver. A 44100 Hz recording in a 48000 Hz stream
    // with blocks of 1024 needs 940.8 frames per block: 940 + 2 = 942 are reserved and at most 941
    // used.
    r->buffer.resize(std::size_t(target->rate * format_.maxBlockFrames / format_.sampleRate + 2) *
                     std::size_t(r->def->channels));
    target->beginRecording(loop);
    r->target = std::move(target);
    // Published last, with release order, so the mixer sees a fully built recording.
    slots_[std::size_t(driver)].store(r.get(), std::memory_order_release);
    retired_.push_back(std::move(r));   // kept until close: the mixer may still hold it
    return Result::Ok;
  }

  // Does not wait for the mixer: a block that has already loaded the pointer may still deliver
  // once. Stopping an idle driver is Ok.
  Result recordStop(int driver) override {
    if (driver < 0 || driver >= kMaxRecordDrivers) return Result::ErrInvalidParam;
    if (Recording* r = slots_[std::size_t(driver)].exchange(nullptr)) r->stopped.store(true);
    return Result::Ok;
  }

  Result recordPosition(int driver, unsigned* position) override {
    Recording* r = slots_[std::size_t(driver)].load(std::memory_order_acquire);
    *position = r ? r->target->recordPosition() : 0;
    return Result::Ok;
  }

  bool isRecording(int driver) override { return slots_[std::size_t(driver)].load() != nullptr; }

 private:
  // Without a capture folder this is Ok and opens nothing. A driver index outside the list gives a
  // file named "none".
  Result openCapture(WavCapture& capture, int driver) {
    if (cfg_.capture.empty()) return Result::Ok;
    std::string name = noSound_ ? std::string(kNoSoundDriverName)
                                : (driver >= 0 && driver < int(cfg_.outputs.size()) ? cfg_.outputs[std::size_t(driver)].name
                                                                                   : std::string("none"));
    std::string path = cfg_.capture + "/system" + std::to_string(serial_) + "-" + SafeFileName(name) + ".wav";
    return capture.open(path, format_.sampleRate, format_.channels) ? Result::Ok : Result::ErrOutputInit;
  }

  void deliver(Recording& r) noexcept {
    const InputDef& def = *r.def;
    const int rate = r.target->rate;
    // Carries the remainder over so that no frames are lost. At 44100 Hz in a 48000 Hz stream with
    // blocks of 1024, the first block gets 940 frames and leaves 38400, the second gets 941, and
    // five blocks make exactly 4704.
    r.acc += std::int64_t(rate) * format_.maxBlockFrames;
    const std::int64_t n = r.acc / format_.sampleRate;
    r.acc -= n * format_.sampleRate;
    const int ch = def.channels;
    float* buf = r.buffer.data();
    for (std::int64_t i = 0; i < n; ++i) {
      float v = 0.0f;
      if (def.kind == InputDef::Sine) {
        v = float(def.amp * std::sin(r.phase));
        // The phase lives in the recording, so the sine runs on smoothly across blocks.
        r.phase += 2.0 * M_PI * def.freq / rate;
        if (r.phase > 2.0 * M_PI) r.phase -= 2.0 * M_PI;
        for (int c = 0; c < ch; ++c) buf[i * ch + c] = v;
      } else if (def.kind == InputDef::Wav && def.wav) {
        const std::int64_t frames = std::int64_t(def.wav->size()) / def.wavChannels;
        if (def.loop && r.wavPos >= double(frames)) r.wavPos -= double(frames);
        const std::int64_t k = std::int64_t(r.wavPos);
        const float t = float(r.wavPos - double(k));
        for (int c = 0; c < ch; ++c) {
          // Channels the file lacks repeat its last one, so a mono file fills both channels of a
          // stereo driver.
          const int sc = std::min(c, def.wavChannels - 1);
          float a = k < frames ? (*def.wav)[std::size_t(k * def.wavChannels + sc)] : 0.0f;
          // The neighbour for linear interpolation. Past the last frame it is frame 0 when
          // looping, which joins the ends, and otherwise silence.
          std::int64_t k1 = k + 1 < frames ? k + 1 : (def.loop ? 0 : frames);
          float b = k1 < frames ? (*def.wav)[std::size_t(k1 * def.wavChannels + sc)] : 0.0f;
          buf[i * ch + c] = a + (b - a) * t;
        }
        // Steps by the ratio of the rates: a 24000 Hz file recorded at 48000 Hz moves half a frame
        // each time.
        r.wavPos += double(def.wavRate) / rate;
      } else {
        for (int c = 0; c < ch; ++c) buf[i * ch + c] = 0.0f;
      }
    }
    r.target->write(buf, n, ch);
  }

  Config cfg_;
  const int serial_;
  const bool noSound_;
  bool fast_ = false;
  qm::dsp::StreamFormat format_;
  PacedClock clock_;
  std::atomic<WavCapture*> active_{nullptr};
  std::vector<std::unique_ptr<WavCapture>> captures_;   // closed ones kept until close()
  std::atomic<std::uint64_t> writing_{0};               // odd while the mixer is in writeBlock
  std::array<std::atomic<Recording*>, kMaxRecordDrivers> slots_;
  std::vector<std::unique_ptr<Recording>> retired_;
};

}  // namespace

// Null with Ok means the variable is unset or empty and no scripted backend is wanted; null with
// an error means the settings could not be read. The file is parsed anew on each call.
std::unique_ptr<OutputBackend> makeScriptedOutput(int systemSerial, bool noSound, Result* result) {
  *result = Result::Ok;
  const char* path = std::getenv(kConfigVariable);
  if (!path || !*path) return nullptr;
  Config cfg;
  Result r = ParseConfig(path, &cfg);
  if (r != Result::Ok) {
    *result = r;
    return nullptr;
  }
  return std::make_unique<ScriptedOutput>(std::move(cfg), systemSerial, noSound);
}

}  // namespace qmaudio::detail
