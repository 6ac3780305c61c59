// TResource: the directory table of one player object, filled once from the
// launch environment; ResourceTools: its holder.
//
// Init reads the environment (control code); once filled, the table is only
// read and may be read from any thread.
#pragma once

#include "EngineResult.h"
#include "EuPtr.h"

#include <cstddef>
#include <string>

struct TResource {
  static constexpr std::size_t kUnits = 260;

  char16_t EngineDir[kUnits] = {};       // QUILLMERE_DESK_ENGINE_DIR, else the executable's folder
  char16_t LibraryDir[kUnits] = {};      // QUILLMERE_DESK_LIBRARY_DIR, else EngineDir + "/library"
  char16_t ProgramDataDir[kUnits] = {};  // QUILLMERE_DESK_PROGRAM_DATA_DIR, required
  char16_t CacheDir[kUnits] = {};        // QUILLMERE_DESK_CACHE_DIR, else ProgramDataDir + "/cache"
  char16_t MaterialsDir[kUnits] = {};    // QUILLMERE_DESK_MATERIALS_DIR, required

  // Fills the table in order; a failure leaves the later entries empty.
  // A value that does not fit 259 units counts as unset.
  EngineResultCode Init();

  // An entry as UTF-8 text.
  static std::string Utf8(const char16_t (&entry)[kUnits]);
};

class ResourceTools {
 public:
  // Allocates a zeroed table and fills it.
  EngineResultCode Init();
  bool Initialised() const noexcept { return initialised_; }
  const eu_ptr<TResource>& Table() const noexcept { return table_; }

 private:
  eu_ptr<TResource> table_;
  bool initialised_ = false;
};
