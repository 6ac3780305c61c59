// The virtual microphone's private I/O controls, as a client sends them to
// the capture filter's device interface (port/DeviceInterface.h has the
// socket framing). Shared by the driver and its clients.
//
// IOCTL_WRITE_AUDIO     input: 48000 Hz, 2 channel, 16-bit little-endian
//                       interleaved PCM, any length; output ignored.
//                       STATUS_SUCCESS when all of it was stored;
//                       STATUS_BUFFER_OVERFLOW when only a part (whole 4-byte
//                       frames) fitted; STATUS_DEVICE_NOT_READY before a
//                       capture stream first sized the ring.
// IOCTL_SHUTDOWN_TIMER  no input, no output: stops the notification timer of
//                       every live capture stream.
// IOCTL_GET_OCCUPY      output exactly 4 bytes: u32 number of live capture
//                       streams (information 4). Other output lengths get
//                       nothing written.
// Every control is refused with STATUS_INVALID_DEVICE_STATE while the driver
// has no working adapter.
//
// Pure constants.
#pragma once

#include <cstdint>

namespace qm::vmic {

inline constexpr std::uint32_t kVirtualMicDeviceType = 0x9C41;

// (device type << 16) | (access << 14) | (function << 2) | method, with
// FILE_ANY_ACCESS and METHOD_IN_DIRECT.
inline constexpr std::uint32_t IOCTL_WRITE_AUDIO = 0x9C412401u;     // function 0x900
inline constexpr std::uint32_t IOCTL_SHUTDOWN_TIMER = 0x9C412409u;  // function 0x902
inline constexpr std::uint32_t IOCTL_GET_OCCUPY = 0x9C41240Du;      // function 0x903

// The capture filter's reference string; its device interface's socket name
// contains it.
inline constexpr char kCaptureInterfaceFragment[] = "Quillmere_MicWaveCapture";
// The capture endpoint's source on the sound server, by node name.
inline constexpr char kSourceName[] = "quillmere_virtual_mic";

}  // namespace qm::vmic
