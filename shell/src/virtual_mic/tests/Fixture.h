// A private runtime folder (descriptor, tool, helper) and program-data
// folder for one ShellVirtualMic.
#pragma once

#include <sys/stat.h>

#include <string>
#include <utility>

#include "shell/virtual_mic/Internal.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::virtual_mic::test {

// Lays out on disk the folders a ShellVirtualMic reads, so tests can run it against fake files and
// scripts. The constructor makes the runtime folders but not the data folder, descriptor, tool or
// helper; a test adds those it needs through the Write methods and can check what happens without
// the rest. Options points the component at the same paths.
class Folders {
 public:
  explicit Folders(std::string runtime_name = "runtime") : runtime_name_(std::move(runtime_name)) {
    // mkdir makes one level at a time, so parents come first.
    mkdir(Runtime().c_str(), 0700);
    mkdir((Runtime() + "/Driver").c_str(), 0700);
    mkdir((Runtime() + "/Driver/X64").c_str(), 0700);
  }
  std::string Runtime() const { return dir_.path() + "/" + runtime_name_; }
  std::string Data() const { return dir_.path() + "/data"; }
  std::string Inf() const { return Runtime() + "/Driver/X64/QuillmereVirtualMic.inf"; }
  std::string Tool() const { return Runtime() + "/devconX64"; }
  std::string Marker() const { return Data() + "/virtual-mic-pending.json"; }
  const std::string& Scratch() const { return dir_.path(); }

  void WriteInf(const std::string& bytes) const { testkit::WriteFile(Inf(), bytes); }
  // An executable shell script at `path`.
  static void WriteScript(const std::string& path, const std::string& body) {
    testkit::WriteFile(path, "#!/bin/sh\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit.
    chmod(path.c_str(), 0700);
  }
  // A tool whose `driverver` prints `text`.
  void WriteTool(const std::string& text) const {
    // Any other arguments print nothing. `text` sits inside single quotes, so it must not contain
    // one; no newline is added.
    WriteScript(Tool(),
                "[ \"$1\" = driverver ] && [ \"$2\" = 'Root\\QuillmereVirtualMic' ] && printf '%s' '" + text + "'");
  }
  void WriteHelper(const std::string& body) const { WriteScript(Runtime() + "/vmic-repair", body); }

  VirtualMicOptions Options() const {
    // The endpoint check, clocks and limits keep their real defaults until a test replaces them.
    VirtualMicOptions options;
    options.runtime_dir = Runtime();
    options.program_data_dir = Data();
    return options;
  }

 private:
  testkit::ScratchDir dir_{"qm-vmic-shell"};
  std::string runtime_name_;
};

}  // namespace qm::shell::virtual_mic::test
