// Built-in effects as the tests run them: made and prepared for a format, the
// engine's unless one is given, as createDSPByType does with the system's.
#pragma once

#include <memory>

#include "EffectTypes.h"
#include "dsp/StreamFormat.h"

namespace qmaudio::fx {

inline std::unique_ptr<Processor> makePrepared(int type, const qm::dsp::StreamFormat& format = qm::dsp::kEngineFormat) {
  auto fx = createEffect(type);
  if (fx) fx->prepare(format);
  return fx;
}

}  // namespace qmaudio::fx
