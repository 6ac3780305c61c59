// Serves the embedded page on 127.0.0.1 through ServeAppRequest, as the
// window's origin answers it, for the page's browser tests. Prints the base
// URL on its first line, then serves until interrupted:
//   qm_serve_app [port, default any free port]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/app/AppContext.h"
#include "shell/app/Assets.h"
#include "shell/app/Serve.h"
#include "shell/testing/FakeWeb.h"

using namespace qm::shell;

int main(int argc, char** argv) {
  testing::FakeWebService::Options options;
  options.port = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
  const app::AppContext context = app::BuildAppContext(app::EmbeddedAssets(), app::EmbeddedIcons(), "");
  testing::FakeWebService web(options);
  web.Fallback([&context](const testing::FakeRequest& request) {
    const app::AppResponse response = app::ServeAppRequest(context, request.path);
    std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", response.content_type},
                                                             {"Cache-Control", "no-store"}};
    if (response.policy) headers.emplace_back("Content-Security-Policy", *response.policy);
    return testing::MakeReply(response.status, response.body, std::move(headers));
  });
  std::printf("%s\n", web.BaseUrl().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
