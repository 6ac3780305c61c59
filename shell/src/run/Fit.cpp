/*
 * Sizes and centres the window from the work area, the scale and the current frame. The frame is
 * taken off the allowed share first, then the minimum and the content are limited to the rest.
 * With a work height of 1080, a frame of 37 and content of 900, the share is 864, the content
 * becomes 827 and y is 108 below the work origin.
 */
#include "shell/run/Fit.h"

#include <algorithm>
#include <cmath>

namespace qm::shell::run {
namespace {

std::uint32_t Minus(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; }

}  // namespace

std::uint32_t RoundPixels(double value) {
  if (!(value > 0)) return 0;  // also NaN
  const double rounded = std::round(value);
  // Tested before the cast, since converting a double beyond the target's range is undefined.
  if (rounded >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(rounded);
}

FitResult FitMainWindow(const FitInput& in) {
  const std::uint32_t frame_w = Minus(in.outer.width, in.inner.width);
  const std::uint32_t frame_h = Minus(in.outer.height, in.inner.height);
  const std::uint32_t avail_w = std::max<std::uint32_t>(1, Minus(RoundPixels(kFitShare * in.work_size.width), frame_w));
  const std::uint32_t avail_h = std::max<std::uint32_t>(1, Minus(RoundPixels(kFitShare * in.work_size.height), frame_h));
  FitResult out;
  // Clipping the minimum first keeps the later max from pushing the content past the available
  // size.
  out.min_inner.width = std::min(RoundPixels(kMinLogicalWidth * in.scale), avail_w);
  out.min_inner.height = std::min(RoundPixels(kMinLogicalHeight * in.scale), avail_h);
  out.inner.width = std::max(std::min(in.inner.width, avail_w), out.min_inner.width);
  out.inner.height = std::max(std::min(in.inner.height, avail_h), out.min_inner.height);
  const std::uint64_t outer_w = std::uint64_t{out.inner.width} + frame_w;
  const std::uint64_t outer_h = std::uint64_t{out.inner.height} + frame_h;
  const std::uint64_t work_w = in.work_size.width, work_h = in.work_size.height;
  out.outer_position.x = in.work_origin.x + static_cast<std::int64_t>((work_w > outer_w ? work_w - outer_w : 0) / 2);
  out.outer_position.y = in.work_origin.y + static_cast<std::int64_t>((work_h > outer_h ? work_h - outer_h : 0) / 2);
  return out;
}

}  // namespace qm::shell::run
