// VSTPluginServer: what the OrveVstSvc process runs. It owns the audio
// engine (FmodVstService) and the TCP server bound to it; Run starts both
// and returns once Close was called (or the start failed).
//
// Threads: Run on the main thread; Close from any thread, any number of
// times (the teardown runs once, never while Run is making the objects).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/EngineResult.h"

class FmodVstService;
class VstTcpServer;

class VSTPluginServer {
 public:
  VSTPluginServer() = default;
  ~VSTPluginServer();
  VSTPluginServer(const VSTPluginServer&) = delete;
  VSTPluginServer& operator=(const VSTPluginServer&) = delete;

  EngineResultCode Init();
  void Run(std::uint16_t ctrlPort, std::uint16_t dataPort);
  void Close();
  bool Closed() const noexcept { return closed_.load(); }

 private:
  std::atomic<bool> closed_{false};
  std::mutex objects_mutex_;  // making and releasing the two objects
  bool torn_down_ = false;
  std::shared_ptr<FmodVstService> fmod_;
  std::shared_ptr<VstTcpServer> tcp_;
};

// A port argument: the decimal number its text starts with (0 without
// digits), its low 16 bits.
std::uint16_t PortArgument(const char* text);
