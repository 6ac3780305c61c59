// Runs an outside tool with an argument vector (no shell), its standard
// output and error caught in one pipe that is drained while it runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qm::micclient {

inline constexpr std::size_t kMaxCmdOutput = 4095;

// 0 ran and ended; -1 no pipe; -2 not started; -3 ended after the time
// limit (its process group killed); -4 the wait failed. `output` is cleared
// first and then holds the first kMaxCmdOutput bytes the tool printed.
std::int32_t ExecCmd(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output,
                     int* exitCode = nullptr);

}  // namespace qm::micclient
