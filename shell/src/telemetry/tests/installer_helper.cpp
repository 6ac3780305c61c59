// Stands in for the shell's executable in its installer modes: the entry's
// installer mode over the real telemetry store, the collector given by the
// test through QM_TEST_COLLECTOR_* variables.
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/lifecycle/Lifecycle.h"
#include "shell/services/Services.h"
#include "shell/telemetry/Telemetry.h"

namespace {

std::string Var(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qm::shell;
  telemetry::TelemetryConfig config = telemetry::DefaultTelemetryConfig();
  config.endpoint = Var("QM_TEST_COLLECTOR_URL");
  config.first_party_domain = Var("QM_TEST_COLLECTOR_DOMAIN");
  const std::string ca = Var("QM_TEST_COLLECTOR_CA");
  const std::string connect_to = Var("QM_TEST_COLLECTOR_CONNECT_TO");
  config.adjust_client = [ca, connect_to](http::ClientSettings& settings) {
    settings.use_proxy = false;
    if (!ca.empty()) settings.ca_file = ca;
    if (!connect_to.empty()) settings.connect_to = {connect_to};
  };
  telemetry::ShellTelemetry store(telemetry::GlobalState(), config);
  const services::Services d = services::DefaultServices();
  const services::Services services{d.app,       d.usage,       store,     d.ai_catalog,
                                    d.downloads, d.virtual_mic, d.account, d.device_threads};
  const lifecycle::Args args(argv, argv + argc);
  return lifecycle::RunInstallerMode(args, services, {}).value_or(99);
}
