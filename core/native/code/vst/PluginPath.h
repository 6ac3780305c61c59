// The library folder's rule for plug-in files named by presets and requests:
// only regular files inside the library folder are loaded.
//
// A file text is read relative to the library folder ('\' is a separator).
// Refused: an empty text or one with a NUL byte, any ".." component, an
// absolute path outside the folder, a path that leaves the folder through a
// symbolic link, and anything that is not an existing regular file. The
// accepted path is the file's real path (links resolved), which is what gets
// loaded.
//
// Control code: touches the file system and writes the engine log.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "vst/VstPlugin.h"

namespace qm::vst {

struct PluginPathCheck {
  bool ok = false;
  std::string path;    // real path of the file when ok
  std::string reason;  // why it was refused
};

PluginPathCheck ResolvePluginPath(std::string_view libraryDir, std::string_view file);

// ResolvePluginPath, then LoadLibraryPlugin. A refused path is written to
// the engine log as a failure line plus a line naming the file and the
// reason. Null on failure, the reason in `error`; `check` gets the path
// rule's answer (a plug-in that fails to load has passed it).
std::unique_ptr<VstPlugin> OpenLibraryPlugin(std::string_view libraryDir, std::string_view file,
                                             std::string* error = nullptr,
                                             PluginPathCheck* check = nullptr);

// VstPlugin::Load of a path the rule accepted; a failure is written to the
// engine log as a failure line plus the loader's reason.
std::unique_ptr<VstPlugin> LoadLibraryPlugin(const std::string& checkedPath, std::string* error = nullptr);

}  // namespace qm::vst
