// Plug-in formats. The audio core owns the handle table behind
// System::setPluginPath, loadPlugin, createDSPByPlugin and unloadPlugin; a
// format supplies what is particular to its files: the path rule, the check
// that a file is a plug-in, and instances as Processors. The graph knows no
// format of its own: a host registers one on each system (the VST 2 format:
// qm::vst::UseVstPlugins in vst/VstFormat.h).
//
// Threads: control code. A format's calls load files and write the engine
// log; the core calls them on the caller's thread (open under its plug-in
// table's lock), never on the mixer thread. The instances follow the
// Processor contract.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "audiocore/AudioCore.h"
#include "audiocore/Processor.h"

namespace qmaudio {

class PluginFormat {
 public:
  virtual ~PluginFormat() = default;

  // Opens `file` (the text loadPlugin was given) against the plug-in folder
  // (empty until setPluginPath): applies the format's path rule and checks
  // that the file makes a plug-in, by making an instance of it. On Ok,
  // `path` holds what instantiate() takes and `instance` that first
  // instance. Otherwise the result is what loadPlugin answers; the format has
  // logged why.
  virtual Result open(std::string_view folder, std::string_view file, std::string* path,
                      std::unique_ptr<Processor>* instance) = 0;
  // A further instance of a file open() accepted (logged when it fails).
  virtual Result instantiate(const std::string& path, std::unique_ptr<Processor>* instance) = 0;
};

// Makes `format` the plug-in format of `system`; handles loaded before keep
// the format they were loaded with. Until a system has a format, loadPlugin
// answers ErrPluginFormat (and logs it).
Result setPluginFormat(System* system, std::shared_ptr<PluginFormat> format);

}  // namespace qmaudio
