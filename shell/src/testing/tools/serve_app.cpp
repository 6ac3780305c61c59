// Serves the embedded page on 127.0.0.1 through ServeAppRequest, as the
// window's origin answers it, for the page's browser tests. Prints the base
// URL on its first line, then serves until interrupted:
//   qm_serve_app [port, default any free port]
#include <httplib.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "shell/app/AppContext.h"
#include "shell/app/Assets.h"
#include "shell/app/Serve.h"

using namespace qm::shell;

int main(int argc, char** argv) {
  const int wanted = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
  const app::AppContext context = app::BuildAppContext(app::EmbeddedAssets(), app::EmbeddedIcons(), "");
  httplib::Server server;
  server.Get(".*", [&context](const httplib::Request& request, httplib::Response& res) {
    const app::AppResponse response = app::ServeAppRequest(context, request.path);
    res.status = response.status;
    res.set_header("Cache-Control", "no-store");
    if (response.policy) res.set_header("Content-Security-Policy", *response.policy);
    res.set_content(response.body, response.content_type);
  });
  const int port = wanted > 0 ? (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1)
                              : server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", wanted);
    return 1;
  }
  std::thread serving([&server] { server.listen_after_bind(); });
  std::printf("http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  serving.join();
  return 0;
}
