// Library pitch shifters run the way the mixer runs ours: mono blocks in and
// out at 48 kHz, a library's output buffered until the first full block is
// ready, silence counted as underruns after that. Rubber Band runs in its
// real-time mode; SoundTouch with its defaults or with short sequences.
#pragma once

#include <rubberband/RubberBandStretcher.h>
#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "dsp/StreamFormat.h"

namespace qmbench {

class Shifter {
 public:
  virtual ~Shifter() = default;
  virtual void process(const float* in, float* out, int n) = 0;
};

// Block-in, block-out adapter over a library that returns what it has.
class Buffered : public Shifter {
 public:
  void process(const float* in, float* out, int n) override {
    feed(in, n);
    if (!started_ && static_cast<int>(fifo_.size()) >= n) started_ = true;
    for (int i = 0; i < n; ++i) {
      if (started_ && !fifo_.empty()) {
        out[i] = fifo_.front();
        fifo_.pop_front();
      } else {
        out[i] = 0.0f;
        if (started_) ++underruns;
      }
    }
  }
  long underruns = 0;

 protected:
  virtual void feed(const float* in, int n) = 0;
  std::deque<float> fifo_;
  bool started_ = false;
};

class RubberBandShifter final : public Buffered {
 public:
  // R2 (the faster engine) unless r3; the short window only for R2.
  RubberBandShifter(double semis, bool formants, bool r3, bool shortWindow) {
    using RB = ::RubberBand::RubberBandStretcher;
    int opts = RB::OptionProcessRealTime | RB::OptionPitchHighConsistency;
    if (formants) opts |= RB::OptionFormantPreserved;
    opts |= r3 ? RB::OptionEngineFiner : RB::OptionEngineFaster;
    if (shortWindow) opts |= RB::OptionWindowShort;
    rb_ = std::make_unique<RB>(qm::dsp::kSampleRate, 1, opts);
    rb_->setPitchScale(std::exp2(semis / 12.0));
    rb_->setMaxProcessSize(qm::dsp::kBlockFrames);
    buf_.resize(8192);
  }

 protected:
  void feed(const float* in, int n) override {
    const float* chans[1] = {in};
    rb_->process(chans, static_cast<size_t>(n), false);
    int avail;
    while ((avail = rb_->available()) > 0) {
      float* outs[1] = {buf_.data()};
      const size_t got = rb_->retrieve(outs, std::min<size_t>(static_cast<size_t>(avail), buf_.size()));
      fifo_.insert(fifo_.end(), buf_.begin(), buf_.begin() + static_cast<long>(got));
    }
  }

 private:
  std::unique_ptr<::RubberBand::RubberBandStretcher> rb_;
  std::vector<float> buf_;
};

class SoundTouchShifter final : public Buffered {
 public:
  SoundTouchShifter(double semis, bool lowLatency) {
    st_.setSampleRate(qm::dsp::kSampleRate);
    st_.setChannels(1);
    st_.setPitchSemiTones(semis);
    if (lowLatency) {
      st_.setSetting(SETTING_SEQUENCE_MS, 20);
      st_.setSetting(SETTING_SEEKWINDOW_MS, 8);
      st_.setSetting(SETTING_OVERLAP_MS, 4);
    }
    buf_.resize(8192);
  }

 protected:
  void feed(const float* in, int n) override {
    st_.putSamples(in, static_cast<unsigned>(n));
    unsigned got;
    while ((got = st_.receiveSamples(buf_.data(), static_cast<unsigned>(buf_.size()))) > 0)
      fifo_.insert(fifo_.end(), buf_.begin(), buf_.begin() + got);
  }

 private:
  soundtouch::SoundTouch st_;
  std::vector<float> buf_;
};

struct NamedShifter {
  const char* name;
  std::unique_ptr<Shifter> shifter;
};

// The references every pitch benchmark prints beside its costs: Rubber
// Band's real-time mode with its default (R2) engine, and SoundTouch with
// its defaults, both shifting by `semis`.
inline std::vector<NamedShifter> ReferenceShifters(double semis) {
  std::vector<NamedShifter> r;
  r.push_back({"rubberband R2", std::make_unique<RubberBandShifter>(semis, false, false, false)});
  r.push_back({"soundtouch", std::make_unique<SoundTouchShifter>(semis, false)});
  return r;
}

}  // namespace qmbench
