// The plug-in handles of one system: what System::setPluginPath, loadPlugin,
// createDSPByPlugin and unloadPlugin stand on. The format (PluginFormat.h)
// checks files and makes instances; the table keeps the folder, the handles
// and, per handle, the instance the file was checked with until the first
// unit takes it, so that building a voice loads each file once.
//
// Threads: control code under the table's own lock (formats load files and
// write the engine log; a further instance is made outside it); never on the
// mixer thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audiocore/AudioCore.h"
#include "audiocore/PluginFormat.h"

namespace qmaudio::detail {

class PluginTable {
 public:
  void setFormat(std::shared_ptr<PluginFormat> format);
  void setFolder(std::string folder);
  // Handles count from 1; a refused file takes none.
  Result load(const char* file, unsigned* handle);
  // The checked instance on the first call for a handle, a new one after.
  Result create(unsigned handle, std::unique_ptr<Processor>* instance);
  // Forgets the handle. Units made from it keep working: each instance holds
  // its own reference to the file.
  Result unload(unsigned handle);

 private:
  struct Entry {
    std::shared_ptr<PluginFormat> format;
    std::string path;
    std::unique_ptr<Processor> checked;   // until the first create
  };

  std::mutex mutex_;
  std::shared_ptr<PluginFormat> format_;
  std::string folder_;
  std::map<unsigned, Entry> entries_;
  unsigned next_ = 1;
};

}  // namespace qmaudio::detail
