/*
 * Wraps one dlopen handle together with its path and last error text. Load drops any earlier
 * handle, turns the name into a path through Resolve and opens it. Symbol then looks up addresses
 * until Unload, a new Load or destruction closes the handle, after which those addresses must not
 * be relied on.
 */
#include "DynamicLibrary.h"

#include "Paths.h"

#include <dlfcn.h>
#include <utility>

namespace qm::platform {

std::string DynamicLibrary::Resolve(std::string_view name, std::string_view exe_dir) {
  std::string n(name);
  for (char& c : n) {
    if (c == '\\') c = '/';
  }
  if (n.empty()) return n;
  if (n.front() == '/') return n;
  if (n.find('/') != std::string::npos) return JoinPath(exe_dir, n);
  constexpr std::string_view kDll = ".dll";
  // The strict comparison leaves a bare ".dll" alone. The ending matches in either case, so
  // "Foo.DLL" becomes "libFoo.so".
  if (n.size() > kDll.size()) {
    std::string tail = n.substr(n.size() - kDll.size());
    for (char& c : tail) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    if (tail == kDll) n = "lib" + n.substr(0, n.size() - kDll.size()) + ".so";
  }
  return JoinPath(exe_dir, n);
}

DynamicLibrary::~DynamicLibrary() { Unload(); }

DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      error_(std::move(other.error_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    Unload();
    // Emptying other keeps its destructor from closing the handle now owned here.
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    error_ = std::move(other.error_);
  }
  return *this;
}

bool DynamicLibrary::Load(std::string_view name) {
  Unload();
  error_.clear();
  path_ = Resolve(name, ExecutableDir());
  if (path_.empty()) {
    error_ = "empty library name";
    return false;
  }
  // Discards any older message, so the text read after a failure belongs to this call.
  dlerror();
  handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
    return false;
  }
  return true;
}

void DynamicLibrary::Unload() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
}

void* DynamicLibrary::Symbol(const char* name) {
  if (!handle_) {
    error_ = "library not loaded";
    return nullptr;
  }
  dlerror();
  void* p = ::dlsym(handle_, name);
  if (!p) {
    const char* e = dlerror();
    error_ = e ? e : std::string("symbol not found: ") + name;
  }
  return p;
}

}  // namespace qm::platform
