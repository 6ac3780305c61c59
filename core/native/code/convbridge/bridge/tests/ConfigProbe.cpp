// Loads a bridge library (argument 1) from a program that lies in a folder
// of the test's choosing, so that ai_config.json beside it is the test's,
// and prints "bridge" when CreateConvBridge answered an object, "null"
// when it answered null, "no library" when the library did not load.
#include <dlfcn.h>

#include <cstdio>

#include "interfaces/ConvBridge.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  auto create = library ? reinterpret_cast<CreateConvBridgeFn>(dlsym(library, kCreateConvBridgeName)) : nullptr;
  if (!create) {
    std::printf("no library\n");
    return 1;
  }
  IConvBridge64* bridge = create();
  std::printf("%s\n", bridge ? "bridge" : "null");
  std::fflush(stdout);
  if (bridge) bridge->Release();
  return 0;
}
