// Signal helpers of the voice model runner: linear resampling, F0 curve
// resizing, pitch shift, unvoiced-run filling and the coarse pitch scale.
// Pure functions; they allocate their results.
#pragma once

#include <cstdint>
#include <vector>

namespace SvcVoiceChanger {

// F0 values below this count as unvoiced.
inline constexpr float kUnvoiced = 1e-4f;

// Linear interpolation from `from` to `to` Hz without filtering: floor(n /
// step) samples, step = from / to, sample i taken at position i * step (the
// line through the last two samples continues past the end). Equal rates
// copy. A rate of 0 or less raises std::invalid_argument.
std::vector<float> ResampleLinear(const std::vector<float>& x, int from, int to);

// `f` resized to n values by linear interpolation between voiced neighbours
// (an unvoiced neighbour gives the other one; two give 0).
std::vector<float> ResizeF0(const std::vector<float>& f, std::size_t n);

// Every value times 2^(semitones / 12) unless |semitones| < 1, which leaves
// the values as they are; so does a shift that is not finite.
void ApplyPitchShift(std::vector<float>& f, float semitones);

// Each run of unvoiced values after the first value becomes a straight line
// from the value before it to the value after it (0 past the end).
void FillUnvoicedRuns(std::vector<float>& f);

// Mel-scale bin of an F0 in Hz: 1 (unvoiced, 50 Hz and below) .. 255
// (1100 Hz and above), rounded half away from zero.
std::int64_t CoarsePitch(float f0);

}  // namespace SvcVoiceChanger
