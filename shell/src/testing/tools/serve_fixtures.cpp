// Serves a folder over HTTP on 127.0.0.1 with the fake web service (Range,
// If-Range, ETag and 304 as download servers answer) until interrupted:
// qm_serve_fixtures <folder> [port, default 18080]
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/base/Files.h"
#include "shell/testing/FakeWeb.h"

using namespace qm::shell::testing;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <folder> [port]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  FakeWebService::Options options;
  options.port = argc > 2 ? std::atoi(argv[2]) : 18080;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the server's threads start
  FakeWebService web(options);
  // The handler holds `root` by reference, which works because `root` is declared before `web` and
  // so is destroyed after it.
  web.Fallback([&root](const FakeRequest& request) {
    // Any ".." is refused with 400, even inside a name such as /a..b, and the leading slash is
    // required because the path is appended to `root` as it stands.
    if (request.path.find("..") != std::string::npos || request.path.empty() || request.path[0] != '/') {
      return MakeReply(400, "bad path");
    }
    std::string path = root + request.path;
    struct stat st {};
    auto bytes = qm::shell::base::ReadFileBytes(path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !bytes) return MakeReply(404, "not found");
    std::string etag = "\"";
    // The tag joins size and modification second: 1200 bytes changed at second 1700000000 give
    // "1200-1700000000", quotes included.
    etag.append(std::to_string(st.st_size)).append("-").append(std::to_string(st.st_mtime)).append("\"");
    FakeFile file{bytes.value(), etag,
                  std::nullopt};
    return ServeFile(file, request);
  });
  std::printf("serving %s on %s\n", root.c_str(), web.BaseUrl().c_str());
  // Stdout into a pipe is block buffered, so without the flush a reader waiting for this line
  // would get nothing while the server runs.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
