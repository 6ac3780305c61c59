// A minimal player for the tests: a looping file on the default output.
#pragma once

#include "Sound.h"
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace sound_test {

using qmaudio::DSP;
using qmaudio::Result;

// The smallest player: a looping file on the default output.
class TestPlayer : public Sound {
 public:
  // The mixer calls the input path through the player's slots: it stops
  // before the derived part goes.
  ~TestPlayer() { Uninit(); }
  EngineResultCode Init() override {
    EngineResultCode code = Sound::Init();
    if (code) return code;
    return system_->init(32, qmaudio::InitNormal, nullptr) == Result::Ok ? 0 : 1;
  }
  EngineResultCode CreateSound(const std::u16string& path) override {
    CloseSound();
    qmaudio::Sound* sound = nullptr;
    const std::string file = qm::platform::WideToUtf8(path);
    if (system_->createSound(file.c_str(), qmaudio::ModeLoopNormal, nullptr, &sound) != Result::Ok) return 1;
    qmaudio::Channel* channel = nullptr;
    if (system_->playSound(sound, nullptr, false, &channel) != Result::Ok) return 1;
    SetOpened(sound, channel);
    return InstallDenoiseDsp();
  }
  // Takes "dsp denoise" away from the mixer, for a test that feeds the
  // input path itself.
  void DetachInput() {
    DSP* head = nullptr;
    DSP* input = nullptr;
    ASSERT_EQ(channel_->getDSP(qmaudio::DspHead, &head), Result::Ok);
    ASSERT_EQ(head->getInput(0, &input), Result::Ok);
    char name[32] = {};
    input->getInfo(name, nullptr, nullptr);
    ASSERT_STREQ(name, kInputDspName);
    ASSERT_EQ(input->release(), Result::Ok);
  }
};


}  // namespace sound_test
