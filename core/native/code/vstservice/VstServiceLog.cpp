/*
 * Turns printf-style calls into finished lines and appends them to one file. The levelled calls
 * format their arguments into a stack buffer before lock_ is taken, then pass the text to
 * WriteLine, which takes the lock, checks that the log is started and puts the prefix in front.
 * FmodResult and CodeResult only choose level and wording and go through Log. An exception met
 * while opening, writing or closing the file is caught here, so logging does not interrupt the
 * caller.
 */
#include "VstServiceLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iostream>
#include <sys/stat.h>

#include "audiocore/AudioCore.h"
#include "platform/Paths.h"

namespace {

// FmodResult is given a line number but no file, so its lines carry this fixed name.
constexpr const char* kServiceFile = "FmodVstService.cpp";

// vsnprintf into the 4096-character message buffer; longer text is cut.
void FormatMessage(char (&buffer)[VstServiceLog::kMessageChars], const char* format, va_list args) {
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  // A negative count is a formatting error, and the message then becomes empty. Text that was
  // merely cut returns a positive count and is kept.
  if (n < 0) buffer[0] = '\0';
}

// A failing time call gives a marker text, so the log line is still written. localtime_r fills the
// local struct, not a static one shared between threads.
std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return "INVALID_TIME";
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return "INVALID_TIME";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm) == 0) return "TIME_ERROR";
  return text;
}

}  // namespace

VstServiceLog& VstServiceLog::Instance() {
  static VstServiceLog log;
  return log;
}

VstServiceLog::~VstServiceLog() { Stop(); }

std::string VstServiceLog::DefaultPath() {
  const char* dir = std::getenv("QUILLMERE_DESK_VST_LOG_DIR");
  if (dir && *dir) {
    std::string folder(dir);
    // A 300-character value keeps its first 259, and both the folder made and the file opened then
    // use the cut name.
    if (folder.size() > 259) folder.resize(259);
    ::mkdir(folder.c_str(), 0755);   // one level; a failure shows when the file opens
    // The folder is not empty here, which back() needs. "/var/log" and "/var/log/" lead to the
    // same file.
    const char last = folder.back();
    return folder + (last == '/' || last == '\\' ? "" : "/") + kFileName;
  }
  const std::string temp = qm::platform::PrivateTempDir();
  if (!temp.empty()) return temp + "/" + kFileName;
  return kFileName;
}

bool VstServiceLog::Start(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  // A second Start keeps the file that is already open, even when it names another path.
  if (started_) return true;
  try {
    const std::string target = path.empty() ? DefaultPath() : path;
    auto file = std::make_unique<std::ofstream>(target, std::ios::out | std::ios::app | std::ios::binary);
    if (!file->is_open()) {
      std::cerr << "Failed to open log file: " << target << std::endl;
      return false;
    }
    // The stream becomes the member only once it is open, so after a failed open file_ is still
    // empty and a later Start can try again.
    file_ = std::move(file);
    started_ = true;
    *file_ << "\n========== VstService Log Started ==========\n"
           << "Log file: " << target << "\n";
    file_->flush();
    return true;
  } catch (...) {
    file_.reset();
    started_ = false;
    return false;
  }
}

void VstServiceLog::Stop() {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    if (file_ && file_->is_open()) {
      *file_ << "========== VstService Log Stopped ==========\n\n";
      file_->flush();
      file_->close();
    }
  } catch (...) {
  }
  file_.reset();
  started_ = false;
}

bool VstServiceLog::Started() {
  std::lock_guard<std::mutex> guard(lock_);
  return started_;
}

const char* VstServiceLog::LevelName(int level) {
  switch (level) {
    case kDebug: return "DEBUG";
    case kInfo: return "INFO ";
    case kWarn: return "WARN ";
    case kError: return "ERROR";
    default: return "UNKNOWN";
  }
}

// "src/vst\A.cpp" gives "A.cpp", a path without separators comes back whole, and null gives empty
// text.
std::string VstServiceLog::FileOf(const char* path) {
  if (!path) return {};
  const std::string p(path);
  const std::size_t cut = p.find_last_of("/\\");
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

std::string VstServiceLog::CodeName(std::int32_t code) {
  if (code == 1) return "QM_CODE_FAIL";
  if (code == 2) return "QM_CODE_FMOD_RETUN_ERROR";
  // Code 7 gives "QM_CODE_7". The longest value, -2147483648, needs 8 + 11 characters and the
  // terminator, 20 of the 32.
  char name[32];
  std::snprintf(name, sizeof name, "QM_CODE_%d", code);
  return name;
}

void VstServiceLog::WriteLine(int level, const char* file, int line, const char* function, const char* message) {
  if (level < minimum_) return;
  std::lock_guard<std::mutex> guard(lock_);
  if (!started_ || !file_ || !file_->is_open()) return;
  try {
    // `message` must not be null, since its length is taken; a null file or function only leaves
    // its field empty.
    std::string text;
    text.reserve(96 + std::strlen(message));
    text.append("[").append(LocalTime()).append("] [").append(LevelName(level)).append("] [");
    text.append(FileOf(file)).append(":").append(std::to_string(line)).append("] [");
    text.append(function ? function : "").append("] ").append(message).append("\n");
    *file_ << text;
    // Flushing after each line hands it to the system at once, so it is not lost in the stream's
    // buffer if the process ends abruptly.
    file_->flush();
    if (level >= kWarn) {
      std::cerr << text;
      std::cerr.flush();
    }
  } catch (...) {
  }
}

void VstServiceLog::Log(int level, const char* file, int line, const char* function, const char* format, ...) {
  if (level < minimum_ || !format) return;
  char message[kMessageChars];
  va_list args;
  va_start(args, format);
  FormatMessage(message, format, args);
  va_end(args);
  WriteLine(level, file, line, function, message);
}

#define QM_VST_LOG_LEVEL(name, level)                                                            \
  void VstServiceLog::name(const char* file, int line, const char* function, const char* format, ...) { \
    if (!format) return;                                                                          \
    char message[kMessageChars];                                                                  \
    va_list args;                                                                                 \
    va_start(args, format);                                                                       \
    FormatMessage(message, format, args);                                                         \
    va_end(args);                                                                                 \
    WriteLine(level, file, line, function, message);                                              \
  }
QM_VST_LOG_LEVEL(Info, kInfo)
QM_VST_LOG_LEVEL(Warn, kWarn)
QM_VST_LOG_LEVEL(Error, kError)
#undef QM_VST_LOG_LEVEL

void VstServiceLog::FmodResult(int line, const char* function, int result, const char* call) {
  if (result == 0) {
    Log(kDebug, kServiceFile, line, function, "FMOD %s: SUCCESS (%s)", call ? call : "", qmaudio::resultString(0));
    return;
  }
  Log(kError, kServiceFile, line, function, "FMOD %s: FAILED (%s, code=%d)", call ? call : "",
      qmaudio::resultString(result), result);
}

void VstServiceLog::CodeResult(const char* file, int line, const char* function, std::int32_t code,
                               const char* step) {
  if (code == 0) {
    Log(kDebug, file, line, function, "QM_CODE %s: SUCCESS", step ? step : "");
    return;
  }
  Log(kError, file, line, function, "QM_CODE %s: FAILED (%s, code=%d)", step ? step : "", CodeName(code).c_str(),
      code);
}
