// FFTW's planner (plan creation and destruction) is not thread-safe unless
// FFTW's own planner lock is switched on. Every user of single-precision FFTW
// calls EnableThreadSafeFftwPlanner() before it makes its first plan.
//
// The switch lives in libfftw3f_threads, which is one shared library per
// process: once on, it serialises every plan made or destroyed anywhere in the
// process, by our libraries, by plug-ins carrying their own copy of this
// function, and by the engine alike. The function itself is exported so that
// our shared libraries in one process also share one once-flag.
//
// Control code: call it where plans are made, never on an audio thread.
#pragma once

namespace qm::dsp {

void EnableThreadSafeFftwPlanner();

}  // namespace qm::dsp
