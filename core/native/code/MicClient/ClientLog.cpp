/*
 * Formats one line, cuts it to length and passes it to LogMessage; a line that fails to format is
 * dropped whole.
 */
#include "ClientLog.h"

#include <cstdarg>
#include <string>

#include "common/Format.h"
#include "common/Log.h"

namespace qm::micclient {

void ClientLog(const char16_t* format, ...) {
  constexpr std::size_t kMaxUnits = 8191;
  std::u16string text;
  va_list args;
  va_start(args, format);
  const bool ok = FormatWideV(text, format, args);
  va_end(args);
  if (!ok) return;
  if (text.size() > kMaxUnits) text.resize(kMaxUnits);
  // Passed as an argument, so a percent sign in the text is not formatted again.
  LogMessage(u"%s", text.c_str());
}

}  // namespace qm::micclient
