// RoVee: the voice transformer of the built-in voices. Pitch and formants
// move independently, so a voice can be raised without sounding smaller, or
// be given a smaller head with the same pitch. Works on the mono voice
// (average of both inputs) and writes it to both outputs.
//
// Keys (0..1):  0 output level  24v-12 dB         (0.5 = 0 dB)
//               1 reserved
//               2 formant follow: share of the pitch change the formants
//                 follow (0 = formants stay, 1 = they move with the pitch)
//               3 reserved
//               4 mix (wet share)
//               5 pitch         24v-12 semitones  (0.5 = none)
//               6 formant       12v-6 semitones   (0.5 = none)
//               7 reserved
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "PluginKit.h"
#include "VoiceCore.h"

namespace qm::vst::kit {
namespace {

constexpr qmaudio::ParameterDesc kParams[] = {
    FloatParam("Output", "dB", 0.5f),
    FloatParam("Reserved 1", "", 0.0f),
    FloatParam("Formant follow", "%", 0.0f),
    FloatParam("Reserved 3", "", 0.0f),
    FloatParam("Mix", "%", 1.0f),
    FloatParam("Pitch", "st", 0.5f),
    FloatParam("Formant", "st", 0.5f),
    FloatParam("Reserved 7", "", 0.0f),
};

class RoVee final : public VoiceProcessor {
 public:
  RoVee() : VoiceProcessor("RoVee voice transformer", kParams) {}

  void display(int index, float v, char* text, std::size_t size) const override {
    switch (index) {
      case 0: std::snprintf(text, size, "%+.1f", 24.0 * v - 12.0); break;
      case 2:
      case 4: std::snprintf(text, size, "%.0f", 100.0 * v); break;
      case 5: std::snprintf(text, size, "%+.2f", 24.0 * v - 12.0); break;
      case 6: std::snprintf(text, size, "%+.2f", 12.0 * v - 6.0); break;
      default: PluginProcessor::display(index, v, text, size); break;
    }
  }

 private:
  void applyTargets() noexcept override {
    const float semis = 24.0f * param(5) - 12.0f;
    const float formantSemis = 12.0f * param(6) - 6.0f + param(2) * semis;
    core_.setTargets(semis, std::exp2(formantSemis / 12.0f), param(4), 24.0f * param(0) - 12.0f);
  }
};

constexpr PluginInfo kInfo{"RoVee", FourCc('Q', 'm', 'R', 'v'), 1000};

}  // namespace
}  // namespace qm::vst::kit

QM_VST_PLUGIN_ENTRY(qm::vst::kit::kInfo, qm::vst::kit::RoVee)
