/*
 * Formats a message once and hands the text to two independent sinks, so one still gets the line
 * when the other's folder is unusable. The debug log relies on a single append per line, while the
 * temp log opens, writes and closes its file under a named mutex. The failure helpers at the end
 * build their text from error codes and a source tag and go through the same path. Write errors
 * are dropped, because logging has nowhere to report them.
 */
#include "Log.h"

#include "Format.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef QM_SOURCE_ROOT
#define QM_SOURCE_ROOT ""
#endif

namespace {

// Counted in UTF-16 units, before the conversion to UTF-8, so the bytes written can be more.
constexpr std::size_t kDebugLineUnits = 4096;  // with its terminator
constexpr std::size_t kTempPrefixUnits = 100;

struct LocalStamp {
  int year, month, day, hour, minute, second, millis;
};

LocalStamp Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  localtime_r(&ts.tv_sec, &t);
  // tm counts years from 1900 and months from 0; the nanoseconds divided by 1000000 give 0 to 999.
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
          static_cast<int>(ts.tv_nsec / 1000000)};
}

// The kernel's thread id, not the pthread handle; in a process's main thread it equals the pid.
unsigned long ThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void WriteBom(int fd) {
  static const unsigned char kBom[2] = {0xFF, 0xFE};
  (void)WriteAll(fd, kBom, sizeof kBom);
}

// Writes the UTF-16 units little-endian.
bool WriteUtf16Le(int fd, std::u16string_view text) {
  std::string bytes(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Low byte first whatever the machine's own byte order: 0x0041 becomes 41 00, matching the FF
    // FE mark.
    bytes[2 * i] = static_cast<char>(text[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return WriteAll(fd, bytes.data(), bytes.size());
}

}  // namespace

std::string EngineDebugLogPath() {
  const std::string logs = qm::platform::LocalLogsDir();
  return logs.empty() ? std::string() : logs + "/QuillmereEngine.debug.log";
}

std::string TempLogPath() {
  const std::string dir = qm::platform::PrivateTempDir();
  if (dir.empty()) return std::string();
  return dir + "/" + qm::platform::WideToUtf8(TempLogFile::kNameWord) + ".log";
}

void WriteEngineDebugLog(std::u16string_view text) {
  const int saved_errno = errno;
  if (text.empty()) return;
  const std::string logs = qm::platform::LocalLogsDir();
  if (logs.empty()) return;
  (void)qm::platform::MakeDirs(logs, 0700);
  const std::string path = logs + "/QuillmereEngine.debug.log";
  // O_APPEND moves to the end of the file as part of each write, so processes logging at once do
  // not overwrite each other without a lock.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const LocalStamp t = Now();
    std::u16string line;
    if (FormatWide(line, u"[%04d-%02d-%02d %02d:%02d:%02d.%03d pid=%lu tid=%lu] ", t.year,
                   t.month, t.day, t.hour, t.minute, t.second, t.millis,
                   static_cast<unsigned long>(getpid()), ThreadId())) {
      // A line longer than the buffer keeps its start.
      const std::size_t room = kDebugLineUnits - 1 - 2;
      // 4096 less the terminator and "\r\n" leaves 4093 units: after a prefix of 50 units, at most
      // 4043 units of text are kept. The inner check stops the unsigned subtraction from wrapping.
      if (line.size() + text.size() > room) {
        line.append(text.substr(0, room > line.size() ? room - line.size() : 0));
      } else {
        line.append(text);
      }
      line.append(u"\r\n");
      const std::string utf8 = qm::platform::WideToUtf8(line);
      (void)WriteAll(fd, utf8.data(), utf8.size());
    }
    ::close(fd);
  }
  errno = saved_errno;
}

// The size check and the byte-order mark happen under the mutex; otherwise two processes could
// both find an empty file and both write a mark. When no file can be opened, fd_ stays -1 and
// WriteLine writes nothing.
TempLogFile::TempLogFile() : lock_(std::u16string(u"Global\\_qlx_log_") + kNameWord) {
  const int saved_errno = errno;
  const std::string path = TempLogPath();
  if (path.empty()) {
    errno = saved_errno;
    return;  // no private folder: this sink is skipped
  }
  LockGuard guard(lock_);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
      ::close(fd);
      fd = -1;
    } else if (static_cast<std::uint64_t>(size) > kMaxSize) {
      ::close(fd);
      // A file of exactly 10485760 bytes is kept; one byte more empties it, and the mark is
      // written again. Without O_CREAT, a file removed in between is not recreated and this
      // message skips the sink.
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd >= 0) WriteBom(fd);
    } else if (size == 0) {
      WriteBom(fd);
    }
  }
  fd_ = fd;
  errno = saved_errno;
}

