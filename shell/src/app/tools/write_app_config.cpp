// qm_write_app_config <out.json>: the application configuration the page
// carries a copy of.
#include <fstream>
#include <iostream>

#include "shell/app/AppContext.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: qm_write_app_config <out.json>\n";
    return 2;
  }
  using namespace qm::shell::app;
  const AssetStore none{};
  const AppContext context = BuildAppContext(none, none, "$RESOURCE/resources/library");
  std::ofstream(argv[1]) << ConfigJson(context).dump(2) << "\n";
  return 0;
}
