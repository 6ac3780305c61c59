// The library's one export.
#include <new>

#include "VirtualMicClient.h"

extern "C" __attribute__((visibility("default"))) IAudioDrive* BuildImp() {
  try {
    // A failed allocation returns null through nothrow, and a constructor that throws ends in the
    // catch.
    return new (std::nothrow) qm::micclient::VirtualMic_Client;
  } catch (...) {
    return nullptr;
  }
}
