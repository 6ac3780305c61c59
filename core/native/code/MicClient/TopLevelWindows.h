// The top-level windows of one process, for the usage watcher's window
// titles.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qm::micclient {

struct TopLevelWindow {
  std::uint32_t processId = 0;
  std::u16string title;
};

// Lists the top-level windows of that process, topmost first.
using WindowLister = std::function<std::vector<TopLevelWindow>(std::uint32_t processId)>;

// The windows of that process on an X display (`display` as in $DISPLAY;
// nullptr: $DISPLAY), told by their _NET_WM_PID on this machine: the
// desktop's client list when a window manager keeps one, else the root's
// children. The title is _NET_WM_NAME, else WM_NAME. Nothing without a
// reachable display or without libxcb, which is loaded at first use.
std::vector<TopLevelWindow> ListX11Windows(std::uint32_t processId, const char* display = nullptr);

}  // namespace qm::micclient