TempLogFile::~TempLogFile() {
  LockGuard guard(lock_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// The line is built before the mutex is taken, so other processes wait only for the write itself.
// Empty text writes no line at all.
void TempLogFile::WriteLine(std::u16string_view text) {
  if (text.empty()) return;
  const int saved_errno = errno;
  const LocalStamp t = Now();
  std::u16string line;
  if (!FormatWide(line, u"[%04d-%02d-%02d %02d:%02d:%02d.%03d, %05d/%05d] ", t.year, t.month,
                  t.day, t.hour, t.minute, t.second, t.millis, static_cast<int>(getpid()),
                  static_cast<int>(ThreadId()))) {
    return;
  }
  // Cuts only the prefix, to 99 units; the message text is not shortened in this file.
  if (line.size() > kTempPrefixUnits - 1) line.resize(kTempPrefixUnits - 1);
  line.append(text);
  line.append(u"\r\n");
  {
    LockGuard guard(lock_);
    if (fd_ >= 0) (void)WriteUtf16Le(fd_, line);
  }
  errno = saved_errno;
}

void TempLogFile::WriteLineUtf8(std::string_view text) {
  if (qm::platform::IsValidUtf8(text)) {
    WriteLine(qm::platform::WideFromUtf8(text));
  } else {
    WriteLine(qm::platform::WideFromBytes(text));
  }
}

void LogMessageV(const char16_t* format, va_list args) {
  const int saved_errno = errno;
  std::u16string text;
  if (!FormatWideV(text, format, args)) return;
  WriteEngineDebugLog(text);
  {
    // The inner scope closes the file and its mutex before errno is restored, so the caller gets
    // back the value it had on entry.
    TempLogFile temp;
    temp.WriteLine(text);
  }
  errno = saved_errno;
}

void LogMessage(const char16_t* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogMessageV(format, ap);
  va_end(ap);
}

void LogMessageUtf8(const char* format, ...) {
  const int saved_errno = errno;
  std::string text;
  va_list ap;
  va_start(ap, format);
  const bool ok = FormatNarrowV(text, format, ap);
  va_end(ap);
  if (!ok) return;
  const std::u16string wide = qm::platform::WideFromUtf8(text);
  // When the conversion yields nothing, the debug log is skipped, but the temp log still gets the
  // text through its byte-by-byte fallback.
  if (!wide.empty()) WriteEngineDebugLog(wide);
  {
    TempLogFile temp;
    temp.WriteLineUtf8(text);
  }
  errno = saved_errno;
}

// Tries the build's source root first, then the "core/native/code/" part anywhere in the path,
// then the bare file name. "/x/core/native/code/common/Log.cpp" becomes
// "core\native\code\common\Log" by the second rule. Null gives an empty tag.
std::string SourceTag(const char* file) {
  std::string f = file ? file : "";
  const std::string root = QM_SOURCE_ROOT;
  // The '/' check keeps a root of "/src" from matching "/src2/a.cpp".
  if (!root.empty() && f.size() > root.size() && f.compare(0, root.size(), root) == 0 &&
      f[root.size()] == '/') {
    f.erase(0, root.size() + 1);
  } else if (auto at = f.find("core/native/code/"); at != std::string::npos) {
    f.erase(0, at);
  } else if (auto slash = f.rfind('/'); slash != std::string::npos) {
    f.erase(0, slash + 1);
  }
  const auto slash = f.rfind('/');
  const auto dot = f.rfind('.');
  // A dot before the last slash belongs to a folder name and is not an extension.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) f.erase(dot);
  for (char& c : f) {
    if (c == '/') c = '\\';
  }
  return f;
}

void LogFailureVar(std::uint32_t c, std::uint32_t e, std::uint32_t line, std::uint32_t var,
                   std::string_view tag) {
  // A string_view need not end in a terminator, which the format's string argument needs.
  const std::string t(tag);
  LogMessage(u"B(c=0x%X, e=%d, l=%d) var=0x%X, %S", c, static_cast<int>(e),
             static_cast<int>(line), var, t.c_str());
}

void LogFailureLine(char form, std::uint32_t c, std::uint32_t e, std::uint32_t line,
                    std::string_view tag) {
  const std::string t(tag);
  // Any form other than 'C' or 'L' is logged as 'B'.
  const char16_t* format = u"B(c=0x%X, e=%d, l=%d) %S";
  if (form == 'C') format = u"C(c=0x%X, e=%d, l=%d) %S";
  if (form == 'L') format = u"L(c=0x%X, e=%d, l=%d) %S";
  LogMessage(format, c, static_cast<int>(e), static_cast<int>(line), t.c_str());
}

void LogExceptionLine(std::uint32_t e, std::uint32_t line, std::string_view tag,
                      const char* what) {
  const std::string t(tag);
  LogMessageUtf8("TL(e=%d, l=%d) %s. %s", static_cast<int>(e), static_cast<int>(line), t.c_str(),
                 what ? what : "unknown exception(...)");
}

EngineResultCode ReportFailure(std::uint32_t c, std::uint32_t e, std::uint32_t line,
                               EngineResultKind kind, std::string_view tag) {
  const EngineResultCode code = MakeEngineResult(kind, line, e);
  // e already carries the errno, so var holds just the low part of the code.
  LogFailureVar(c, e, line, ResultLow(code), tag);
  return code;
}
