// Writes COUNT log lines "writer TAG n <padding>" alternating between the
// UTF-16 and the UTF-8 entry points, for the concurrent-writer test.
#include "Log.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int count = std::atoi(argv[1]);
  const std::string tag = argv[2];
  const std::string padding(200, 'x');
  for (int i = 0; i < count; ++i) {
    if (i % 2 == 0) {
      LogMessage(u"writer %S %d %S", tag.c_str(), i, padding.c_str());
    } else {
      LogMessageUtf8("writer %s %d %s", tag.c_str(), i, padding.c_str());
    }
  }
  return 0;
}
