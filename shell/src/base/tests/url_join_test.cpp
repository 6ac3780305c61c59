#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/base/UrlJoin.h"

using namespace qm::shell::base;

TEST(UrlJoin, ResolvesReferences) {
  struct Case {
    std::string base, ref;
    std::optional<std::string> out;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"https://h.example/a/b/", "x.zip", "https://h.example/a/b/x.zip"},
      {"https://h.example/a/b", "x.zip", "https://h.example/a/x.zip"},
      {"https://h.example/a/b/", "../x.zip", "https://h.example/a/x.zip"},
      {"https://h.example/a/b/", "./c/./x.zip", "https://h.example/a/b/c/x.zip"},
      {"https://h.example/a/b/", "../../../x", "https://h.example/x"},
      {"https://h.example/a/b/?q#f", "/root.zip", "https://h.example/root.zip"},
      {"https://u:p@h.example:8443/a/b", "\\c\\d", "https://u:p@h.example:8443/c/d"},
      {"https://h.example/a/b", "//cdn.example/x", "https://cdn.example/x"},
      {"https://h.example/a/b?q", "?z", "https://h.example/a/b?z"},
      {"https://h.example/a/b?q#f", "#g", "https://h.example/a/b?q#g"},
      {"https://h.example/a/b?q#f", "", "https://h.example/a/b?q"},
      {"https://h.example/a/", "x y.zip", "https://h.example/a/x%20y.zip"},
      {"https://h.example/a/", "http://other.example/z", "http://other.example/z"},
      {"https://h.example/a/", "//", none},
      {"https://h.example/a/", "http://", none},
      {"foo://h/a/b", "c", "foo://h/a/c"},
      {"mailto:x@y", "c", none},
  };
  for (const Case& c : cases) {
    auto base = Url::Parse(c.base);
    ASSERT_TRUE(base) << c.base;
    auto out = ResolveUrl(*base, c.ref);
    EXPECT_EQ(out ? std::optional<std::string>(out->Href()) : none, c.out) << c.base << " + " << c.ref;
  }
}
