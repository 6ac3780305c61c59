/*
 * Exercises the HTTP client from request to response against a fake web service, and checks the
 * text helpers on their own. The tests follow one path: settings go into a Client, a Request is
 * made on it, Fetch sends it, and the reply or the service's list of received requests is
 * compared. The refusal cases show at which step bad input stops: settings when the client is
 * built, URLs and header values only on sending.
 */
#include <gtest/gtest.h>

#include "shell/http/Http.h"
#include "shell/testing/FakeWeb.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::http;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;

namespace {

// Proxies are switched off whatever the caller set, so that a proxy variable in the environment
// cannot divert the requests away from the local service.
std::shared_ptr<Client> Build(ClientSettings settings = {}) {
  settings.use_proxy = false;
  auto client = Client::Build(std::move(settings));
  EXPECT_TRUE(client) << client.error();
  return client.value();
}

}  // namespace

TEST(Http, ReasonPhrasesAndHeaderText) {
  EXPECT_EQ(StatusText(206), "206 Partial Content");
  EXPECT_EQ(StatusText(416), "416 Range Not Satisfiable");
  EXPECT_EQ(StatusText(299), "299 <unknown status code>");
  ResponseHead head;
  // The stored names are lower case, as ResponseHead keeps them, so the lookup of "ETag" shows
  // that case is ignored. The first etag wins over "second", its tab is allowed, and the bytes
  // 0xC3 0xA9 lie above 126, which makes the whole x-bin value absent.
  head.headers = {{"etag", "\"a\tb\""}, {"x-bin", "caf\xc3\xa9"}, {"etag", "second"}};
  EXPECT_EQ(HeaderText(head, "ETag"), "\"a\tb\"");
  EXPECT_EQ(HeaderText(head, "x-bin"), std::nullopt);
  EXPECT_EQ(HeaderText(head, "missing"), std::nullopt);
}

TEST(Http, RequestsBodiesAndErrors) {
  FakeWebService web;
  web.Route("/echo", [](const FakeRequest& r) {
    return MakeReply(201, r.method + " " + r.Header("authorization") + " " + r.Header("user-agent") + " " + r.body);
  });
  ClientSettings settings;
  settings.user_agent = "Quillmere/1.0.0";
  auto client = Build(settings);
  Request post = RequestForUrl(client, Method::Post, web.Url("/echo"));
  post.SetHeader("authorization", "Bearer s3cret", true);
  post.SetHeader("x-plain", "shown");
  post.SetBody("payload");
  EXPECT_EQ(post.Describe(), "POST " + web.Url("/echo") + " [authorization: <redacted>, x-plain: shown]");
  auto response = Fetch(post);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response.value().head.status, 201);
  EXPECT_EQ(response.value().body, "POST Bearer s3cret Quillmere/1.0.0 payload");
  // An optional equals a plain number only when it holds one, so this also shows that a length was
  // declared.
  EXPECT_EQ(response.value().head.content_length, response.value().body.size());

  // No user agent unless set; a bad URL or header fails on send, nothing sent.
  auto plain = Fetch(RequestForUrl(Build(), Method::Get, web.Url("/echo")));
  ASSERT_TRUE(plain);
  // The three spaces are the handler's separators around an empty authorization, user agent and
  // body.
  EXPECT_EQ(plain.value().body, "GET   ");
  // Forgets the exchanges above, so the emptiness check below covers the refused requests alone.
  web.ClearRequests();
  // One has no scheme, one a scheme that is not spoken, and one no host.
  for (const char* url : {"relative/path", "ftp://127.0.0.1/x", "http://"}) {
    EXPECT_FALSE(Fetch(RequestForUrl(client, Method::Get, url))) << url;
  }
  Request bad_header = RequestForUrl(client, Method::Get, web.Url("/echo"));
  // Sent as it stands, the line break would end this header and begin a second one.
  bad_header.SetHeader("x", "a\r\nInjected: yes");
  EXPECT_FALSE(Fetch(bad_header));
  EXPECT_TRUE(web.Requests().empty());
  ClientSettings bad_agent;
  bad_agent.user_agent = "a\nb";
  EXPECT_FALSE(Client::Build(bad_agent));
}

TEST(Http, TlsWithTheTestsCertificateAndConnectTo) {
  FakeWebService web(FakeWebService::Options{true, {"downloads.quillmere.test"}, 0});
  web.Reply("/x", MakeReply(200, "secure"));
  qm::testkit::ScratchDir dir("qm-http-tls");
  qm::testkit::WriteFile(dir.File("ca.pem"), web.CertificatePem());
  ClientSettings settings;
  settings.ca_file = dir.File("ca.pem");
  std::string port = std::to_string(web.port());
  settings.connect_to = {"downloads.quillmere.test:" + port + ":127.0.0.1:" + port};
  auto client = Build(settings);
  auto ok = Fetch(RequestForUrl(client, Method::Get, "https://downloads.quillmere.test:" + port + "/x"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value().body, "secure");
  EXPECT_FALSE(Fetch(RequestForUrl(Build(), Method::Get, web.Url("/x"))));  // the system's CAs do not know it
  ClientSettings missing;
  missing.ca_file = dir.File("none.pem");
  EXPECT_FALSE(Client::Build(missing));
}
