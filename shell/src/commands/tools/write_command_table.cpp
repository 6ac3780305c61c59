// Writes the command table as JSON to the file named by the one argument.
#include <cstdio>
#include <fstream>

#include "shell/commands/Table.h"

int main(int argc, char** argv) {
  using namespace qm::shell;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output.json>\n", argv[0]);
    return 2;
  }
  services::NullEventReader reader;
  commands::EventStream events(reader);
  const auto table = commands::ShellTable(commands::Neighbours{services::DefaultServices(), events});
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << commands::TableJson(table).dump(2) << '\n';
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
