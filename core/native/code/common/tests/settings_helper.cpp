// Writes settings in a loop for the settings tests:
//   speaker N   SetSpeaker(0..N-1), printing "started" after the first write;
//               N < 0 loops until killed
//   micphone N  the same with SetMicphone
//   crash LIMIT one SetSpeaker with files limited to LIMIT bytes: the kernel
//               kills the writer (SIGXFSZ) in the middle of its write
#include "GlobalSettings.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string which = argv[1];
  if (which == "crash") {
    const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
    const rlimit rl{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) return 6;
  }
  const long n = std::atol(argv[2]);
  eu_ptr<ResourceTools> tools = eu_make<ResourceTools>();
  if (!tools.valid() || tools->Init() != 0) return 3;
  GlobalSettings settings(tools);
  if (settings.Load() != 0) return 4;
  if (which == "crash") return settings.SetSpeaker(1) ? 0 : 5;
  for (long i = 0; n < 0 || i < n; ++i) {
    const bool ok = which == "speaker" ? settings.SetSpeaker(static_cast<std::uint64_t>(i))
                                       : settings.SetMicphone(static_cast<std::uint64_t>(i));
    if (!ok) return 5;
    if (i == 0) {
      std::printf("started\n");
      std::fflush(stdout);
    }
  }
  return 0;
}
