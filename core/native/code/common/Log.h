// The engine's debug log, shared by the engine, the host service and the
// virtual-microphone client. Each message goes to two files:
//   - "QuillmereEngine.debug.log" (UTF-8, "\r\n" lines) in the local data
//     folder's "logs", one append-only write per line, not locked;
//   - "Quillmere.log" (UTF-16LE with byte-order mark) in the user's private
//     temporary folder, guarded by the named mutex "Global\_qlx_log_Quillmere"
//     and cut when it grows past 10 MiB.
// Nothing stays open between messages. There are no levels.
//
// Control code only: every call allocates, takes a named mutex and opens
// files. Never log from an audio callback; hand the news to a worker.
#pragma once

#include "EngineResult.h"
#include "Locks.h"
#include "platform/Error.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// Formats a UTF-16 message (see Format.h for the conventions) and writes it
// to both files. A format error drops the message.
void LogMessage(const char16_t* format, ...);
void LogMessageV(const char16_t* format, va_list args);
// The same for an 8-bit format whose result is UTF-8 text.
void LogMessageUtf8(const char* format, ...);

// Appends one line to the debug log file (used by the two calls above).
void WriteEngineDebugLog(std::u16string_view text);

// The temp log file for one message: opened on construction, closed on
// destruction, each under the named log mutex.
class TempLogFile {
 public:
  TempLogFile();
  ~TempLogFile();
  TempLogFile(const TempLogFile&) = delete;
  TempLogFile& operator=(const TempLogFile&) = delete;

  void WriteLine(std::u16string_view text);
  // Valid UTF-8 is converted; otherwise each byte becomes one UTF-16 unit.
  void WriteLineUtf8(std::string_view text);

  static constexpr const char16_t* kNameWord = u"Quillmere";
  static constexpr std::uint64_t kMaxSize = 10485760;  // 10 MiB

 private:
  MutexLock lock_;
  int fd_ = -1;
};

// Paths of the two files (empty when the folder is unusable).
std::string EngineDebugLogPath();
std::string TempLogPath();

// The source file's path relative to the source root, with backslashes and
// without extension ("core\native\code\common\Log").
std::string SourceTag(const char* file);

// Failure lines. `tag` is a SourceTag() or a fixed text of the same form.
//   'B' with var: "B(c=0x%X, e=%d, l=%d) var=0x%X, %S"
//   'B', 'C', 'L': "<form>(c=0x%X, e=%d, l=%d) %S"
//   exception:     "TL(e=%d, l=%d) %s. %s"
void LogFailureVar(std::uint32_t c, std::uint32_t e, std::uint32_t line, std::uint32_t var,
                   std::string_view tag);
void LogFailureLine(char form, std::uint32_t c, std::uint32_t e, std::uint32_t line,
                    std::string_view tag);
void LogExceptionLine(std::uint32_t e, std::uint32_t line, std::string_view tag,
                      const char* what);

// Builds (errno << 32) | (line << 16) | kind from `e`, logs the 'B' line with
// var and returns the code.
EngineResultCode ReportFailure(std::uint32_t c, std::uint32_t e, std::uint32_t line,
                               EngineResultKind kind, std::string_view tag);

// Site helpers: the current line and file, errno read at the site.
#define QM_REPORT_FAILURE(c, kind) \
  ReportFailure((c), ::qm::platform::LastError(), __LINE__, (kind), SourceTag(__FILE__))
#define QM_LOG_FAILURE(form, c) \
  LogFailureLine((form), (c), ::qm::platform::LastError(), __LINE__, SourceTag(__FILE__))
#define QM_LOG_EXCEPTION(what) \
  LogExceptionLine(::qm::platform::LastError(), __LINE__, SourceTag(__FILE__), (what))
