#include "RuntimeLibrary.h"

#include "platform/DynamicLibrary.h"

#include <memory>
#include <mutex>
#include <vector>

namespace {

// Libraries whose factory was found; never unloaded. One entry per file.
std::mutex g_kept_mutex;
std::vector<std::unique_ptr<qm::platform::DynamicLibrary>>& Kept() {
  static auto* kept = new std::vector<std::unique_ptr<qm::platform::DynamicLibrary>>();
  return *kept;
}

}  // namespace

void* LoadLibrarySymbol(std::string_view name, const char* symbol, std::string* error) {
  auto library = std::make_unique<qm::platform::DynamicLibrary>();
  if (!library->Load(name)) {
    if (error) *error = library->Error();
    return nullptr;
  }
  void* address = library->Symbol(symbol);
  if (!address) {
    if (error) *error = library->Error();
    return nullptr;  // unloaded with the object
  }
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (const auto& kept : Kept()) {
    if (kept->Path() == library->Path()) return address;  // the same file, still loaded
  }
  Kept().push_back(std::move(library));
  return address;
}
