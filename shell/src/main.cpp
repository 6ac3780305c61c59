// quillmere_desk: the desktop shell's entry.
#include <string>
#include <vector>

#include "shell/run/Run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  qm::shell::run::RunShell(std::move(args));
}
