// Test support: the driver loaded in-process on a manual clock, with its
// device interface published in a private scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testkit/ScratchDir.h"

#include "Driver.h"
#include "Endpoints.h"
#include "IoControls.h"
#include "RingBuffer.h"
#include "port/DeviceHost.h"
#include "port/DeviceInterface.h"
#include "port/PortWaveRT.h"

namespace qm::vmic::test {

using qm::testkit::ScratchDir;

using namespace qm::vmic::port;


// Installs a manual clock and a manual timer service for the kernel calls.
class ManualKernel {
 public:
  explicit ManualKernel(std::uint64_t frequency = 10000000ull, std::uint64_t start = 10000000ull)
      : clock_(frequency, start), timers_(clock_, false) {
    SetKernelServices(&clock_, &timers_);
  }
  ~ManualKernel() { SetKernelServices(nullptr, nullptr); }

  ManualClock& clock() { return clock_; }
  TimerService& timers() { return timers_; }

  // Advances by `ticks` counter ticks and fires what is due then.
  void Step(std::uint64_t ticks) {
    clock_.Advance(ticks);
    timers_.RunDue();
  }
  // Advances in exact 1 ms steps (counter ticks rounded per step so that n
  // steps always add up to n ms).
  void AdvanceMs(std::uint64_t ms) {
    for (std::uint64_t i = 0; i < ms; ++i) {
      const std::uint64_t f = clock_.Frequency();
      const std::uint64_t a = (msDone_ * f + 500) / 1000;
      const std::uint64_t b = ((msDone_ + 1) * f + 500) / 1000;
      ++msDone_;
      Step(b - a);
    }
  }

 private:
  ManualClock clock_;
  TimerService timers_;
  std::uint64_t msDone_ = 0;
};

// The driver with its one device started.
class LoadedDriver {
 public:
  explicit LoadedDriver(bool publish = true, const InstallPackage* package = nullptr)
      : host_(publish ? dir_.path() + "/devices" : std::string()) {
    loadStatus = host_.LoadDriver(DriverEntry);
    if (NT_SUCCESS(loadStatus)) startStatus = host_.AddRootDevice("QuillmereVirtualMic", &device, package);
  }

  DeviceHost& host() { return host_; }
  std::string socketPath() const { return host_.InterfacePath(device, gCaptureEndpoint.WaveName); }

  // Opens the capture pin with the endpoint's own format.
  NTSTATUS OpenCapture(std::unique_ptr<WaveRTPin>* pin, std::uint32_t pinId = 1) {
    PortWaveRT* port = host_.FindWaveFilter(device, gCaptureEndpoint.WaveName);
    if (!port) return STATUS_NOT_FOUND;
    NTSTATUS status = port->OpenPin(pinId, &gCaptureFormat, sizeof gCaptureFormat, pin);
    port->Release();
    return status;
  }

  // A direct device-control request (no socket).
  NTSTATUS Control(std::uint32_t code, const std::vector<std::uint8_t>& input, std::uint32_t outputLength,
                   std::vector<std::uint8_t>* output = nullptr) {
    std::vector<std::uint8_t> out(outputLength);
    std::uint64_t info = 0;
    NTSTATUS status = host_.DeviceIoControl(device, code, input.data(), static_cast<std::uint32_t>(input.size()),
                                            out.data(), outputLength, &info);
    out.resize(info);
    if (output) *output = out;
    return status;
  }

  NTSTATUS loadStatus = STATUS_UNSUCCESSFUL;
  NTSTATUS startStatus = STATUS_UNSUCCESSFUL;
  DeviceObject* device = nullptr;

 private:
  ScratchDir dir_;
  DeviceHost host_;
};

inline RingBuffer& Ring() { return *gRingBuffer.load(); }

// Little-endian 16-bit stereo frames whose samples count up from `first`.
inline std::vector<std::uint8_t> RampFrames(std::size_t frames, std::uint16_t first = 1) {
  std::vector<std::uint8_t> out(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const std::uint16_t v = static_cast<std::uint16_t>(first + i);
    out[i * 4 + 0] = out[i * 4 + 2] = static_cast<std::uint8_t>(v & 0xFF);
    out[i * 4 + 1] = out[i * 4 + 3] = static_cast<std::uint8_t>(v >> 8);
  }
  return out;
}

}  // namespace qm::vmic::test
