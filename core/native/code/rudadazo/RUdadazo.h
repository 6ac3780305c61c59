// The engine root: owns the audio objects the RPC handlers drive, builds them
// at start-up and says whether the engine is ready.
//
// Control code only (main and RPC threads).
#pragma once

#include <atomic>

#include "common/CallbackMsgQueue.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "LameEncoder.h"
#include "RealtimeChanger.h"

class RUdadazo {
 public:
  explicit RUdadazo(eu_ptr<CallbackMsgQueue> queue);
  ~RUdadazo();
  RUdadazo(const RUdadazo&) = delete;
  RUdadazo& operator=(const RUdadazo&) = delete;

  // Builds and initialises the audio objects; run once before serving.
  // Non-zero only when the VST service client could not be set up; any other
  // failure leaves the root not ready and returns 0.
  EngineResultCode Init();

  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  bool VstServiceOn() const { return vst_service_on_; }

  // Re-opens the players' audio devices (after a device change); always 0.
  EngineResultCode Reopen();

  // --- real-time chain ---------------------------------------------------
  eu_ptr<RealtimeChanger> Realtime() const { return realtime_; }
  eu_ptr<LameEncoder> Recorder() const { return recorder_; }

 private:
  // Built by Init, in this order; released in the same order.
  eu_ptr<LameEncoder> recorder_;
  eu_ptr<RealtimeChanger> realtime_;

  std::atomic<bool> ready_{false};
  bool vst_service_on_ = false;
  eu_ptr<CallbackMsgQueue> queue_;
};
