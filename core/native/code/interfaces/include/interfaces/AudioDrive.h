// The virtual-microphone client that libMicClient.so implements: its factory
// `BuildImp` and the interface `IAudioDrive`, slot by slot in this order.
//
// The engine loads "MicClient.dll" (libMicClient.so beside the executable),
// looks up `BuildImp` and drives the object only through these slots:
// AddRef/Release, SetFormat(2, mixer rate) when its output opens, WritePcm
// once per mixed block, ResetFormat when the output stops.
//
// Results are engine result codes: 0 success, else (errno << 32) |
// (source line << 16) | kind, with the client's kinds 0x2D (failed: no
// device, no format, the write was not made or the driver refused it), 0x2E
// (the block converted to nothing) and 0x2F (the device is in use).
//
// Threads: WritePcm runs on the engine's mixer thread. It never waits for a
// lock (a block that finds the client busy is dropped with 0x2D), allocates
// nothing once SetFormat has run, and makes one device request, a socket
// round trip to the driver host whose answer it waits for at most 10 ms.
// IsOpen, AddRef and Release take no lock. Every other slot is a control
// call: it may wait for the client's lock, allocate and log.
#pragma once

#include <cstdint>

// A program that records from the virtual microphone: its process id and
// executable path (UTF-16).
using OccupyCallback = void (*)(std::uint64_t context, std::uint32_t processId, const char16_t* executablePath);
// The titles of a recording browser's top-level windows (UTF-16).
using WindowTitleCallback = void (*)(std::uint64_t context, const char16_t* browserFileName,
                                     const char16_t* titles);

class IEUObject {
 public:
  virtual std::uint32_t AddRef() = 0;
  // At zero the object deletes itself.
  virtual std::uint32_t Release() = 0;

 protected:
  ~IEUObject() = default;
};

class IAudioDrive : public IEUObject {
 public:
  // Closes the device.
  virtual ~IAudioDrive() = default;
  virtual std::uint64_t RepairDrive() = 0;
  virtual std::uint64_t InstallDrive() = 0;
  virtual std::uint64_t UninstallDrive() = 0;
  virtual bool IsOpen() = 0;
  // Format of the interleaved float blocks WritePcm will get; they are
  // converted to 48 kHz stereo 16-bit. Channels below 1 or a rate of 0 or
  // less are refused (0x2D).
  virtual std::uint64_t SetFormat(std::int32_t channels, std::int32_t sampleRate) = 0;
  // `count` floats: frames times channels, interleaved.
  virtual std::uint64_t WritePcm(const float* samples, std::int32_t count) = 0;
  virtual std::uint64_t ResetFormat() = 0;
  virtual const char* GetCmdOutput() = 0;
  virtual std::int32_t StartWatchOccupy(OccupyCallback callback, std::uint64_t context) = 0;
  virtual void SetWindowTitleCallback(WindowTitleCallback callback, std::uint64_t context) = 0;
};

// The factory: a new client (reference count 1) that has already tried to
// open the device; null only when it cannot be allocated.
extern "C" IAudioDrive* BuildImp();
using BuildImpFunction = IAudioDrive* (*)();

inline constexpr char kMicClientLibrary[] = "MicClient.dll";
inline constexpr char kBuildImpSymbol[] = "BuildImp";
