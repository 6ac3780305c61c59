/*
 * Moves one DSP parameter between its typed getter or setter and a kind with four raw bytes.
 * Reading picks the kind from the parameter's own description, while writing relies on the kind
 * passed in and does not look the description up.
 */
#include "audiocore/VoiceValue.h"

#include <cstring>

namespace qmaudio {

Result readVoiceValue(DSP* dsp, int index, VoiceValue* out, bool* carried) {
  *carried = false;
  ParameterDesc* desc = nullptr;
  Result r = dsp->getParameterInfo(index, &desc);
  if (r != Result::Ok) return r;
  if (!desc) return Result::ErrInvalidParam;
  VoiceValue v;
  switch (desc->type) {
    case ParameterType::Float: {
      float f = 0;
      r = dsp->getParameterFloat(index, &f);
      v.kind = kVoiceValueFloat;
      std::memcpy(v.value, &f, 4);
      break;
    }
    case ParameterType::Int: {
      int i = 0;
      r = dsp->getParameterInt(index, &i);
      v.kind = kVoiceValueInt;
      const std::int32_t w = i;
      std::memcpy(v.value, &w, 4);
      break;
    }
    case ParameterType::Bool: {
      bool b = false;
      r = dsp->getParameterBool(index, &b);
      v.kind = kVoiceValueBool;
      // The other three bytes stay zero from the initializer.
      v.value[0] = b ? 1 : 0;
      break;
    }
    default:
      return Result::Ok;
  }
  // A getter's failure stops here, before out is touched, so the caller's value survives and
  // carried stays false.
  if (r != Result::Ok) return r;
  *out = v;
  *carried = true;
  return Result::Ok;
}

Result writeVoiceValue(DSP* dsp, int index, std::uint32_t kind, const std::uint8_t (&value)[4]) {
  switch (kind) {
    case kVoiceValueBool:
      // Only the first byte counts: 2,0,0,0 sets true, 0,1,0,0 sets false.
      return dsp->setParameterBool(index, value[0] != 0);
    case kVoiceValueInt: {
      std::int32_t v;
      std::memcpy(&v, value, 4);
      return dsp->setParameterInt(index, v);
    }
    default: {
      float v;
      std::memcpy(&v, value, 4);
      return dsp->setParameterFloat(index, v);
    }
  }
}

}  // namespace qmaudio
