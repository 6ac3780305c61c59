// Pan (type 27): stereo position (equal-power balance) and overall gain.
#include <cmath>

#include "EffectBase.h"
#include "EffectTypes.h"
#include "Factories.h"
#include "dsp/Filters.h"

namespace qmaudio::fx {
namespace {

using dsp::Smoother;

// Scales the first two channels by a left and a right gain derived from the position, and by an
// overall gain. Both parameters glide one step per frame, so the trigonometry runs per frame too.
constexpr ParameterDesc kPanParams[] = {
    {"Position", "%", ParameterType::Float, -100.0f, 100.0f, 0.0f, "-100 left, 0 centre, 100 right"},
    {"Gain", "dB", ParameterType::Float, -80.0f, 20.0f, 0.0f, "Overall gain"},
};

// Stereo balance with an equal-power law normalised to unity at the centre.
class Pan final : public EffectBase {
 public:
  Pan() : EffectBase(kTypePan, kPanParams) {}

 protected:
  void onPrepare() override {
    const float sr = static_cast<float>(sampleRate_);
    pos_.setup(sr, 20.0f); gain_.setup(sr, 20.0f);
  }
  void clearState() noexcept override { pos_.snap(value(0) * 0.01f); gain_.snap(levelGain(value(1))); }
  void render(const float* in, float* out, int frames, int channels) noexcept override {
    pos_.setTarget(value(0) * 0.01f); gain_.setTarget(levelGain(value(1)));
    for (int i = 0; i < frames; ++i) {
      const float p = pos_.next(), g = gain_.next();
      // Maps -1 to 1 onto 0 to a quarter turn; the centre is an eighth, where sine and cosine are
      // equal.
      const float th = (p + 1.0f) * (dsp::kPi * 0.25f);
      // The factor makes the centre exactly unity and the cap keeps the nearer side there. At
      // position 50 the left gain is about 0.54, while the right would be 1.31 and is held at 1.
      const float gl = std::min(1.0f, std::sqrt(2.0f) * std::cos(th)) * g;
      const float gr = std::min(1.0f, std::sqrt(2.0f) * std::sin(th)) * g;
      for (int c = 0; c < channels; ++c) {
        const size_t k = static_cast<size_t>(i * channels + c);
        // Mono signals and channels past the second get the overall gain only.
        const float cg = channels < 2 || c > 1 ? g : (c == 0 ? gl : gr);
        out[k] = in[k] * cg;
      }
    }
  }

 private:
  Smoother pos_, gain_;
};

}  // namespace

std::unique_ptr<Processor> makePan() { return std::make_unique<Pan>(); }

}  // namespace qmaudio::fx
