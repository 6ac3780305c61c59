// The parameter values of a processor with a fixed table (Processor.h): one
// atomic float per parameter, so that every call is lock-free and may come
// from any thread. Setters check the parameter's type, refuse NaN and clamp
// to the table's range; a fresh store holds the table's defaults.
//
// The built-in effects and our plug-ins keep their parameters here; a hosted
// plug-in keeps its own.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <span>

#include "audiocore/Processor.h"

namespace qmaudio {

template <std::size_t Capacity>
class ParameterStore {
 public:
  static constexpr std::size_t kCapacity = Capacity;

  // A table longer than the capacity is cut to it.
  explicit ParameterStore(std::span<const ParameterDesc> table) noexcept
      : table_(table.first(std::min(table.size(), Capacity))) {
    for (std::size_t i = 0; i < table_.size(); ++i) values_[i].store(table_[i].defaultValue, std::memory_order_relaxed);
  }

  std::span<const ParameterDesc> table() const noexcept { return table_; }

  // The value of a valid index, whatever its type.
  float value(int index) const noexcept { return values_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed); }
  // Lets a processor publish a measured value (e.g. an envelope) through a
  // parameter of a valid index.
  void publish(int index, float v) noexcept { values_[static_cast<std::size_t>(index)].store(v, std::memory_order_relaxed); }

  bool set(int index, ParameterType type, float v) noexcept {
    const ParameterDesc* p = find(index, type);
    if (p == nullptr || std::isnan(v)) return false;
    if (type != ParameterType::Bool) v = std::clamp(v, p->min, p->max);
    publish(index, v);
    return true;
  }
  bool get(int index, ParameterType type, float* v) const noexcept {
    if (v == nullptr || find(index, type) == nullptr) return false;
    *v = value(index);
    return true;
  }

  bool setFloat(int index, float v) noexcept { return set(index, ParameterType::Float, v); }
  bool setInt(int index, int v) noexcept { return set(index, ParameterType::Int, static_cast<float>(v)); }
  bool setBool(int index, bool v) noexcept { return set(index, ParameterType::Bool, v ? 1.0f : 0.0f); }
  bool getFloat(int index, float* v) const noexcept { return get(index, ParameterType::Float, v); }
  bool getInt(int index, int* v) const noexcept {
    float f;
    if (v == nullptr || !get(index, ParameterType::Int, &f)) return false;
    *v = static_cast<int>(f);
    return true;
  }
  bool getBool(int index, bool* v) const noexcept {
    float f;
    if (v == nullptr || !get(index, ParameterType::Bool, &f)) return false;
    *v = f != 0.0f;
    return true;
  }

 private:
  const ParameterDesc* find(int index, ParameterType type) const noexcept {
    if (index < 0 || static_cast<std::size_t>(index) >= table_.size()) return nullptr;
    const ParameterDesc& p = table_[static_cast<std::size_t>(index)];
    return p.type == type ? &p : nullptr;
  }

  std::span<const ParameterDesc> table_;
  std::array<std::atomic<float>, Capacity> values_{};
};

}  // namespace qmaudio
