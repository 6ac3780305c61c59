// Run-time loading of our shared libraries (dlopen/dlsym).
//
// Names resolve against the executable's folder: a bare "Name.dll" becomes
// "<exe dir>/libName.so", another bare name is taken as a file in that
// folder, a relative path (one with '/' or '\') is read relative to that
// folder and an absolute path is used as it is. Plug-in files keep their
// names ("vst/RoVee.dll" is a shared object of that name).
//
// Control code: loading and unloading take the loader's lock and touch
// files; never call them on an audio thread. Symbol pointers, once looked up,
// may be called from anywhere the library allows.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  ~DynamicLibrary();
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;

  // Loads `name` (resolved as above). False on failure; Error() then holds
  // the loader's text. A library already loaded by this object is unloaded
  // first.
  bool Load(std::string_view name);
  void Unload();
  bool IsLoaded() const noexcept { return handle_ != nullptr; }

  // Address of an exported symbol, or nullptr (Error() says why).
  void* Symbol(const char* name);
  template <typename F>
  F Function(const char* name) {
    return reinterpret_cast<F>(Symbol(name));
  }

  const std::string& Path() const noexcept { return path_; }
  const std::string& Error() const noexcept { return error_; }

  // The file that Load(name) opens, given the executable's folder.
  static std::string Resolve(std::string_view name, std::string_view exe_dir);

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::string error_;
};

}  // namespace qm::platform
