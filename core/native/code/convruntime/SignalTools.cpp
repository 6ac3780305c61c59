/*
 * Does the numeric work on sample and F0 vectors: resampling, resizing, pitch scaling, gap filling
 * and mapping to mel bins. The functions share no mutable state, only the voicing threshold and
 * the two mel bounds below.
 */
#include "SignalTools.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace SvcVoiceChanger {

namespace {
// Mel values of 50 Hz and 1100 Hz, the ends of the range that CoarsePitch spreads over bins 1 to
// 255.
const float kMelMin = 1127.0f * std::log(1.0f + 50.0f / 700.0f);
const float kMelMax = 1127.0f * std::log(1.0f + 1100.0f / 700.0f);
}  // namespace

std::vector<float> ResampleLinear(const std::vector<float>& x, int from, int to) {
  if (from <= 0 || to <= 0) throw std::invalid_argument("ResampleLinear: sample rates must be positive");
  if (from == to) return x;
  const std::size_t n = x.size();
  const double step = static_cast<double>(from) / static_cast<double>(to);
  const std::size_t count = static_cast<std::size_t>(std::floor(static_cast<double>(n) / step));
  std::vector<float> out(count);
  if (count == 0) return out;
  // One sample has no neighbour to draw a line to, and n - 2 below would wrap around.
  if (n == 1) {
    std::fill(out.begin(), out.end(), x[0]);
    return out;
  }
  double pos = 0.0;
  for (std::size_t i = 0; i < count; ++i, pos += step) {
    std::size_t k = static_cast<std::size_t>(pos);
    // Doubling the rate of two samples gives positions 0, 0.5, 1 and 1.5; the last two use k = 0
    // with t = 1 and 1.5.
    if (k > n - 2) k = n - 2;  // past the end: the line through the last two
    const double t = pos - static_cast<double>(k);
    out[i] = static_cast<float>(x[k] + t * (static_cast<double>(x[k + 1]) - x[k]));
  }
  return out;
}

std::vector<float> ResizeF0(const std::vector<float>& f, std::size_t n) {
  std::vector<float> out(n, 0.0f);
  const std::size_t count = f.size();
  if (n == 0 || count == 0) return out;
  // Maps the last output onto the last input: 3 values resized to 5 give a ratio of 0.5. A single
  // output takes the first value and avoids a division by zero.
  const float ratio =
      n == 1 ? 0.0f : static_cast<float>(count - 1) / static_cast<float>(n - 1);
  for (std::size_t i = 0; i < n; ++i) {
    const float b = static_cast<float>(i) * ratio;
    const std::size_t k = std::min(static_cast<std::size_t>(b), count - 1);
    const float c = f[k];
    const float d = k + 1 < count ? f[k + 1] : c;
    const float t = b - static_cast<float>(k);
    const bool cv = c >= kUnvoiced, dv = d >= kUnvoiced;
    if (!cv && !dv)
      out[i] = 0.0f;
    else if (!cv)
      out[i] = d;
    else if (!dv)
      out[i] = c;
    else
      out[i] = (1.0f - t) * c + t * d;
  }
  return out;
}

void ApplyPitchShift(std::vector<float>& f, float semitones) {
  // Truncation only decides whether to shift; 1.5 semitones are then applied in full.
  if (!std::isfinite(semitones) || std::trunc(semitones) == 0.0f) return;
  const float factor = std::pow(2.0f, semitones / 12.0f);
  for (float& v : f) v *= factor;
}

void FillUnvoicedRuns(std::vector<float>& f) {
  const std::size_t size = f.size();
  // Starts at 1 because a run needs a value before it; an unvoiced first value stays as it is.
  std::size_t i = 1;
  while (i < size) {
    if (f[i] >= kUnvoiced) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < size && f[end] < kUnvoiced) ++end;
    // For 100, 0, 0, 0, 200 the run has n = 3 and becomes 125, 150, 175.
    const float prev = f[i - 1];
    const float next = end < size ? f[end] : 0.0f;
    const float n = static_cast<float>(end - i);
    for (std::size_t j = i; j < end; ++j) {
      const float k = static_cast<float>(j - i + 1);
      f[j] = prev + k * (next - prev) / (n + 1.0f);
    }
    i = end;
  }
}

std::int64_t CoarsePitch(float f0) {
  float mel = 1127.0f * std::log(1.0f + f0 / 700.0f);
  // As an example, 200 Hz is about 283.2 mel, which scales to 53.9 and rounds to bin 54.
  if (mel > 0.0f) mel = (mel - kMelMin) * 254.0f / (kMelMax - kMelMin) + 1.0f;
  if (!(mel >= 1.0f)) mel = 1.0f;  // also a NaN
  if (mel > 255.0f) mel = 255.0f;
  return static_cast<std::int64_t>(std::round(mel));
}

}  // namespace SvcVoiceChanger
