// What VstServiceVoice's mixer path leaves for the worker to log, and the
// process-wide counters that thin its log lines out.
#pragma once

#include <atomic>
#include <cstdint>

namespace vst_notes {

enum : std::uint32_t {
  kNullBuffer = 1,  // a: the failing site
  kBacklog = 2,     // a: queued blocks
  kEmpty = 3,       // a: empty-queue count, b: staged blocks
};

inline std::atomic<std::uint64_t> g_backlog{0};
inline std::atomic<std::uint64_t> g_empty{0};
inline std::atomic<std::uint64_t> g_push_backlog{0};
inline std::atomic<std::uint64_t> g_slow{0};

}  // namespace vst_notes
