// The neighbours one subsystem reaches, as one bundle of references. The
// defaults do nothing (and succeed); tests pass recording doubles
// (shell/testing/Doubles.h).
#pragma once

#include "shell/services/Account.h"
#include "shell/services/AiCatalog.h"
#include "shell/services/AppHandle.h"
#include "shell/services/DeviceThreads.h"
#include "shell/services/Downloads.h"
#include "shell/services/TelemetryStore.h"
#include "shell/services/UsageRecorder.h"
#include "shell/services/VirtualMic.h"

namespace qm::shell::services {

struct Services {
  AppHandle& app;
  UsageRecorder& usage;
  TelemetryStore& telemetry;
  AiCatalog& ai_catalog;
  Downloads& downloads;
  VirtualMic& virtual_mic;
  Account& account;
  DeviceThreads& device_threads;
};

// Process-wide do-nothing neighbours.
Services DefaultServices();

}  // namespace qm::shell::services
