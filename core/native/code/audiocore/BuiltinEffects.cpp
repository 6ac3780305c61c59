// Built-in effect units: createDSPByType wraps one effect processor of the
// effects library (types 1..36) into a DSP unit. Without that library in the
// build, createDSPByType answers ErrUnsupported.
#include <cstdio>
#include <vector>

#include "audiocore/DspProcessor.h"

#if QMAUDIO_WITH_EFFECTS
#include "audiocore/effects/Effect.h"
#endif

namespace qmaudio {

#if QMAUDIO_WITH_EFFECTS

namespace {

// Parameters by index go straight to the effect (lock-free on its side).
// clearState keeps the parameter values: the effect's own reset restores
// defaults, so the values are read before and written back after it.
class EffectProcessor final : public DspProcessor {
 public:
  explicit EffectProcessor(std::unique_ptr<fx::Effect> effect) : effect_(std::move(effect)) {
    const auto params = effect_->params();
    saved_.resize(params.size());
  }

  int type() const override { return effect_->type(); }
  const char* name() const override {
    const char* n = fx::effectTypeName(effect_->type());
    return n ? n : "Effect";
  }
  void prepare(int sampleRate, int maxFrames, int channels) override {
    effect_->prepare(sampleRate, maxFrames, channels);
  }
  void process(const float* in, float* out, int frames, int channels) noexcept override {
    effect_->process(in, out, frames, channels);
  }
  void clearState() noexcept override {
    const auto params = effect_->params();
    for (std::size_t i = 0; i < params.size(); ++i) save(int(i), params[i].kind);
    effect_->reset();
    for (std::size_t i = 0; i < params.size(); ++i) restore(int(i), params[i].kind);
  }

  int numParameters() const override { return int(effect_->params().size()); }
  bool parameterInfo(int index, DspParameterDesc* desc) const override {
    const auto params = effect_->params();
    if (index < 0 || std::size_t(index) >= params.size() || !desc) return false;
    const fx::ParamInfo& p = params[std::size_t(index)];
    *desc = DspParameterDesc{};
    desc->type = static_cast<DspParameterType>(int(p.kind));
    std::snprintf(desc->name, sizeof desc->name, "%s", p.name ? p.name : "");
    std::snprintf(desc->label, sizeof desc->label, "%s", p.unit ? p.unit : "");
    desc->description = p.description ? p.description : "";
    desc->floatDesc = {p.min, p.max, p.defaultValue};
    desc->intDesc = {int(p.min), int(p.max), int(p.defaultValue)};
    desc->boolDesc = {p.defaultValue != 0.0f};
    return true;
  }
  bool setFloat(int i, float v) override { return effect_->setFloat(i, v); }
  bool setInt(int i, int v) override { return effect_->setInt(i, v); }
  bool setBool(int i, bool v) override { return effect_->setBool(i, v); }
  bool getFloat(int i, float* v) const override { return effect_->getFloat(i, v); }
  bool getInt(int i, int* v) const override { return effect_->getInt(i, v); }
  bool getBool(int i, bool* v) const override { return effect_->getBool(i, v); }

 private:
  struct Saved {
    float f = 0;
    int i = 0;
    bool b = false;
  };
  void save(int index, fx::ParamKind kind) noexcept {
    Saved& s = saved_[std::size_t(index)];
    if (kind == fx::ParamKind::Float) effect_->getFloat(index, &s.f);
    else if (kind == fx::ParamKind::Int) effect_->getInt(index, &s.i);
    else if (kind == fx::ParamKind::Bool) effect_->getBool(index, &s.b);
  }
  void restore(int index, fx::ParamKind kind) noexcept {
    const Saved& s = saved_[std::size_t(index)];
    if (kind == fx::ParamKind::Float) effect_->setFloat(index, s.f);
    else if (kind == fx::ParamKind::Int) effect_->setInt(index, s.i);
    else if (kind == fx::ParamKind::Bool) effect_->setBool(index, s.b);
  }

  std::unique_ptr<fx::Effect> effect_;
  std::vector<Saved> saved_;
};

}  // namespace

Result System::createDSPByType(int type, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  if (type < 0 || type > 36) return Result::ErrInvalidParam;
  std::unique_ptr<fx::Effect> effect;
  try {
    effect = fx::createEffect(type);
  } catch (const std::bad_alloc&) {
    return Result::ErrMemory;
  }
  if (!effect) return Result::ErrUnsupported;
  return createDSPFromProcessor(this, std::make_unique<EffectProcessor>(std::move(effect)), dsp);
}

#else

Result System::createDSPByType(int type, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  if (type < 0 || type > 36) return Result::ErrInvalidParam;
  return Result::ErrUnsupported;
}

#endif

}  // namespace qmaudio
