// A fake web service for the shell's tests: an HTTP (or HTTPS, with a
// certificate made for the run) server on 127.0.0.1 at a free port whose
// routes the test scripts, and which logs every request it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qm::shell::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as received: path and query (absolute when sent to a proxy)
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names lower case (a repeated one: the last)
  std::string body;
  // The header's value, "" when absent.
  std::string Header(const std::string& name) const;
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent gzip-compressed with "Content-Encoding: gzip" (and the compressed
  // length declared).
  bool gzip = false;
  // Declares this length; a shorter body then ends the connection early.
  std::optional<std::uint64_t> declared_length;
  // Sends this many body bytes, then holds the connection silent until the
  // test releases it (ReleaseStalls) or the service stops.
  std::optional<std::size_t> stall_after;
  // A large body made piece by piece instead of `body`: `size` bytes, each
  // piece written by fill(offset, out, n).
  std::uint64_t generated_size = 0;
  std::function<void(std::uint64_t offset, char* out, std::size_t n)> fill;
};

// A plain reply.
FakeReply MakeReply(int status, std::string body = {}, std::vector<std::pair<std::string, std::string>> headers = {});

using FakeRoute = std::function<FakeReply(const FakeRequest&)>;

// A file with validators, as a download server serves it: Range ("bytes=N-")
// gives 206 with "Content-Range: bytes N-L/S", or 416 past the end; If-Range
// that does not match the ETag or Last-Modified gives the whole file; a
// matching If-None-Match gives 304.
struct FakeFile {
  std::string body;
  std::optional<std::string> etag;           // with its quotes, or W/"..."
  std::optional<std::string> last_modified;  // as sent
};
FakeReply ServeFile(const FakeFile& file, const FakeRequest& request);

// A self-signed certificate for "localhost", 127.0.0.1 and the extra names.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate MakeTestCertificate(const std::vector<std::string>& dns_names = {});

class FakeWebService {
 public:
  struct Options {
    bool tls = false;
    std::vector<std::string> tls_names;  // extra DNS names of the certificate
    int port = 0;                        // 0: any free port
  };
  FakeWebService();
  explicit FakeWebService(Options options);
  // Releases stalls and stops.
  ~FakeWebService();
  FakeWebService(const FakeWebService&) = delete;
  FakeWebService& operator=(const FakeWebService&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" (https for TLS).
  std::string BaseUrl() const;
  std::string Url(const std::string& path) const { return BaseUrl() + path; }
  // The certificate in PEM, for a client's CA file (TLS only).
  const std::string& CertificatePem() const { return cert_.cert_pem; }

  // Answers requests for `path` (the query ignored); later routes of the
  // same path replace earlier ones. Unknown paths answer 404.
  void Route(const std::string& path, FakeRoute route);
  // The fixed reply to every request of `path`.
  void Reply(const std::string& path, FakeReply reply);
  // ServeFile for `path`.
  void File(const std::string& path, FakeFile file);
  // Answers every path no route names (proxied requests too).
  void Fallback(FakeRoute route);

  std::vector<FakeRequest> Requests() const;
  std::vector<FakeRequest> Requests(const std::string& path) const;
  void ClearRequests();
  // Ends every held connection.
  void ReleaseStalls();
  // Waits until `count` connections are held silent (false on timeout).
  bool WaitForStalls(int count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  TestCertificate cert_;
  int port_ = 0;
};

}  // namespace qm::shell::testing
