// The dispatcher calls a logging fixture plug-in (fixture kind 0) recorded:
// opened on the same file the host loads, read through its own exports.
#pragma once

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct FixtureLog {
  explicit FixtureLog(const std::string& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) return;
    read = reinterpret_cast<int (*)(std::int32_t*, std::intptr_t*, int)>(dlsym(handle, "qm_fixture_log"));
    clear = reinterpret_cast<void (*)()>(dlsym(handle, "qm_fixture_clear"));
    hostRate = reinterpret_cast<std::intptr_t (*)()>(dlsym(handle, "qm_fixture_host_rate"));
  }
  ~FixtureLog() {
    if (handle) dlclose(handle);
  }
  // (opcode, value) pairs since the last call.
  std::vector<std::pair<int, long>> take() {
    std::int32_t ops[256];
    std::intptr_t values[256];
    const int n = std::min(read(ops, values, 256), 256);
    std::vector<std::pair<int, long>> out;
    for (int i = 0; i < n; ++i) out.emplace_back(ops[i], static_cast<long>(values[i]));
    clear();
    return out;
  }
  void* handle;
  int (*read)(std::int32_t*, std::intptr_t*, int) = nullptr;
  void (*clear)() = nullptr;
  std::intptr_t (*hostRate)() = nullptr;
};
