/*
 * Plugs the VST loader into the audio core's plug-in format interface. open takes a folder and
 * file text through the path rule, and instantiate makes further instances from a path directly;
 * both hand the VstPlugin over as a Processor.
 */
#include "vst/VstFormat.h"

#include <memory>
#include <string>

#include "audiocore/PluginFormat.h"
#include "dsp/FftwPlanner.h"
#include "vst/PluginPath.h"
#include "vst/VstPlugin.h"

namespace qm::vst {
namespace {

// Holds no state of its own, so one shared object serves the whole system.
class VstFormat final : public qmaudio::PluginFormat {
 public:
  qmaudio::Result open(std::string_view folder, std::string_view file, std::string* path,
                       std::unique_ptr<qmaudio::Processor>* instance) override {
    PluginPathCheck check;
    auto plugin = OpenLibraryPlugin(folder, file, nullptr, &check);
    // A null plug-in can mean a refused path or a failed load; check.ok tells them apart. The
    // outputs are written only on success.
    if (!check.ok)
      return check.reason == "no such file" ? qmaudio::Result::ErrFileNotFound : qmaudio::Result::ErrInvalidParam;
    if (!plugin) return qmaudio::Result::ErrFileBad;
    *path = check.path;
    *instance = std::move(plugin);
    return qmaudio::Result::Ok;
  }

  qmaudio::Result instantiate(const std::string& path, std::unique_ptr<qmaudio::Processor>* instance) override {
    auto plugin = LoadLibraryPlugin(path);
    if (!plugin) return qmaudio::Result::ErrFileBad;
    *instance = std::move(plugin);
    return qmaudio::Result::Ok;
  }
};

}  // namespace

qmaudio::Result UseVstPlugins(qmaudio::System* system) {
  // Hosted plug-ins may plan with the process's FFTW library too: the
  // planner lock is on before the first of them is loaded.
  qm::dsp::EnableThreadSafeFftwPlanner();
  return qmaudio::setPluginFormat(system, std::make_shared<VstFormat>());
}

}  // namespace qm::vst
