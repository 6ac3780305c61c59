// Analysis windows ("boxcar", "hamming", "hann") and the framed one-sided
// spectrum of a signal over FFTW 3 (single precision).
//
// Control code: every call allocates, and RealSpectrum plans a transform
// (with FFTW's thread-safe planner, FftwPlanner.h); not for an audio thread.
#pragma once

#include <complex>
#include <string>
#include <vector>

namespace qm::dsp {

using Spectrum = std::vector<std::complex<float>>;

// A symmetric window of n values. Names are compared exactly; another name
// raises std::invalid_argument("Unsupported window type: " + name). A
// negative n raises std::length_error; n = 1 for "hamming" or "hann" (which
// would divide by zero) raises std::invalid_argument.
std::vector<float> MakeWindow(const std::string& name, int n);

// n/2 + 1 bins of FFTW's unnormalised forward real DFT of the frame.
Spectrum RealSpectrum(const std::vector<float>& frame);

// Spectra of frames of `frame_length` samples starting at 0, hop, 2*hop, ...
// while the start is below the signal's length, the signal being extended by
// frame_length zeros: ceil(L / hop) frames. A hop or frame length below 1
// raises std::invalid_argument.
std::vector<Spectrum> FramedSpectrum(const std::vector<float>& signal, std::string window,
                                     int frame_length, int hop);

}  // namespace qm::dsp
