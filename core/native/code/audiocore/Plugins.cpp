// System's plug-in calls over the plug-in table, and the table itself.
#include <memory>

#include "audiocore/AudioCore.h"
#include "audiocore/CoreObjects.h"
#include "audiocore/PluginTable.h"
#include "common/Log.h"

namespace qmaudio {

namespace detail {

// Turns plug-in files into numbered handles and handles into processing units. System's calls
// check their arguments and pass them to the system's PluginTable, which asks the current
// PluginFormat to open files and make instances. A loaded entry keeps its own format and path, so
// later changes of format or folder affect only later loads. One mutex guards the table.
void PluginTable::setFormat(std::shared_ptr<PluginFormat> format) {
  std::lock_guard lock(mutex_);
  format_ = std::move(format);
}

void PluginTable::setFolder(std::string folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

// Writes the handle only on success. Numbers are not reused after unload: load gives 1, unload 1,
// the next load gives 2, and the old 1 is refused.
Result PluginTable::load(const char* file, unsigned* handle) {
  std::lock_guard lock(mutex_);
  if (!format_) {
    QM_REPORT_FAILURE(1, EngineResultKind::NOT_INIT);
    LogMessageUtf8("plug-in not loaded: no plug-in format is set up on this system: %s", file);
    return Result::ErrPluginFormat;
  }
  Entry entry;
  entry.format = format_;
  if (Result r = format_->open(folder_, file, &entry.path, &entry.checked); r != Result::Ok) return r;
  // Ensures that a new entry starts with an instance for the first create.
  if (!entry.checked) return Result::ErrInternal;
  *handle = next_++;
  entries_.emplace(*handle, std::move(entry));
  return Result::Ok;
}

Result PluginTable::create(unsigned handle, std::unique_ptr<Processor>* instance) {
  std::shared_ptr<PluginFormat> format;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return Result::ErrInvalidHandle;
    Entry& e = it->second;
    // Moving the instance out leaves this pointer null, which sends the next call to instantiate.
    if (e.checked) {
      *instance = std::move(e.checked);
      return Result::Ok;
    }
    // Copied because the entry may be unloaded once the lock is released; the shared pointer keeps
    // the format alive meanwhile.
    format = e.format;
    path = e.path;
  }
  // A further instance is made outside the lock, as loading a file takes time.
  return format->instantiate(path, instance);
}

Result PluginTable::unload(unsigned handle) {
  // Declared before the lock, so it is destroyed after the lock is released and the plug-in's
  // destructor does not run under it.
  std::unique_ptr<Processor> unused;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(handle);
  if (it == entries_.end()) return Result::ErrInvalidHandle;
  unused = std::move(it->second.checked);
  entries_.erase(it);
  return Result::Ok;
}

}  // namespace detail

using detail::SystemImpl;

Result setPluginFormat(System* system, std::shared_ptr<PluginFormat> format) {
  if (!system || !format) return Result::ErrInvalidParam;
  SystemImpl::of(system)->plugins.setFormat(std::move(format));
  return Result::Ok;
}

Result System::setPluginPath(const char* folder) {
  if (!folder || !*folder) return Result::ErrInvalidParam;
  SystemImpl::of(this)->plugins.setFolder(folder);
  return Result::Ok;
}

Result System::loadPlugin(const char* file, unsigned* handle, unsigned /*priority*/) {
  // 0 is never a valid handle, so a failed load leaves a value that later calls refuse.
  if (handle) *handle = 0;
  if (!file || !handle) return Result::ErrInvalidParam;
  return SystemImpl::of(this)->plugins.load(file, handle);
}

Result System::createDSPByPlugin(unsigned handle, DSP** dsp) {
  if (!dsp) return Result::ErrInvalidParam;
  *dsp = nullptr;
  std::unique_ptr<Processor> instance;
  // The instance has left the table from here on, so even if making the unit fails, the next call
  // for this handle makes a new one.
  if (Result r = SystemImpl::of(this)->plugins.create(handle, &instance); r != Result::Ok) return r;
  return createDSPFromProcessor(this, std::move(instance), dsp);
}

Result System::unloadPlugin(unsigned handle) { return SystemImpl::of(this)->plugins.unload(handle); }

}  // namespace qmaudio
