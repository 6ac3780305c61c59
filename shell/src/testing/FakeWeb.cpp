/*
 * Runs an httplib server on a background thread and answers requests from routes the test
 * installs, over plain HTTP or TLS with a freshly made certificate. One catch-all handler copies
 * each request into a FakeRequest, logs it, finds and calls the route, and turns the FakeReply
 * into httplib's response. Routes, log and stall state are shared by the test and the connection
 * threads under one mutex. A stalled reply parks its connection thread until ReleaseStalls or the
 * destructor wakes it, so a test should call WaitForStalls first, or the release may come before
 * the stall.
 */
#include "shell/testing/FakeWeb.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <atomic>
#include <stdexcept>

namespace qm::shell::testing {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Gzip(const std::string& data) {
  z_stream z{};
  // 15 is zlib's largest window (2^15 bytes); adding 16 selects a gzip header and trailer instead
  // of the zlib ones.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Room for the worst case lets one Z_FINISH call complete the stream without a loop; the string
  // is cut to total_out afterwards.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Runs a PEM writer against a memory BIO. The text is copied out before BIO_free because `data`
// points into the BIO's own buffer.
std::string Pem(int (*write)(BIO*, void*), void* object) {
  BIO* bio = BIO_new(BIO_s_mem());
  write(bio, object);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace

// Lowers the requested name because the handler stores names in lower case, so "If-Range" and
// "if-range" find the same entry.
std::string FakeRequest::Header(const std::string& name) const {
  std::string key;
  for (char c : name) key += Lower(c);
  auto it = headers.find(key);
  return it == headers.end() ? std::string() : it->second;
}

FakeReply MakeReply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

// Tries 304 first, then a range, then the whole file. The validators are added before any return,
// so 200, 206, 304 and 416 all carry them.
FakeReply ServeFile(const FakeFile& file, const FakeRequest& request) {
  FakeReply reply;
  if (file.etag) reply.headers.emplace_back("ETag", *file.etag);
  if (file.last_modified) reply.headers.emplace_back("Last-Modified", *file.last_modified);
  std::string none_match = request.Header("if-none-match");
  if (!none_match.empty() && file.etag && none_match == *file.etag) {
    reply.status = 304;
    return reply;
  }
  std::string range = request.Header("range");
  std::string if_range = request.Header("if-range");
  // Without If-Range the range stands. An ETag must be equal and strong: a W/ tag can give 304
  // above but never validates a range. Last-Modified is compared as text, not as a date.
  bool validator_ok = if_range.empty() || (file.etag && if_range == *file.etag && file.etag->rfind("W/", 0) != 0) ||
                      (file.last_modified && if_range == *file.last_modified);
  // Only the open-ended form counts: "bytes=0-4" does not end in a dash, so it gets the whole file
  // with 200.
  if (range.rfind("bytes=", 0) == 0 && range.back() == '-' && validator_ok) {
    // Strips "bytes=" and the closing dash: "bytes=100-" has 10 characters, so substr(6, 3) gives
    // "100".
    std::uint64_t offset = std::stoull(range.substr(6, range.size() - 7));
    if (offset >= file.body.size()) {
      reply.status = 416;
      reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file.body.size()));
      return reply;
    }
    reply.status = 206;
    // The last position is inclusive: offset 4 of 10 bytes gives "bytes 4-9/10" and a six-byte
    // body.
    reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                    std::to_string(file.body.size() - 1) + "/" +
                                                    std::to_string(file.body.size()));
    reply.body = file.body.substr(offset);
    return reply;
  }
  reply.body = file.body;
  return reply;
}

