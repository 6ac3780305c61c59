/*
 * Makes the audio engine first and the TCP server second, because the server is handed a bare
 * pointer to the engine, and releases them in the opposite order. Both objects are made and
 * released under objects_mutex_, while closed_ is an atomic that can be set without it, so a Close
 * that comes during a start is noticed at the next check. Once started, Run only polls closed_ and
 * leaves the release to Close.
 */
#include "VSTPluginServer.h"

#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "FmodVstService.h"
#include "VstServiceLog.h"
#include "VstTcpServer.h"
#include "common/Log.h"
#include "platform/Error.h"

namespace {

const std::string kTag = SourceTag(__FILE__);
constexpr auto kCloseCheck = std::chrono::milliseconds(100);

}  // namespace

// "70000" gives 70000 & 0xFFFF = 4464 and "-1" gives 65535.
std::uint16_t PortArgument(const char* text) {
  if (!text) return 0;
  return static_cast<std::uint16_t>(std::strtol(text, nullptr, 10) & 0xFFFF);
}

VSTPluginServer::~VSTPluginServer() { Close(); }

EngineResultCode VSTPluginServer::Init() {
  VST_LOG_INFO("VSTPluginServer::Init", "starting");
  std::lock_guard<std::mutex> lock(objects_mutex_);
  // On this path the code is 0 although fmod_ stays empty, so Run looks at closed_ again before it
  // uses the engine.
  if (closed_.load()) return 0;
  try {
    fmod_ = std::make_shared<FmodVstService>();
  } catch (const std::bad_alloc&) {
    return ReportFailure(0, qm::platform::LastError(), __LINE__, EngineResultKind::FAIL, kTag);
  }
  const EngineResultCode code = fmod_->Init();
  VstServiceLog::Instance().CodeResult(__FILE__, __LINE__, "VSTPluginServer::Init",
                                       static_cast<std::int32_t>(ResultLow(code)), "FmodVstService::Init");
  if (code) LogFailureLine('B', ResultLow(code), ResultOsError(code), __LINE__, kTag);
  return code;
}

void VSTPluginServer::Run(std::uint16_t ctrlPort, std::uint16_t dataPort) {
  const char* fn = "VSTPluginServer::Run";
  VST_LOG_INFO(fn, "starting");
  if (const EngineResultCode code = Init(); code != 0) {
    LogFailureLine('B', ResultLow(code), ResultOsError(code), __LINE__, kTag);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    if (closed_.load()) return;
    if (!fmod_) {
      VST_LOG_ERROR(fn, "VSTPluginServer initialization failed or FmodVstService is invalid");
      return;
    }
    try {
      tcp_ = std::make_shared<VstTcpServer>(fmod_.get());
    } catch (const std::bad_alloc&) {
      VST_LOG_ERROR(fn, "Failed to create VstTcpServer instance");
      return;
    }
    if (!tcp_->Init(ctrlPort, dataPort)) {
      VST_LOG_ERROR(fn, "TCP server initialization failed");
      tcp_.reset();
      return;
    }
    if (tcp_->Run() != 0) {
      VST_LOG_ERROR(fn, "TCP server run failed");
      return;
    }
    VST_LOG_INFO(fn, "VST Plugin TCP server started, ports: ctrl=%u, data=%u", unsigned(tcp_->CtrlPort()),
                 unsigned(tcp_->DataPort()));
  }
  while (!closed_.load()) std::this_thread::sleep_for(kCloseCheck);
}

void VSTPluginServer::Close() {
  VST_LOG_INFO("VSTPluginServer::Close", "starting");
  // Set before the mutex is taken, so that Run can see it between its two locked steps and skip
  // making the server.
  closed_.store(true);
  std::lock_guard<std::mutex> lock(objects_mutex_);
  if (torn_down_) return;
  torn_down_ = true;
  if (tcp_) {
    tcp_->Stop();
    tcp_.reset();  // closes every socket
  }
  fmod_.reset();  // ends the audio engine
}
