// Built-in effect units: createDSPByType runs one built-in effect processor
// (types 1..36, effects/EffectTypes.h) as a DSP unit; type 0 is a unit
// without parameters that passes its signal, as presets name it.
#include <new>

#include "audiocore/AudioCore.h"
#include "audiocore/effects/EffectTypes.h"

namespace qmaudio {

Result System::createDSPByType(int type, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  if (type < 0 || type >= fx::kTypeCount) return Result::ErrInvalidParam;
  std::unique_ptr<Processor> effect;
  try {
    effect = type == fx::kTypeUnknown ? fx::createUnknownEffect() : fx::createEffect(type);
  } catch (const std::bad_alloc&) {
    return Result::ErrMemory;
  }
  if (!effect) return Result::ErrUnsupported;
  return createDSPFromProcessor(this, std::move(effect), dsp);
}

}  // namespace qmaudio
