/*
 * Turns a log event into one line of text with secrets masked. RecordFormatter takes the event
 * from spdlog and hands its time, level, logger name and payload to FormatRecord, which masks the
 * message first and escapes its line breaks afterwards. Masking repairs the UTF-8 and then runs an
 * ordered list of PCRE2 rules, each on the result of the one before. The compiled rules are shared
 * by the whole process and are not changed after they are built.
 */
#include "shell/logging/Format.h"

// Has to be defined before the header is included, since it makes the generic PCRE2 names stand
// for the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <spdlog/details/log_msg.h>

#include <array>
#include <ctime>
#include <vector>

#include "shell/base/Utf8.h"

namespace qm::shell::logging {
namespace {

// In a replacement, ${1} and ${2} put captured text back. For refresh_token: "abc" the last rule
// keeps the key and the separator with its quote, giving refresh_token: "<redacted>".
struct Rule {
  const char* pattern;
  const char* replacement;
};

// Applied in this order: rule 1 swallows a URL's whole query, so rule 5 never
// sees the parameters inside it; rule 3 rewrites a bearer value before rule 5
// sees the key in front of it.
constexpr std::array<Rule, 5> kRules = {{
    {R"((?i)\b([a-z][a-z0-9+.\-]*://[^\s?#"'<>]*)[?#][^\s"'<>]*)", "${1}?<redacted>"},
    {R"((?i)\b([a-z][a-z0-9+.\-]*://)[^/\s@"'<>]+@)", "${1}<redacted>@"},
    {R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]+)", "Bearer <redacted>"},
    {R"(\beyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]+\.[A-Za-z0-9_\-]*)", "<redacted>"},
    {R"((?i)\b((?:access|refresh|id|session|handoff|auth)?_?token|code_verifier|verifier|code_challenge|client_secret|secret|password|passwd|authorization|api[_\-]?key|cookie|ticket|code|state)("?\s*[:=]\s*"?)([^\s"&,;}]+))",
     "${1}${2}<redacted>"},
}};

// Holds one entry for each rule, at the same index as in kRules. A rule that does not compile is
// kept as null so that the indexes still agree, and it makes Apply fail.
class CompiledRules {
 public:
  CompiledRules() {
    for (const Rule& rule : kRules) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_NO_UTF_CHECK, &error, &offset, nullptr);
      // The result is ignored because matching falls back to the interpreter when no JIT code
      // exists.
      if (code) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
      codes_.push_back(code);
    }
  }
  ~CompiledRules() {
    for (pcre2_code* c : codes_) pcre2_code_free(c);
  }

  // False when a rule could not run; `text` is then unusable.
  bool Apply(std::string& text) const {
    for (std::size_t i = 0; i < codes_.size(); ++i) {
      if (!codes_[i] || !Substitute(codes_[i], kRules[i].replacement, text)) return false;
    }
    return true;
  }

 private:
  static bool Substitute(pcre2_code* code, const char* replacement, std::string& text) {
    // A first guess with room to grow: 100 bytes of text get a buffer of 264.
    std::vector<PCRE2_UCHAR> out(text.size() * 2 + 64);
    for (int attempt = 0; attempt < 2; ++attempt) {
      PCRE2_SIZE length = out.size();
      // The UTF check is switched off, so the text must already be valid UTF-8; Redact sees to
      // that before it applies the rules.
      int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK,
                                nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(replacement),
                                PCRE2_ZERO_TERMINATED, out.data(), &length);
      // The count may be zero; the output then holds the unchanged text.
      if (rc >= 0) {
        text.assign(reinterpret_cast<const char*>(out.data()), length);
        return true;
      }
      // When the buffer is too small, PCRE2 goes on counting and sets length to the size needed,
      // so the second attempt fits. Other errors end the rule at once.
      if (rc != PCRE2_ERROR_NOMEMORY) return false;
      out.resize(length + 1);
    }
    return false;
  }

  std::vector<pcre2_code*> codes_;
};

// Never deleted, so that logging still works while static objects are being destroyed at exit.
const CompiledRules& Rules() {
  static const CompiledRules* rules = new CompiledRules();
  return *rules;
}

// A record is one line: the message's line breaks are written as \n and \r.
std::string OneLine(std::string text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size() + 16);
  for (const char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

}  // namespace

std::string Redact(std::string_view message) {
  std::string text = base::ToValidUtf8(message);
  // If a rule cannot run, the whole message is given up, because a partly masked one could still
  // show a secret.
  if (!Rules().Apply(text)) return "<redacted>";
  return text;
}

std::string FormatLocalTime(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  // Rounding down keeps the milliseconds within 0 to 999 even before 1970: -1 ms becomes second -1
  // plus 999 ms.
  const auto secs = floor<seconds>(since);
  const auto ms = duration_cast<milliseconds>(since - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  if (!localtime_r(&t, &tm) && !gmtime_r(&t, &tm)) return std::string();
  char buf[40];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string FormatRecord(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                         std::string_view message) {
  // Line breaks are escaped last because the rules rely on them as white space. Escaped first,
  // "token=abc" and the line after it would run together and be masked as one value.
  return fmt::format("{} [{}][{}] {}", FormatLocalTime(time), LevelName(level), target, OneLine(Redact(message)));
}

Level FromSpdLevel(int level) {
  switch (level) {
    case spdlog::level::trace: return Level::Trace;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::err:
    case spdlog::level::critical: return Level::Error;
    default: return Level::Off;
  }
}

void RecordFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  const std::string line =
      FormatRecord(msg.time, FromSpdLevel(msg.level), std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                   std::string_view(msg.payload.data(), msg.payload.size()));
  dest.append(line.data(), line.data() + line.size());
  dest.push_back('\n');
}

// The formatter has no state, so a new one is a full copy.
std::unique_ptr<spdlog::formatter> RecordFormatter::clone() const { return std::make_unique<RecordFormatter>(); }

}  // namespace qm::shell::logging
