// VST 2 plug-ins as DSP units of the audio graph: the processor over one
// plug-in instance, and the handle table that System::loadPlugin,
// createDSPByPlugin and unloadPlugin stand on.
//
// Threads: the table's calls and MakePluginProcessor are control code (they
// load files and write the engine log); the processor follows the
// DspProcessor contract (process and clearState on the mixer thread, no
// allocation or lock; parameters from any thread).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audiocore/DspProcessor.h"
#include "vst/VstPlugin.h"

namespace qm::vst {

// The plug-in's parameters become Float parameters from 0 to 1 named and
// labelled by the plug-in, each with the value it had at creation as its
// default. DSP type: kDspTypeUnknown; name: the plug-in's effect name.
std::unique_ptr<qmaudio::DspProcessor> MakePluginProcessor(std::unique_ptr<VstPlugin> plugin);

class PluginTable {
 public:
  // The library folder plug-in files must lie in. Until it is set every
  // load is refused.
  void setFolder(std::string folder);
  const std::string& folder() const { return folder_; }

  // Applies the library folder's path rule (PluginPath.h; a refusal is
  // logged and answers ErrInvalidParam, a missing file ErrFileNotFound),
  // then checks that the file makes a VST 2 effect (else ErrFileBad).
  // Handles count from 1.
  qmaudio::Result load(const char* file, unsigned* handle);
  // A new instance of the plug-in, as a processor for createDSPFromProcessor.
  qmaudio::Result create(unsigned handle, std::unique_ptr<qmaudio::DspProcessor>* processor);
  // Forgets the handle. Instances made from it keep working: each holds
  // its own reference to the file.
  qmaudio::Result unload(unsigned handle);

 private:
  std::mutex mutex_;
  std::string folder_;
  std::map<unsigned, std::string> paths_;  // handle -> checked real path
  unsigned next_ = 1;
};

}  // namespace qm::vst
