// Helpers of the runtime's tests: the synthetic models, a logger that keeps
// what it is given, sines and a frequency measure.
#pragma once

#include <cmath>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace qm::test {

inline std::string ModelFile(const std::string& name) {
  return std::string(QM_CONVRUNTIME_MODELS_DIR) + "/" + name;
}

// ASCII paths only.
inline std::u16string U16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

inline std::u16string Model16(const std::string& name) { return U16(ModelFile(name)); }

// A logger of plain C functions (the interface has no context pointer): each
// slot keeps its own lines.
template <int Slot>
struct LogLines {
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Fn(const char* text) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().emplace_back(text ? text : "");
  }
  static std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(Mutex());
    std::vector<std::string> out;
    out.swap(Lines());
    return out;
  }
  static bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(Mutex());
    for (const auto& line : Lines())
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
};

inline std::vector<float> Sine(double hz, double amplitude, int rate, std::size_t count,
                               std::size_t start = 0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * double(start + i) / rate));
  return out;
}

// Frequency of a clean tone from its rising zero crossings (interpolated).
inline double ToneFrequency(const float* x, std::size_t n, int rate) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = 1; i < n; ++i) {
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      const double t = double(i - 1) + double(-x[i - 1]) / double(x[i] - x[i - 1]);
      if (first < 0.0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return double(crossings - 1) * rate / (last - first);
}

inline double Peak(const float* x, std::size_t n) {
  double peak = 0.0;
  for (std::size_t i = 0; i < n; ++i) peak = std::fmax(peak, std::fabs(x[i]));
  return peak;
}

}  // namespace qm::test
