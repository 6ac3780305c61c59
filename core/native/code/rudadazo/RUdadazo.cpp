#include "RUdadazo.h"

#include <utility>

#include "LaunchEnv.h"
#include "common/Log.h"

RUdadazo::RUdadazo(eu_ptr<CallbackMsgQueue> queue) : queue_(std::move(queue)) {}
RUdadazo::~RUdadazo() = default;

EngineResultCode RUdadazo::Init() {
  vst_service_on_ = engine::VstServiceEnabledFromEnv();
  if (vst_service_on_) {
    LogMessage(u"[RUdadazo] VstService client not available in this build");
  } else {
    LogMessage(u"[RUdadazo] VstService disabled for Desk runtime");
  }
  // The audio objects (real-time chain, players, recorder) are not part of
  // this build yet: the root stays not ready and every handler answers so.
  QM_LOG_FAILURE('B', 1);
  return 0;
}
