// The host service's own text log, "QuillmereVstService.log": one process-wide
// levelled file logger, plus the two result-reporting lines on top of it.
//
// Line: "[<local time>] [<level>] [<file>:<line>] [<function>] <message>\n",
// the file being the caller's source path after its last '/' or '\'. WARN
// and ERROR lines are copied to standard error. Nothing is written before
// Start or after Stop.
//
// Threads: any thread may log; one mutex serialises Start, Stop and each
// line (formatted, written, flushed and copied to stderr under it). Every
// call formats text and writes a file: never log from an audio callback.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#define QM_VST_LOG_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

class VstServiceLog {
 public:
  enum Level : int { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

  static constexpr const char* kFileName = "QuillmereVstService.log";
  static constexpr std::size_t kMessageChars = 4096;   // a message keeps at most 4095

  // The process-wide logger, made on first use.
  static VstServiceLog& Instance();

  // Opens `path` for appending, or the file the location rule gives when it
  // is empty; true when the log is (already) open.
  bool Start(const std::string& path = {});
  void Stop();
  bool Started();

  void Log(int level, const char* file, int line, const char* function, const char* format, ...)
      QM_VST_LOG_PRINTF(6, 7);
  // Format first, then log the text as it is (a '%' in it stays).
  void Info(const char* file, int line, const char* function, const char* format, ...) QM_VST_LOG_PRINTF(5, 6);
  void Warn(const char* file, int line, const char* function, const char* format, ...) QM_VST_LOG_PRINTF(5, 6);
  void Error(const char* file, int line, const char* function, const char* format, ...) QM_VST_LOG_PRINTF(5, 6);

  // An audio-core result of the named call: DEBUG "... SUCCESS (<text>)" for 0,
  // else ERROR with the core's text of the result.
  void FmodResult(int line, const char* function, int result, const char* call);
  // A service result code (the low 32 bits of an EngineResultCode) of the
  // named step: DEBUG for 0, else ERROR with the code's name.
  void CodeResult(const char* file, int line, const char* function, std::int32_t code, const char* step);

  // Where Start puts the log without a path: $QUILLMERE_DESK_VST_LOG_DIR
  // (created), else the user's private temporary folder, else the bare name.
  static std::string DefaultPath();
  // The printed name of a level ("INFO ", "UNKNOWN" for other values).
  static const char* LevelName(int level);
  // The part of a source path after its last '/' or '\'.
  static std::string FileOf(const char* path);
  // The name CodeResult prints for a code.
  static std::string CodeName(std::int32_t code);

  VstServiceLog(const VstServiceLog&) = delete;
  VstServiceLog& operator=(const VstServiceLog&) = delete;

 private:
  VstServiceLog() = default;
  ~VstServiceLog();
  void WriteLine(int level, const char* file, int line, const char* function, const char* message);

  std::mutex lock_;
  std::unique_ptr<std::ofstream> file_;
  bool started_ = false;
  int minimum_ = kDebug;
};

// Site helpers: this source file and line, the given function name.
#define VST_LOG_INFO(function, ...) VstServiceLog::Instance().Info(__FILE__, __LINE__, (function), __VA_ARGS__)
#define VST_LOG_WARN(function, ...) VstServiceLog::Instance().Warn(__FILE__, __LINE__, (function), __VA_ARGS__)
#define VST_LOG_ERROR(function, ...) VstServiceLog::Instance().Error(__FILE__, __LINE__, (function), __VA_ARGS__)
