/* A library with the runtime's entry point that offers no API table: it
   records which version it was asked for. */
#include "onnxruntime_c_api.h"

__attribute__((visibility("default"))) unsigned qm_fake_requested_version = 0;

static const OrtApi* GetApi(uint32_t version) {
  qm_fake_requested_version = version;
  return 0;
}

static const char* GetVersionString(void) { return "0.0.0-fake"; }

static const OrtApiBase kBase = {GetApi, GetVersionString};

__attribute__((visibility("default"))) const OrtApiBase* OrtGetApiBase(void) { return &kBase; }