TestCertificate MakeTestCertificate(const std::vector<std::string>& dns_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) throw std::runtime_error("certificate: key generation failed");
  // The version field counts from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until 24 hours ahead, so a client clock up to an hour behind still
  // accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject and the key signs its own certificate, so a client can verify it by
  // loading it as a CA.
  X509_set_issuer_name(cert, name);
  std::string san = "DNS:localhost,IP:127.0.0.1";
  for (const auto& n : dns_names) san += ",DNS:" + n;
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, san},
                            std::pair<int, std::string>{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    // X509_add_ext stores a copy, so `ext` remains ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, key, EVP_sha256());
  TestCertificate out;
  out.cert_pem = Pem([](BIO* b, void* o) { return PEM_write_bio_X509(b, static_cast<X509*>(o)); }, cert);
  out.key_pem = Pem(
      [](BIO* b, void* o) {
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(o), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

struct FakeWebService::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, FakeRoute> routes;
  FakeRoute fallback;
  std::vector<FakeRequest> log;
  // Connections inside Hold right now, not a running total: it drops again as they leave.
  int stalled = 0;
  // A held connection leaves once this differs from the value it saw on entry, so a release frees
  // those already waiting but not ones that stall later.
  std::uint64_t release_generation = 0;
  bool stopping = false;

  // Returns a copy so that the route runs without the mutex and may itself call Requests or Route.
  // An unset fallback comes back empty, which Answer turns into 404.
  FakeRoute Find(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = routes.find(path);
    if (it != routes.end()) return it->second;
    return fallback;
  }

  // Holds the calling connection until released; false when stopping.
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex);
    std::uint64_t generation = release_generation;
    ++stalled;
    // Wakes WaitForStalls, which waits on the same condition variable.
    changed.notify_all();
    changed.wait(lock, [&] { return stopping || release_generation != generation; });
    --stalled;
  }

  void Answer(const FakeRequest& request, httplib::Response& res) {
    FakeRoute route = Find(request.path);
    FakeReply reply;
    if (route) {
      reply = route(request);
    } else {
      reply.status = 404;
      reply.body = "not found";
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // A generated body takes precedence: `body`, `gzip`, `declared_length` and `stall_after` are
    // then ignored.
    if (reply.fill) {
      // The provider runs after Answer has returned, so it needs its own copy of the function.
      auto fill = reply.fill;
      res.set_content_provider(static_cast<std::size_t>(reply.generated_size), "application/octet-stream",
                               [fill](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 thread_local std::string piece;
                                 // httplib calls again with the next offset until the full size is
                                 // sent: 600 KiB goes out as 256, 256 and 88.
                                 std::size_t n = std::min<std::size_t>(length, 256 * 1024);
                                 piece.resize(n);
                                 fill(offset, piece.data(), n);
                                 return sink.write(piece.data(), n);
                               });
      return;
    }
    std::string body = reply.gzip ? Gzip(reply.body) : reply.body;
    if (reply.gzip) res.set_header("Content-Encoding", "gzip");
    // Compared with the size after compression, since that is what goes over the wire.
    bool scripted_end = reply.stall_after || (reply.declared_length && *reply.declared_length != body.size());
    if (!scripted_end) {
      if (!body.empty() || reply.status != 304) res.set_content(body, "application/octet-stream");
      return;
    }
    auto shared = std::make_shared<std::string>(std::move(body));
    std::size_t declared = reply.declared_length ? static_cast<std::size_t>(*reply.declared_length) : shared->size();
    std::optional<std::size_t> stall = reply.stall_after;
    res.set_content_provider(declared, "application/octet-stream",
                             [this, shared, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // With a 10-byte body and stall_after 4, 10 bytes are declared, 4
                               // are sent, and the connection ends 6 short after the hold. A stall
                               // point beyond the body is clamped to its end.
                               std::size_t end = stall ? std::min(*stall, shared->size()) : shared->size();
                               if (offset < end && !sink.write(shared->data() + offset, end - offset)) return false;
                               if (stall) Hold();
                               return false;  // ends the connection before the declared length
                             });
  }
};

FakeWebService::FakeWebService() : FakeWebService(Options{}) {}

FakeWebService::FakeWebService(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.tls) {
    cert_ = MakeTestCertificate(options.tls_names);
    BIO* cb = BIO_new_mem_buf(cert_.cert_pem.data(), static_cast<int>(cert_.cert_pem.size()));
    BIO* kb = BIO_new_mem_buf(cert_.key_pem.data(), static_cast<int>(cert_.key_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    impl_->server = std::make_unique<httplib::SSLServer>(cert, key);
    // The server's SSL context keeps its own references, so ours can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *impl_->server;
  server.set_keep_alive_timeout(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    FakeRequest request;
    request.method = req.method;
    request.target = req.target;
    request.path = req.path;
    request.body = req.body;
    for (const auto& [name, value] : req.headers) {
      std::string key;
      for (char c : name) key += Lower(c);
      request.headers[key] = value;
    }
    {
      // Logging before the route runs means a stalled request is already visible in Requests. The
      // lock must end before Answer, which takes the same mutex.
      std::lock_guard<std::mutex> lock(impl_->mutex);
      impl_->log.push_back(request);
    }
    // Ranges are the routes' business: the server's own range handling
    // would cut scripted bodies.
    const_cast<httplib::Request&>(req).ranges.clear();
    impl_->Answer(request, res);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Delete(".*", handler);
  server.Patch(".*", handler);
  server.Options(".*", handler);
  const std::string host = "127.0.0.1";
  // Both ways of binding report failure as -1 here.
  port_ = options.port ? (server.bind_to_port(host, options.port) ? options.port : -1) : server.bind_to_any_port(host);
  if (port_ <= 0) throw std::runtime_error("fake web service: cannot bind 127.0.0.1");
  // The socket is already bound, so the port is known before the thread starts. The loop below
  // keeps the constructor from returning until the server is running.
  impl_->thread = std::thread([&server] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeWebService::~FakeWebService() {
  {
    // Held connections must be told to leave before the join, because the listening thread
    // finishes only after its workers do.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeWebService::BaseUrl() const {
  // The certificate is filled only in TLS mode, so it doubles as the TLS flag.
  return std::string(cert_.cert_pem.empty() ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeWebService::Route(const std::string& path, FakeRoute route) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[path] = std::move(route);
}

void FakeWebService::Reply(const std::string& path, FakeReply reply) {
  Route(path, [reply](const FakeRequest&) { return reply; });
}

void FakeWebService::File(const std::string& path, FakeFile file) {
  Route(path, [file](const FakeRequest& request) { return ServeFile(file, request); });
}

void FakeWebService::Fallback(FakeRoute route) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->fallback = std::move(route);
}

std::vector<FakeRequest> FakeWebService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

std::vector<FakeRequest> FakeWebService::Requests(const std::string& path) const {
  std::vector<FakeRequest> out;
  // The loop walks a private copy of the log, so moving entries out leaves the log intact.
  for (auto& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeWebService::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
}

void FakeWebService::ReleaseStalls() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->release_generation;
  }
  impl_->changed.notify_all();
}

bool FakeWebService::WaitForStalls(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->stalled >= count; });
}

}  // namespace qm::shell::testing
