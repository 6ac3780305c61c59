// System's plug-in calls over the VST 2 handle table.
#include <memory>

#include "audiocore/AudioCore.h"
#include "audiocore/CoreObjects.h"
#include "audiocore/DspProcessor.h"

#if QMAUDIO_WITH_VST
#include "vst/GraphPlugins.h"
#endif

namespace qmaudio {

#if QMAUDIO_WITH_VST

namespace {

qm::vst::PluginTable* Table(System* system, bool create) {
  detail::SystemImpl* self = detail::SystemImpl::of(system);
  std::lock_guard<std::mutex> lock(self->pluginMutex);
  if (!self->plugins && create) self->plugins = std::make_shared<qm::vst::PluginTable>();
  return static_cast<qm::vst::PluginTable*>(self->plugins.get());
}

}  // namespace

Result System::setPluginPath(const char* folder) {
  if (!folder || !*folder) return Result::ErrInvalidParam;
  Table(this, true)->setFolder(folder);
  return Result::Ok;
}

Result System::loadPlugin(const char* file, unsigned* handle, unsigned /*priority*/) {
  if (!file || !handle) return Result::ErrInvalidParam;
  *handle = 0;
  return Table(this, true)->load(file, handle);
}

Result System::createDSPByPlugin(unsigned handle, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  qm::vst::PluginTable* table = Table(this, false);
  if (!table) return Result::ErrInvalidHandle;
  std::unique_ptr<DspProcessor> processor;
  if (Result r = table->create(handle, &processor); r != Result::Ok) return r;
  return createDSPFromProcessor(this, std::move(processor), dsp);
}

Result System::unloadPlugin(unsigned handle) {
  qm::vst::PluginTable* table = Table(this, false);
  if (!table) return Result::ErrInvalidHandle;
  return table->unload(handle);
}

#else

Result System::setPluginPath(const char* folder) {
  return folder && *folder ? Result::ErrUnsupported : Result::ErrInvalidParam;
}
Result System::loadPlugin(const char* file, unsigned* handle, unsigned) {
  if (handle) *handle = 0;
  return file && handle ? Result::ErrUnsupported : Result::ErrInvalidParam;
}
Result System::createDSPByPlugin(unsigned, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  return Result::ErrUnsupported;
}
Result System::unloadPlugin(unsigned) { return Result::ErrUnsupported; }

#endif

}  // namespace qmaudio
