// Run-time libraries the engine's voices load by name (the AI bridge, the
// VST proxy): the library is found by DynamicLibrary's rules (beside the
// executable), and once its factory export was found it stays loaded for the
// rest of the process, so objects it made never outlive its code.
//
// Control code: loads files and takes the loader's lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

// The address of `symbol` in the library `name`, or null: `error` (when
// given) then says why, and a library without the symbol is unloaded.
void* LoadLibrarySymbol(std::string_view name, const char* symbol, std::string* error = nullptr);

// Calls a library's factory and owns what it made: `release` hands the
// object back to its library when the last owner lets go. A factory that
// throws or makes nothing gives nothing.
template <class T, class Factory, class Release>
std::shared_ptr<T> OwnFactoryObject(Factory factory, Release release) {
  T* raw = nullptr;
  try {
    raw = factory();
  } catch (...) {
    raw = nullptr;
  }
  if (!raw) return {};
  try {
    return std::shared_ptr<T>(raw, release);
  } catch (...) {
    return {};  // the deleter has released it
  }
}
