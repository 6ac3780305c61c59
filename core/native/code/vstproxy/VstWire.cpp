#include "VstWire.h"

#include <cstring>

namespace qm::vstproxy {

void PutU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void PutI32(std::vector<std::uint8_t>& out, std::int32_t v) { PutU32(out, static_cast<std::uint32_t>(v)); }

void PutF32(std::vector<std::uint8_t>& out, float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  PutU32(out, bits);
}

std::int32_t GetI32(const std::uint8_t* p) {
  const std::uint32_t v = std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
                          std::uint32_t(p[3]) << 24;
  return static_cast<std::int32_t>(v);
}

void EncodeCtrlHeader(std::uint8_t (&out)[kCtrlHeaderBytes], std::uint32_t command, std::uint32_t length) {
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(command >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  }
}

std::vector<std::uint8_t> EncodeEffect(std::uint32_t type, std::string_view name, const std::vector<VstParam>& params) {
  std::vector<std::uint8_t> out;
  out.reserve(12 + name.size() + 12 * params.size());
  PutU32(out, type);
  PutU32(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  PutU32(out, static_cast<std::uint32_t>(params.size()));
  for (const VstParam& p : params) {
    PutI32(out, p.index);
    PutI32(out, p.kind);
    out.insert(out.end(), p.value.bytes, p.value.bytes + 4);
  }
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
