// The host service's folder table and the tool object that holds it.
//
// TResource: six folders of at most 260 UTF-16 units each, in this order:
// executable, library (plug-in files are loaded from it), program data,
// cache, the user's roaming data, materials. InitServiceFolders fills it
// from the launch environment (QUILLMERE_DESK_VST_LIBRARY_DIR,
// _PROGRAM_DATA_DIR, _CACHE_DIR, _MATERIALS_DIR; a set, non-empty value
// wins) and otherwise from the executable's folder (its last folder cut when
// it is "x86", any case) and the platform's data folders, and creates the
// data folders and the materials tree. Paths join with '/'; a path that does
// not fit is cut.
//
// Control code: reads the environment and creates folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/Locks.h"

namespace VstService {

struct TResource {
  static constexpr std::size_t kUnits = 260;
  enum Entry : int { kExecutable = 0, kLibrary, kProgramData, kCache, kRoaming, kMaterials, kCount };

  char16_t dirs[kCount][kUnits] = {};

  // An entry as UTF-8 text.
  std::string Utf8(Entry entry) const;

  // Fills `table`; 0, or a failure code when the executable's folder is
  // unknown (the later entries then stay empty).
  static EngineResultCode InitServiceFolders(TResource& table);
  // The executable folder's rule: `exeDir` without a last folder "x86".
  static std::string ServiceFolderOf(const std::string& exeDir);
};

class QMTools {
 public:
  virtual ~QMTools() = default;

  // Takes over `lock` (may be empty), allocates and fills the folder table;
  // ready once both succeeded.
  EngineResultCode Init(const eu_ptr<ILock>& lock);
  bool Ready() const noexcept { return ready_ == 1; }
  const eu_ptr<TResource>& Folders() const noexcept { return folders_; }

 protected:
  // The table's allocation (a test may make it fail).
  virtual eu_ptr<TResource> MakeTable();

 private:
  std::int32_t ready_ = 0;
  eu_ptr<TResource> folders_;
  eu_ptr<ILock> lock_;
};

}  // namespace VstService
