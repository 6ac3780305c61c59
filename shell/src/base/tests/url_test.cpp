#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/base/Url.h"

using qm::shell::base::Url;

namespace {

struct Parsed {
  std::string href;
  std::string origin;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;  // serialised path (opaque or segments)
  bool opaque;
};

struct Case {
  const char* input;
  std::optional<Parsed> expected;  // nothing: not an absolute URL
};

}  // namespace

TEST(Url, ParsesAndSerialises) {
  const std::optional<Parsed> fail;
  const Case cases[] = {
      // Default ports are dropped, other ports kept; origins of special schemes.
      {"https://Cdn.Example.COM:443/models/alto.onnx?sig=1#x",
       Parsed{"https://cdn.example.com/models/alto.onnx?sig=1#x", "https://cdn.example.com", "cdn.example.com",
              std::nullopt, "/models/alto.onnx", false}},
      {"http://127.0.0.1:45145", Parsed{"http://127.0.0.1:45145/", "http://127.0.0.1:45145", "127.0.0.1", 45145, "/", false}},
      {"HTTP://example.com:80/", Parsed{"http://example.com/", "http://example.com", "example.com", std::nullopt, "/", false}},
      {"ws://h:443/", Parsed{"ws://h:443/", "ws://h:443", "h", 443, "/", false}},
      {"wss://h:443/", Parsed{"wss://h/", "wss://h", "h", std::nullopt, "/", false}},
      {"ftp://h:21/f", Parsed{"ftp://h/f", "ftp://h", "h", std::nullopt, "/f", false}},
      // Opaque origins.
      {"mailto:someone@example.com", Parsed{"mailto:someone@example.com", "null", std::nullopt, std::nullopt, "someone@example.com", true}},
      {"quillmere://auth/callback?code=abc&state=x",
       Parsed{"quillmere://auth/callback?code=abc&state=x", "null", "auth", std::nullopt, "/callback", false}},
      {"quillmere:open?voice=1", Parsed{"quillmere:open?voice=1", "null", std::nullopt, std::nullopt, "open", true}},
      {"file:///home/u/a.mp3", Parsed{"file:///home/u/a.mp3", "null", "", std::nullopt, "/home/u/a.mp3", false}},
      {"file://localhost/x", Parsed{"file:///x", "null", "", std::nullopt, "/x", false}},
      {"blob:https://a.example:8443/uuid", Parsed{"blob:https://a.example:8443/uuid", "https://a.example:8443", std::nullopt, std::nullopt, "https://a.example:8443/uuid", true}},
      // A drive letter is a scheme; its URL has no hierarchical path.
      {"D:\\voices\\alto.onnx", Parsed{"d:\\voices\\alto.onnx", "null", std::nullopt, std::nullopt, "\\voices\\alto.onnx", true}},
      // Dot segments, backslashes and slashes of special schemes, encoding.
      {"http://a/b/../c/./d/..", Parsed{"http://a/c/", "http://a", "a", std::nullopt, "/c/", false}},
      {"http://a/%2e%2E/b/%2e", Parsed{"http://a/b/", "http://a", "a", std::nullopt, "/b/", false}},
      {"https:\\\\a.example\\x\\y", Parsed{"https://a.example/x/y", "https://a.example", "a.example", std::nullopt, "/x/y", false}},
      {"https:////a.example/x", Parsed{"https://a.example/x", "https://a.example", "a.example", std::nullopt, "/x", false}},
      {"  http://a/x y\t\n?q=a b'#f g  ",
       Parsed{"http://a/x%20y?q=a%20b%27#f%20g", "http://a", "a", std::nullopt, "/x%20y", false}},
      {"http://a/caf\xc3\xa9", Parsed{"http://a/caf%C3%A9", "http://a", "a", std::nullopt, "/caf%C3%A9", false}},
      {"http://a/\xff", Parsed{"http://a/%EF%BF%BD", "http://a", "a", std::nullopt, "/%EF%BF%BD", false}},
      // Credentials stay out of the origin.
      {"https://user:p%40ss@h.example/", Parsed{"https://user:p%40ss@h.example/", "https://h.example", "h.example", std::nullopt, "/", false}},
      {"https://a@b@h/", Parsed{"https://a%40b@h/", "https://h", "h", std::nullopt, "/", false}},
      // IPv4 forms and IPv6 compression.
      {"http://0x7f.1/", Parsed{"http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", std::nullopt, "/", false}},
      {"http://2130706433/", Parsed{"http://127.0.0.1/", "http://127.0.0.1", "127.0.0.1", std::nullopt, "/", false}},
      {"http://[0:0:0:0:0:0:0:1]:8080/", Parsed{"http://[::1]:8080/", "http://[::1]:8080", "[::1]", 8080, "/", false}},
      {"http://[2001:DB8:0:0:1:0:0:1]/", Parsed{"http://[2001:db8::1:0:0:1]/", "http://[2001:db8::1:0:0:1]", "[2001:db8::1:0:0:1]", std::nullopt, "/", false}},
      {"http://[::ffff:192.168.0.1]/", Parsed{"http://[::ffff:c0a8:1]/", "http://[::ffff:c0a8:1]", "[::ffff:c0a8:1]", std::nullopt, "/", false}},
      // Not absolute URLs.
      {"voices\\alto.onnx", fail},
      {"/models/alto.onnx", fail},
      {"1http://x", fail},
      {"", fail},
      {"http://", fail},
      {"http://a:65536/", fail},
      {"http://a:8o/", fail},
      {"http://exa mple.com/", fail},
      {"http://a%2Fb/", fail},
      {"http://256.0.0.1/", fail},
      {"http://[::1/", fail},
      {"http://[1:2:3:4:5:6:7:8:9]/", fail},
      {"https://user@/", fail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::Parse(c.input);
    ASSERT_EQ(url.has_value(), c.expected.has_value());
    if (!url) continue;
    const Parsed& e = *c.expected;
    EXPECT_EQ(url->Href(), e.href);
    EXPECT_EQ(url->Origin(), e.origin);
    EXPECT_EQ(url->host(), e.host);
    EXPECT_EQ(url->port() ? std::optional<int>(*url->port()) : std::nullopt, e.port);
    EXPECT_EQ(url->path(), e.path);
    EXPECT_EQ(url->has_opaque_path(), e.opaque);
  }
}

TEST(Url, PartsOfAHierarchicalUrl) {
  auto url = Url::Parse("https://u:pw@cdn.example/models/alto.onnx/?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_TRUE(url->special());
  EXPECT_EQ(url->username(), "u");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"models", "alto.onnx", ""}));
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "top");
  auto bare = Url::Parse("quillmere://x");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->special());
  EXPECT_TRUE(bare->path_segments().empty());
  EXPECT_FALSE(bare->query());
}

TEST(Url, FormUrlEncoding) {
  const std::pair<std::string, std::string> encoded[] = {
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"/account/profile/", "%2Faccount%2Fprofile%2F"},
      {"+&=%~!'()", "%2B%26%3D%25%7E%21%27%28%29"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
  };
  for (const auto& [text, out] : encoded) EXPECT_EQ(qm::shell::base::FormUrlEncode(text), out) << text;

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, Pairs> parsed[] = {
      {"", {}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"a+b=c+d%2Be", {{"a b", "c d+e"}}},
      {"flag&x==y", {{"flag", ""}, {"x", "=y"}}},
      {"k=%zz%4", {{"k", "%zz%4"}}},
      {"k=%FF%C3%A9", {{"k", "\xEF\xBF\xBD\xC3\xA9"}}},
      {"s=a&s=b", {{"s", "a"}, {"s", "b"}}},
  };
  for (const auto& [text, out] : parsed) EXPECT_EQ(qm::shell::base::ParseFormUrlEncoded(text), out) << text;
}
