/*
 * Fills a fixed-size table of folders from environment variables, with fallbacks for some entries,
 * and stops at the first required one that is missing. The holder allocates the table, fills it
 * and marks itself initialised only when that succeeded. Each failure is logged where it occurs
 * and returned as a result code.
 */
#include "Resource.h"

#include "Log.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Text.h"

#include <cstdlib>

namespace {

const std::string kTag = SourceTag(__FILE__);

// The variable's value when set, not empty and short enough for an entry.
bool ReadVariable(const char* name, char16_t (&entry)[TResource::kUnits]) {
  const char* v = std::getenv(name);
  if (!v || !*v) return false;
  const std::u16string wide = qm::platform::WideFromUtf8(v);
  // 259 units still fit beside the terminator; a longer value is refused, not cut, and the
  // fallback or failure applies.
  if (wide.size() >= TResource::kUnits) return false;
  qm::platform::CopyToFixed(entry, wide);
  return true;
}

// base + "/" + leaf; an entry left empty when it would not fit (a cut path
// would name some other folder).
void Append(char16_t (&entry)[TResource::kUnits], const char16_t (&base)[TResource::kUnits],
            std::u16string_view leaf) {
  std::u16string joined(qm::platform::FixedView(base));
  if (joined.empty()) return;
  if (joined.back() != u'/') joined.push_back(u'/');
  joined.append(leaf);
  // With "cache", a base of 253 units gives 259 and fits; 254 gives 260 and leaves the entry
  // empty, though Init still goes on.
  if (joined.size() >= TResource::kUnits) {
    LogFailureLine('B', 1, qm::platform::LastError(), __LINE__, kTag);
    return;
  }
  qm::platform::CopyToFixed(entry, joined);
}

// The callers pass fixed numbers as the line, so they identify the failing step and do not follow
// the source lines.
EngineResultCode Fail(std::uint32_t line, EngineResultKind kind = EngineResultKind::FAIL) {
  return ReportFailure(1, qm::platform::LastError(), line, kind, kTag);
}

}  // namespace

std::string TResource::Utf8(const char16_t (&entry)[kUnits]) {
  return qm::platform::WideToUtf8(qm::platform::FixedView(entry));
}

// The order matters: the library fallback is derived from EngineDir and the cache fallback from
// ProgramDataDir, so each base must be filled first.
EngineResultCode TResource::Init() {
  if (!ReadVariable("QUILLMERE_DESK_ENGINE_DIR", EngineDir)) {
    const std::u16string exe = qm::platform::WideFromUtf8(qm::platform::ExecutableDir());
    if (exe.empty() || exe.size() >= kUnits) return Fail(19);
    qm::platform::CopyToFixed(EngineDir, exe);
  }
  if (!ReadVariable("QUILLMERE_DESK_LIBRARY_DIR", LibraryDir)) {
    // resources/library beside the runtime folder, in the build and the install tree.
    const std::string engine = qm::platform::WideToUtf8(qm::platform::FixedView(EngineDir));
    qm::platform::CopyToFixed(LibraryDir, qm::platform::WideFromUtf8(qm::platform::LibraryDirOf(engine)));
  }
  if (!ReadVariable("QUILLMERE_DESK_PROGRAM_DATA_DIR", ProgramDataDir)) return Fail(28);
  if (!ReadVariable("QUILLMERE_DESK_CACHE_DIR", CacheDir)) Append(CacheDir, ProgramDataDir, u"cache");
  if (!ReadVariable("QUILLMERE_DESK_MATERIALS_DIR", MaterialsDir)) return Fail(35);
  return 0;
}

EngineResultCode ResourceTools::Init() {
  table_ = eu_make<TResource>();
  if (!table_.valid()) return Fail(24, EngineResultKind::NO_MEMORY);
  const EngineResultCode rc = table_->Init();
  // The table stays allocated but partly filled after a failure, so a valid Table() alone does not
  // prove success; check Initialised().
  if (rc != 0) {
    LogFailureLine('B', static_cast<std::uint32_t>(rc), qm::platform::LastError(), 26, kTag);
    return rc;
  }
  initialised_ = true;
  return 0;
}
