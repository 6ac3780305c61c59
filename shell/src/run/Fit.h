// The start-up fit of the main window: 80 % of its monitor's work area at
// most, its minimum size scaled and clipped to that, centred in the work
// area. Pure arithmetic in physical pixels; the window code converts GTK's
// logical sizes on the way in and out.
#pragma once

#include <cstdint>

namespace qm::shell::run {

// Share of the work area the window may take, and its minimum inner size in
// logical pixels.
inline constexpr double kFitShare = 0.8;
inline constexpr std::uint32_t kMinLogicalWidth = 760;
inline constexpr std::uint32_t kMinLogicalHeight = 600;

struct PixelSize {
  std::uint32_t width = 0, height = 0;
  bool operator==(const PixelSize&) const = default;
};

struct PixelPoint {
  std::int64_t x = 0, y = 0;
  bool operator==(const PixelPoint&) const = default;
};

struct FitInput {
  PixelPoint work_origin;  // the monitor's work area, physical pixels
  PixelSize work_size;
  double scale = 1.0;
  PixelSize outer;  // the window with its frame
  PixelSize inner;  // the window's content
};

struct FitResult {
  PixelSize min_inner;
  PixelSize inner;
  PixelPoint outer_position;
  bool operator==(const FitResult&) const = default;
};

// The nearest integer, halves away from zero, kept within 0..2^32-1.
std::uint32_t RoundPixels(double value);

FitResult FitMainWindow(const FitInput& input);

}  // namespace qm::shell::run
