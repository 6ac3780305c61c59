/*
 * Works out the service's folders, stores them in a table of fixed-size UTF-16 paths and creates
 * the ones it writes to. QMTools::Init makes the table and has InitServiceFolders fill it. For the
 * library, program data, cache and materials folders an environment variable wins over the
 * computed default. The order of steps matters, because later defaults build on earlier entries:
 * library on executable, cache on program data, materials on roaming.
 */
#include "QMTools.h"

#include <algorithm>
#include <cstdlib>
#include <strings.h>

#include "common/Log.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/Text.h"

namespace VstService {
namespace {

const std::string kTag = SourceTag(__FILE__);

using qm::platform::JoinPath;

// A set, non-empty variable, read into 260 units.
std::string Variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return {};
  std::u16string wide = qm::platform::WideFromUtf8(v);
  if (wide.size() >= TResource::kUnits) wide.resize(TResource::kUnits - 1);
  return qm::platform::WideToUtf8(wide);
}

// Stores `path` (cut to 259 units) and answers what was stored.
std::string Store(TResource& table, TResource::Entry entry, const std::string& path) {
  std::u16string wide = qm::platform::WideFromUtf8(path);
  if (wide.size() >= TResource::kUnits) wide.resize(TResource::kUnits - 1);
  qm::platform::CopyToFixed(table.dirs[entry], wide);
  // Reading the entry back means paths derived from it start from the shortened text the table
  // holds, not from the longer original.
  return table.Utf8(entry);
}

void Create(const std::string& path) {
  if (!path.empty()) qm::platform::MakeDirs(path);
}

}  // namespace

std::string TResource::Utf8(Entry entry) const {
  return qm::platform::WideToUtf8(qm::platform::FixedView(dirs[entry]));
}

// Drops trailing slashes, then one last "x86" component in any letter case: "/opt/app/x86/" gives
// "/opt/app", and "/x86" gives "/". A path of one or two characters, or one without a slash, skips
// the x86 step.
std::string TResource::ServiceFolderOf(const std::string& exeDir) {
  std::string dir = exeDir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.size() <= 2) return dir;
  const std::size_t cut = dir.find_last_of('/');
  if (cut == std::string::npos) return dir;
  if (strcasecmp(dir.c_str() + cut + 1, "x86") == 0) dir.resize(cut == 0 ? 1 : cut);
  return dir;
}

EngineResultCode TResource::InitServiceFolders(TResource& table) {
  const std::string exe = qm::platform::ExecutableDir();
  // An unknown executable folder is the one failure that ends the setup; the steps below report
  // none.
  if (exe.empty()) return ReportFailure(0, qm::platform::LastError(), 20, EngineResultKind::FAIL, kTag);
  const std::string exeDir = Store(table, kExecutable, ServiceFolderOf(exe));

  std::string library = Variable("QUILLMERE_DESK_VST_LIBRARY_DIR");
  Store(table, kLibrary, library.empty() ? qm::platform::LibraryDirOf(exeDir) : library);

  std::string programData = Variable("QUILLMERE_DESK_VST_PROGRAM_DATA_DIR");
  if (programData.empty()) programData = qm::platform::ProgramDataDir();
  programData = Store(table, kProgramData, programData);
  Create(programData);

  std::string cache = Variable("QUILLMERE_DESK_VST_CACHE_DIR");
  // With no program data folder either, the cache entry is stored empty and Create skips it.
  if (cache.empty() && !programData.empty()) cache = JoinPath(programData, "cache");
  Create(Store(table, kCache, cache));

  // Roaming data: $APPDATA, else the XDG data folder.
  std::string roaming = Variable("APPDATA");
  if (roaming.empty()) roaming = qm::platform::XdgDataHome();
  roaming = Store(table, kRoaming, roaming);

  std::string materials = Variable("QUILLMERE_DESK_VST_MATERIALS_DIR");
  // Without a roaming folder the path stays empty, which also skips the subfolders below.
  if (materials.empty() && !roaming.empty()) materials = JoinPath(roaming, "orvena Quillmere/Materials");
  materials = Store(table, kMaterials, materials);
  if (!materials.empty()) {
    for (const char* sub : {"icon/ai_voices", "icon/soundboard/category", "icon/soundboard/sound", "sound/ai_voices"})
      Create(JoinPath(materials, sub));
  }
  return 0;
}

eu_ptr<TResource> QMTools::MakeTable() { return eu_make<TResource>(); }

// Keeps the lock without taking it here. If filling the table fails, folders_ still holds the new
// table but ready_ is not set, so a non-null folders_ alone doesn't prove success.
EngineResultCode QMTools::Init(const eu_ptr<ILock>& lock) {
  lock_ = lock;
  folders_ = MakeTable();
  if (!folders_) {
    return ReportFailure(0, qm::platform::LastError(), __LINE__, EngineResultKind::NO_MEMORY, kTag);
  }
  const EngineResultCode rc = TResource::InitServiceFolders(*folders_);
  if (rc != 0) {
    LogFailureLine('B', ResultLow(rc), qm::platform::LastError(), __LINE__, kTag);
    return rc;
  }
  ready_ = 1;
  return 0;
}

}  // namespace VstService
