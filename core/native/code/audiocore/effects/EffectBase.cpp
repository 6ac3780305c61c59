#include "EffectBase.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Dsp.h"

namespace qmaudio::fx {

EffectBase::EffectBase(int type, std::span<const ParamInfo> table) : type_(type), table_(table) {
  for (size_t i = 0; i < table_.size() && i < values_.size(); ++i) values_[i].store(table_[i].defaultValue);
}

void EffectBase::prepare(int sampleRate, int maxFrames, int channels) {
  sampleRate_ = sampleRate > 0 ? sampleRate : 48000;
  maxFrames_ = maxFrames > 0 ? maxFrames : 960;
  channels_ = std::clamp(channels, 1, kMaxChannels);
  onPrepare();
  clearState();
  fresh_ = true;
}

void EffectBase::process(const float* in, float* out, int frames, int channels) noexcept {
  if (frames <= 0 || channels <= 0 || in == nullptr || out == nullptr) return;
  dsp::DenormalGuard guard;
  if (channels > channels_) {
    if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(channels));
    return;
  }
  if (fresh_) {
    clearState();
    fresh_ = false;
  }
  for (int done = 0; done < frames;) {
    const int n = std::min(maxFrames_, frames - done);
    const size_t off = static_cast<size_t>(done) * static_cast<size_t>(channels);
    render(in + off, out + off, n, channels);
    done += n;
  }
}

void EffectBase::reset() noexcept {
  for (size_t i = 0; i < table_.size() && i < values_.size(); ++i)
    values_[i].store(table_[i].defaultValue, std::memory_order_relaxed);
  clearState();
  fresh_ = true;
}

bool EffectBase::store(int index, ParamKind kind, float v) {
  if (index < 0 || static_cast<size_t>(index) >= table_.size()) return false;
  const ParamInfo& p = table_[static_cast<size_t>(index)];
  if (p.kind != kind || std::isnan(v)) return false;
  if (kind != ParamKind::Bool) v = std::clamp(v, p.min, p.max);
  values_[static_cast<size_t>(index)].store(v, std::memory_order_relaxed);
  return true;
}

bool EffectBase::load(int index, ParamKind kind, float* v) const {
  if (v == nullptr || index < 0 || static_cast<size_t>(index) >= table_.size()) return false;
  if (table_[static_cast<size_t>(index)].kind != kind) return false;
  *v = values_[static_cast<size_t>(index)].load(std::memory_order_relaxed);
  return true;
}

bool EffectBase::setFloat(int index, float value) { return store(index, ParamKind::Float, value); }
bool EffectBase::setInt(int index, int value) { return store(index, ParamKind::Int, static_cast<float>(value)); }
bool EffectBase::setBool(int index, bool value) { return store(index, ParamKind::Bool, value ? 1.0f : 0.0f); }

bool EffectBase::getFloat(int index, float* value) const { return load(index, ParamKind::Float, value); }
bool EffectBase::getInt(int index, int* value) const {
  float v;
  if (value == nullptr || !load(index, ParamKind::Int, &v)) return false;
  *value = static_cast<int>(v);
  return true;
}
bool EffectBase::getBool(int index, bool* value) const {
  float v;
  if (value == nullptr || !load(index, ParamKind::Bool, &v)) return false;
  *value = v != 0.0f;
  return true;
}

void PassThroughEffect::render(const float* in, float* out, int frames, int channels) noexcept {
  if (in != out) std::memmove(out, in, sizeof(float) * static_cast<size_t>(frames) * static_cast<size_t>(channels));
}

}  // namespace qmaudio::fx
