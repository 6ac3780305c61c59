// The built-in audio-processing library was compiled for executables: it
// reaches stdout and stderr by direct (PC-relative) references, which a
// shared object cannot resolve to the C library's variables. These hidden
// definitions take those references; they are set to the C library's
// streams before anything else in this library runs.
#include <dlfcn.h>

struct _IO_FILE;

extern "C" {
__attribute__((visibility("hidden"))) _IO_FILE* stdout = nullptr;
__attribute__((visibility("hidden"))) _IO_FILE* stderr = nullptr;
}

namespace {

_IO_FILE* LibcStream(const char* name) {
  auto* slot = static_cast<_IO_FILE**>(dlsym(RTLD_DEFAULT, name));
  return slot ? *slot : nullptr;
}

struct BindStreams {
  BindStreams() {
    stdout = LibcStream("stdout");
    stderr = LibcStream("stderr");
  }
};

__attribute__((init_priority(101))) BindStreams bind_streams;

}  // namespace
