// VST 2 as the plug-in format of an audio-core system: once a system uses it,
// System::loadPlugin takes VST 2 files from the system's plug-in folder under
// the library folder's path rule (PluginPath.h), and createDSPByPlugin runs
// hosted instances (VstPlugin, itself a processor of the audio core).
//
// loadPlugin answers ErrInvalidParam for a refused path (and for every file
// while no folder is set), ErrFileNotFound for a missing file and ErrFileBad
// for a file that makes no VST 2 effect; each refusal is logged.
//
// Control code.
#pragma once

#include "audiocore/AudioCore.h"

namespace qm::vst {

// Makes VST 2 the plug-in format of `system`.
qmaudio::Result UseVstPlugins(qmaudio::System* system);

}  // namespace qm::vst
