/*
 * Builds the control payloads as byte vectors, without the command header in front; the payloads
 * of single-effect commands start with the effect's type.
 */
#include "VstWire.h"

namespace qm::vstproxy {

std::vector<std::uint8_t> EncodeEffect(std::uint32_t type, std::string_view name, const std::vector<VstParam>& params) {
  std::vector<std::uint8_t> out;
  // Reserves the exact size: the name "a.so" without parameters takes 12 + 4 = 16 bytes.
  out.reserve(12 + name.size() + kEffectParamBytes * params.size());
  AppendEffect(out, type, name, params.data(), params.size());
  return out;
}

std::vector<std::uint8_t> EncodeType(std::uint32_t type) {
  std::vector<std::uint8_t> out;
  PutU32(out, type);
  return out;
}

std::vector<std::uint8_t> EncodeEnable(std::uint32_t type, bool enabled) {
  std::vector<std::uint8_t> out = EncodeType(type);
  out.push_back(enabled ? 1 : 0);
  return out;
}

std::vector<std::uint8_t> EncodeSetParam(std::uint32_t type, std::int32_t index, float value) {
  std::vector<std::uint8_t> out = EncodeType(type);
  PutI32(out, index);
  PutF32(out, value);
  return out;
}

}  // namespace qm::vstproxy
