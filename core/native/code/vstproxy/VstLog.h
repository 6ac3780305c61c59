// The proxy's messages: printf-style lines on the engine's standard output
// (which the shell records), each written whole and flushed.
//
// Control code and the exchange worker; never the mixer thread.
#pragma once

namespace qm::vstproxy {

void VstPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace qm::vstproxy
