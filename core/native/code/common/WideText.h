// The engine's names for the UTF-8 <-> UTF-16 converters (pure functions,
// they allocate: not for audio threads).
#pragma once

#include "platform/Text.h"

using qm::platform::WideFromUtf8;
using qm::platform::WideToUtf8;
