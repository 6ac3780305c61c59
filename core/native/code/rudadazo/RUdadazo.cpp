#include "RUdadazo.h"

#include <utility>

#include "LaunchEnv.h"
#include "common/Log.h"

RUdadazo::RUdadazo(eu_ptr<CallbackMsgQueue> queue) : queue_(std::move(queue)) {}

RUdadazo::~RUdadazo() {
  // --- real-time chain: its use of the VST service ends first, then the
  // chain goes before the recorder it writes to.
  if (realtime_) realtime_->StopVstService();
  realtime_ = {};
  recorder_ = {};
}

EngineResultCode RUdadazo::Init() {
  vst_service_on_ = engine::VstServiceEnabledFromEnv();
  if (vst_service_on_) {
    LogMessage(u"[RUdadazo] VstService client not available in this build");
  } else {
    LogMessage(u"[RUdadazo] VstService disabled for Desk runtime");
  }

  // --- real-time chain (after the recorder) ---------------------------------
  recorder_ = eu_make<LameEncoder>();
  if (!recorder_) {
    LogFailureLine('B', 1, ::qm::platform::LastError(), 89, SourceTag(__FILE__));
    return 0;
  }
  realtime_ = eu_make<RealtimeChanger>(recorder_, queue_);
  if (!realtime_) {
    LogFailureLine('B', 1, ::qm::platform::LastError(), 92, SourceTag(__FILE__));
    return 0;
  }
  realtime_->SetVstServiceEnabled(vst_service_on_);
  realtime_->RefreshVstServiceRoute();
  if (const EngineResultCode code = realtime_->Init()) {
    LogFailureLine('B', ResultLow(code), ResultOsError(code), 99, SourceTag(__FILE__));
    return 0;
  }
  // The other players are not part of this build yet: the root stays not
  // ready and every handler answers so.
  QM_LOG_FAILURE('B', 1);
  return 0;
}

EngineResultCode RUdadazo::Reopen() {
  // --- real-time chain ---
  if (realtime_) realtime_->Reopen();
  return 0;
}
