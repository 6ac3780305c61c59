/*
 * Switches on FFTW's planner lock exactly once, even when several threads call together.
 */
#include "dsp/FftwPlanner.h"

#include <fftw3.h>

#include <mutex>

namespace qm::dsp {

__attribute__((visibility("default"))) void EnableThreadSafeFftwPlanner() {
  static std::once_flag once;
  std::call_once(once, [] { fftwf_make_planner_thread_safe(); });
}

}  // namespace qm::dsp
