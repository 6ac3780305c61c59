// Mutator: the pitch and timbre stage of the Original voice. Pitch moves in
// semitones with the formants kept; timbre moves the formants alone. At its
// neutral point it passes the voice unchanged and undelayed. Mono voice
// (average of both inputs) to both outputs.
//
// Keys (0..1):  0 pitch         24v-12 semitones  (0.5 = none)
//               1 formant follow (0 = formants stay, 1 = move with pitch)
//               2 timbre up     } formant shift 6 * (k2 - k3) semitones
//               3 timbre down   } (both 0.5 = none)
//               4 mix (wet share)
//               5 output level  24v-12 dB         (0.5 = 0 dB)
#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "PluginKit.h"
#include "VoiceCore.h"

namespace qm::vst::kit {
namespace {

constexpr qmaudio::ParameterDesc kParams[] = {
    FloatParam("Pitch", "st", 0.5f),
    FloatParam("Formant follow", "%", 0.0f),
    FloatParam("Timbre up", "", 0.5f),
    FloatParam("Timbre down", "", 0.5f),
    FloatParam("Mix", "%", 1.0f),
    FloatParam("Output", "dB", 0.5f),
};

class Mutator final : public VoiceProcessor {
 public:
  Mutator() : VoiceProcessor("Mutator", kParams) {}

  void display(int index, float v, char* text, std::size_t size) const override {
    switch (index) {
      case 0: std::snprintf(text, size, "%+.2f", 24.0 * v - 12.0); break;
      case 1:
      case 4: std::snprintf(text, size, "%.0f", 100.0 * v); break;
      case 5: std::snprintf(text, size, "%+.1f", 24.0 * v - 12.0); break;
      default: PluginProcessor::display(index, v, text, size); break;
    }
  }

 private:
  void applyTargets() noexcept override {
    const float semis = 24.0f * param(0) - 12.0f;
    const float formantSemis = 6.0f * (param(2) - param(3)) + param(1) * semis;
    core_.setTargets(semis, std::exp2(formantSemis / 12.0f), param(4), 24.0f * param(5) - 12.0f);
  }
};

constexpr PluginInfo kInfo{"mutatorevo", FourCc('Q', 'm', 'M', 'u'), 1000};

}  // namespace
}  // namespace qm::vst::kit

QM_VST_PLUGIN_ENTRY(qm::vst::kit::kInfo, qm::vst::kit::Mutator)
