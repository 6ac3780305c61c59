// Plug-ins with known transfers for the effect-chain tests, written straight
// on the binary interface; mono, one float parameter. CHAIN_KIND selects:
//   0  gain:     out = 4v * in   (v = 0.5 at creation: twice the input)
//   1  polarity: out = -in       (the parameter does nothing)
//   2  delay:    out[n] = in[n - round(96v)]   (48 samples at creation);
//               reset clears the line
// Each counts the instances its entry point made (qm_chain_instances).
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "vst/VstAbi.h"

#ifndef CHAIN_KIND
#define CHAIN_KIND 0
#endif

using namespace qm::vst;

namespace {

int g_instances = 0;
constexpr int kMaxDelay = 96;

struct Unit {
  Effect effect{};
  std::atomic<float> v{0.5f};  // set from the control thread while the mixer runs
  float line[kMaxDelay] = {};
  int at = 0;
};

std::intptr_t Dispatch(Effect* e, std::int32_t opcode, std::int32_t index, std::intptr_t, void* ptr, float) {
  auto* self = static_cast<Unit*>(e->object);
  switch (opcode) {
    case kOpClose:
      delete self;
      return 1;
    case kOpMainsChanged:
      std::memset(self->line, 0, sizeof self->line);
      self->at = 0;
      return 0;
    case kOpGetParamName:
      if (index != 0) return 0;
      std::strcpy(static_cast<char*>(ptr), CHAIN_KIND == 0 ? "Gain" : CHAIN_KIND == 1 ? "Unused" : "Delay");
      return 1;
    case kOpGetEffectName:
      std::strcpy(static_cast<char*>(ptr), CHAIN_KIND == 0 ? "chain gain" : CHAIN_KIND == 1 ? "chain polarity" : "chain delay");
      return 1;
    default:
      return 0;
  }
}

void SetParameter(Effect* e, std::int32_t index, float v) {
  if (index == 0) static_cast<Unit*>(e->object)->v = v;
}
float GetParameter(Effect* e, std::int32_t index) { return index == 0 ? static_cast<Unit*>(e->object)->v.load() : 0.0f; }

void Process(Effect* e, float** in, float** out, std::int32_t frames) {
  auto* u = static_cast<Unit*>(e->object);
  for (int i = 0; i < frames; ++i) {
    const float x = in[0][i];
    if (CHAIN_KIND == 0) {
      out[0][i] = 4.0f * u->v * x;
    } else if (CHAIN_KIND == 1) {
      out[0][i] = -x;
    } else {
      const int d = static_cast<int>(std::lround(u->v * kMaxDelay));
      if (d <= 0) {
        out[0][i] = x;
        continue;
      }
      // A ring of kMaxDelay samples: the sample written d steps ago.
      out[0][i] = u->line[(u->at - d + kMaxDelay) % kMaxDelay];
      u->line[u->at] = x;
      u->at = (u->at + 1) % kMaxDelay;
    }
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qm_chain_instances() { return g_instances; }

extern "C" __attribute__((visibility("default"))) Effect* VSTPluginMain(HostCallback) {
  auto* u = new (std::nothrow) Unit();
  if (!u) return nullptr;
  ++g_instances;
  Effect& e = u->effect;
  e.magic = kEffectMagic;
  e.dispatcher = &Dispatch;
  e.setParameter = &SetParameter;
  e.getParameter = &GetParameter;
  e.numParams = 1;
  e.numInputs = 1;
  e.numOutputs = 1;
  e.flags = kFlagCanReplacing;
  e.processReplacing = &Process;
  e.object = u;
  e.uniqueId = FourCc('Q', 'm', 'C', char('0' + CHAIN_KIND));
  return &e;
}
