// The bridge's wire form, client side: the encoders of the control payloads
// the proxy sends. Commands, sizes and the effect layout are the shared ones
// (interfaces/VstWire.h).
#pragma once

#include "interfaces/VstProxy.h"
#include "interfaces/VstWire.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace qm::vstproxy {

using namespace ::qm::vstwire;

// VST_PT_ADD: type, name length and bytes (no NUL), count, 12 bytes per parameter.
std::vector<std::uint8_t> EncodeEffect(std::uint32_t type, std::string_view name, const std::vector<VstParam>& params);
// VST_PT_REMOVE, VST_PT_MOVE_TO_HEAD: the type.
std::vector<std::uint8_t> EncodeType(std::uint32_t type);
// VST_PT_ENABLE: type and one byte.
std::vector<std::uint8_t> EncodeEnable(std::uint32_t type, bool enabled);
// VST_PT_SET_PARAM: type, index, value.
std::vector<std::uint8_t> EncodeSetParam(std::uint32_t type, std::int32_t index, float value);

}  // namespace qm::vstproxy
