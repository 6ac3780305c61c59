// Small plug-ins for the host tests, written straight on the binary
// interface. FIXTURE_KIND selects what the file is:
//   0  a mono gain (one input, one output, key 0: gain 2v), logging every
//      dispatcher call it gets
//   1  no entry point
//   2  an entry point that makes no effect
//   3  a record with the wrong magic
//   4  a record that cannot process replacing (it must still be closed)
//   5  the mono gain, claiming no outputs once opened
//   6  the mono gain, claiming two inputs and outputs once resumed (it
//      still reads and writes only the first)
//   7  the mono gain, claiming a negative parameter count once resumed
#include <cstdint>
#include <cstring>
#include <new>

#include "vst/VstAbi.h"

#ifndef FIXTURE_KIND
#define FIXTURE_KIND 0
#endif

using namespace qm::vst;

namespace {

struct Call {
  std::int32_t opcode;
  std::intptr_t value;
  float opt;
};
Call g_log[256];
int g_count = 0;
std::intptr_t g_hostRate = 0;

struct Gain {
  Effect effect{};
  float gain = 0.5f;
};

[[maybe_unused]] std::intptr_t Dispatch(Effect* e, std::int32_t opcode, std::int32_t index, std::intptr_t value,
                       void* ptr, float opt) {
  if (g_count < 256) g_log[g_count++] = {opcode, value, opt};
  auto* self = static_cast<Gain*>(e->object);
  switch (opcode) {
    case kOpOpen:
      if (FIXTURE_KIND == 5) e->numOutputs = 0;
      return 0;
    case kOpMainsChanged:
      if (FIXTURE_KIND == 6 && value != 0) e->numInputs = e->numOutputs = 2;
      if (FIXTURE_KIND == 7 && value != 0) e->numParams = -1;
      return 0;
    case kOpClose:
      delete self;
      return 1;
    case kOpGetParamName:
      if (index != 0) return 0;
      // Longer than any short limit, to check the host's own buffer.
      std::memset(ptr, 'x', 100);
      static_cast<char*>(ptr)[100] = '\0';
      return 1;
    case kOpGetParamLabel:
      std::strcpy(static_cast<char*>(ptr), "x2");
      return 1;
    case kOpGetEffectName:
      std::strcpy(static_cast<char*>(ptr), "fixture gain");
      return 1;
    default:
      return 0;
  }
}

[[maybe_unused]] void SetParameter(Effect* e, std::int32_t index, float v) {
  if (index == 0) static_cast<Gain*>(e->object)->gain = v;
}
[[maybe_unused]] float GetParameter(Effect* e, std::int32_t index) {
  return index == 0 ? static_cast<Gain*>(e->object)->gain : 0.0f;
}
[[maybe_unused]] void Process(Effect* e, float** in, float** out, std::int32_t frames) {
  const float g = 2.0f * static_cast<Gain*>(e->object)->gain;
  for (int i = 0; i < frames; ++i) out[0][i] = in[0][i] * g;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qm_fixture_log(std::int32_t* opcodes,
                                                                     std::intptr_t* values,
                                                                     int max) {
  for (int i = 0; i < g_count && i < max; ++i) {
    opcodes[i] = g_log[i].opcode;
    values[i] = g_log[i].value;
  }
  return g_count;
}

extern "C" __attribute__((visibility("default"))) void qm_fixture_clear() { g_count = 0; }

extern "C" __attribute__((visibility("default"))) std::intptr_t qm_fixture_host_rate() {
  return g_hostRate;
}

#if FIXTURE_KIND != 1
extern "C" __attribute__((visibility("default"))) Effect* VSTPluginMain(HostCallback host) {
  if (FIXTURE_KIND == 2) return nullptr;
  g_hostRate = host(nullptr, kHostGetSampleRate, 0, 0, nullptr, 0.0f);
  // The wrong-magic record is never closed by a host: keep it static.
  static Gain unclosed;
  auto* g = FIXTURE_KIND == 3 ? &unclosed : new (std::nothrow) Gain();
  if (!g) return nullptr;
  Effect& e = g->effect;
  e.magic = FIXTURE_KIND == 3 ? FourCc('N', 'o', 'p', 'e') : kEffectMagic;
  e.dispatcher = &Dispatch;
  e.setParameter = &SetParameter;
  e.getParameter = &GetParameter;
  e.numParams = 1;
  e.numInputs = 1;
  e.numOutputs = 1;
  e.flags = FIXTURE_KIND == 4 ? 0 : kFlagCanReplacing;
  e.processReplacing = FIXTURE_KIND == 4 ? nullptr : &Process;
  e.object = g;
  e.uniqueId = FourCc('Q', 'm', 'F', 'x');
  return &e;
}
#endif
