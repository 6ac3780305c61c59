// The client's log lines: a UTF-16 printf-style format (Format.h: %S is an
// 8-bit string), cut to 8191 units and handed to the engine's log.
//
// Control code only: it allocates and writes files. Never from WritePcm.
#pragma once

namespace qm::micclient {

void ClientLog(const char16_t* format, ...);

}  // namespace qm::micclient
