// The runtime's process-wide logger: one replaceable function pointer, read
// and written atomically, so any thread (ONNX Runtime's included) may log.
#pragma once

#include <string_view>

#include "convruntime/ConvRuntime.h"

namespace SvcVoiceChanger {

// Writes a line feed, then the text, to standard output.
void DefaultLogger(const char* text);

// Replaces the logger; null silences logging.
void SetLogger(SvcLoggerFn fn) noexcept;
SvcLoggerFn CurrentLogger() noexcept;

// Passes `text` to the current logger; nothing when there is none. Never
// throws (a text that cannot be copied is dropped).
void Log(std::string_view text) noexcept;

}  // namespace SvcVoiceChanger
