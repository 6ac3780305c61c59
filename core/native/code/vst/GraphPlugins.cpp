/*
 * Adapts hosted VST effects to the DspProcessor interface and hands them out by numeric handle.
 * PluginTable::load checks a file's path, makes one trial instance and keeps only the resolved
 * path under a new handle; create looks that path up and loads a fresh instance, which
 * MakePluginProcessor wraps. The table's mutex guards the folder, the map and the handle counter
 * while these calls run.
 */
#include "GraphPlugins.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string_view>
#include <vector>

#include "Log.h"
#include "vst/PluginPath.h"

namespace qm::vst {
namespace {

// Owns one plug-in and forwards audio and parameter calls to it. The name and parameter
// descriptions are copied once at construction, so numParameters and parameterInfo answer from the
// copy, while getFloat reads the live value.
class PluginProcessor final : public qmaudio::DspProcessor {
 public:
  explicit PluginProcessor(std::unique_ptr<VstPlugin> plugin) : plugin_(std::move(plugin)) {
    // snprintf cuts the name to 31 characters plus the terminator.
    std::snprintf(name_, sizeof name_, "%s", plugin_->effectName().c_str());
    const int n = plugin_->numParameters();
    descs_.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      qmaudio::DspParameterDesc& d = descs_[static_cast<std::size_t>(i)];
      d.type = qmaudio::DspParameterType::Float;
      std::snprintf(d.name, sizeof d.name, "%s", plugin_->parameterName(i).c_str());
      std::snprintf(d.label, sizeof d.label, "%s", plugin_->parameterLabel(i).c_str());
      d.floatDesc = {0.0f, 1.0f, plugin_->getParameter(i)};
    }
  }

  int type() const override { return qmaudio::kDspTypeUnknown; }
  const char* name() const override { return name_; }
  unsigned version() const override { return static_cast<unsigned>(plugin_->vendorVersion()); }

  void prepare(int sampleRate, int maxFrames, int /*channels*/) override {
    // The block size only forces a new prepare when it grows: a plug-in set up for 512 frames
    // keeps its setup when asked for 256 at the same rate. A changed rate always goes through.
    if (sampleRate != plugin_->sampleRate() || maxFrames > plugin_->blockSize())
      plugin_->prepare(sampleRate, maxFrames);
  }
  void process(const float* in, float* out, int frames, int channels) noexcept override {
    plugin_->process(in, out, frames, channels);
  }
  void clearState() noexcept override { plugin_->reset(); }

  int numParameters() const override { return static_cast<int>(descs_.size()); }
  bool parameterInfo(int index, qmaudio::DspParameterDesc* desc) const override {
    if (index < 0 || index >= numParameters() || !desc) return false;
    *desc = descs_[static_cast<std::size_t>(index)];
    return true;
  }
  bool setFloat(int index, float value) override {
    // Clamped to the range, as the built-in units do.
    if (std::isnan(value)) return false;
    // The index is left to setParameter, which returns false when it is out of range.
    return plugin_->setParameter(index, std::clamp(value, 0.0f, 1.0f));
  }
  bool setInt(int, int) override { return false; }
  bool setBool(int, bool) override { return false; }
  bool getFloat(int index, float* value) const override {
    if (index < 0 || index >= numParameters() || !value) return false;
    *value = plugin_->getParameter(index);
    return true;
  }
  bool getInt(int, int*) const override { return false; }
  bool getBool(int, bool*) const override { return false; }

 private:
  std::unique_ptr<VstPlugin> plugin_;
  char name_[32] = {};
  std::vector<qmaudio::DspParameterDesc> descs_;
};

}  // namespace

std::unique_ptr<qmaudio::DspProcessor> MakePluginProcessor(std::unique_ptr<VstPlugin> plugin) {
  if (!plugin) return nullptr;
  return std::make_unique<PluginProcessor>(std::move(plugin));
}

void PluginTable::setFolder(std::string folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

qmaudio::Result PluginTable::load(const char* file, unsigned* handle) {
  if (!file || !handle) return qmaudio::Result::ErrInvalidParam;
  *handle = 0;
  std::lock_guard lock(mutex_);
  // The mutex stays held through the path check and the trial load, so folder_ cannot change under
  // them.
  const PluginPathCheck check = ResolvePluginPath(folder_, file);
  if (!check.ok) {
    QM_REPORT_FAILURE(1, EngineResultKind::PATH_INVALID);
    LogMessageUtf8("vst plug-in path refused: %s (%s)", file, check.reason.c_str());
    // This compares against the exact reason text ResolvePluginPath produces; rewording it there
    // would turn a missing file into ErrInvalidParam here.
    return check.reason == "no such file" ? qmaudio::Result::ErrFileNotFound
                                          : qmaudio::Result::ErrInvalidParam;
  }
  std::string why;
  // The trial instance is a temporary, destroyed as soon as the test is done. Loading one file
  // twice yields two handles with the same path.
  if (!VstPlugin::Load(check.path, &why)) {
    QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
    LogMessageUtf8("vst plug-in not loaded: %s", why.c_str());
    return qmaudio::Result::ErrFileBad;
  }
  *handle = next_++;
  paths_[*handle] = check.path;
  return qmaudio::Result::Ok;
}

qmaudio::Result PluginTable::create(unsigned handle,
                                    std::unique_ptr<qmaudio::DspProcessor>* processor) {
  if (!processor) return qmaudio::Result::ErrInvalidParam;
  // Cleared before any lookup, so every later failure leaves the caller with a null processor.
  processor->reset();
  std::string path;
  {
    // The lock covers the lookup alone. The path is copied because a concurrent unload may erase
    // the entry while the plug-in loads.
    std::lock_guard lock(mutex_);
    auto it = paths_.find(handle);
    if (it == paths_.end()) return qmaudio::Result::ErrInvalidHandle;
    path = it->second;
  }
  std::string why;
  auto plugin = VstPlugin::Load(path, &why);
  if (!plugin) {
    QM_REPORT_FAILURE(1, EngineResultKind::FAIL);
    LogMessageUtf8("vst plug-in not loaded: %s", why.c_str());
    return qmaudio::Result::ErrFileBad;
  }
  *processor = MakePluginProcessor(std::move(plugin));
  return qmaudio::Result::Ok;
}

qmaudio::Result PluginTable::unload(unsigned handle) {
  std::lock_guard lock(mutex_);
  // erase returns the number of entries removed, so a second unload of one handle answers
  // ErrInvalidHandle.
  return paths_.erase(handle) ? qmaudio::Result::Ok : qmaudio::Result::ErrInvalidHandle;
}

}  // namespace qm::vst
