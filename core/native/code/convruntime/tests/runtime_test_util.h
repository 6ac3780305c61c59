// Helpers of the runtime's tests: the synthetic models, a logger that keeps
// what it is given, and sines from a given sample on.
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

}  // namespace qm::test
