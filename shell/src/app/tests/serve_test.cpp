// Serving the page's origin from the embedded store: the exact files, the
// fallbacks to the entry document, the policy on HTML only, and every dist
// file back byte for byte.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/ScratchDir.h"
#include "shell/app/Serve.h"
#include "shell/logging/Log.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::app {
namespace {

// Uses the embedded store itself, so the tests check the real assets and not a fixture.
AppContext Shipped() { return BuildAppContext(EmbeddedAssets(), EmbeddedIcons(), "/lib"); }

// Turns each file into the form used for requests: "assets/x.js" below the dist folder becomes
// "/assets/x.js". The directory iterator promises no order, so callers must not rely on one.
std::vector<std::string> DistFiles() {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::recursive_directory_iterator(QM_UI_DIST_DIR))
    if (e.is_regular_file()) {
      std::string path(1, '/');
      path += std::filesystem::relative(e.path(), QM_UI_DIST_DIR).generic_string();
      paths.push_back(std::move(path));
    }
  return paths;
}

TEST(ServeApp, EveryDistFileRoundTrips) {
  const auto paths = DistFiles();
  // With no files the loop below would check nothing and still pass.
  ASSERT_FALSE(paths.empty());
  // Equal counts, together with the lookup of each path, show that the store holds nothing beyond
  // the dist files.
  EXPECT_EQ(EmbeddedAssets().files.size(), paths.size());
  for (const std::string& path : paths) {
    const auto stored = GetAsset(EmbeddedAssets(), path);
    ASSERT_TRUE(stored) << path;
    EXPECT_EQ(*stored, testkit::ReadFile(std::string(QM_UI_DIST_DIR) + path)) << path;
  }
  EXPECT_FALSE(GetAsset(EmbeddedAssets(), "/nope"));
  EXPECT_TRUE(AssetCspHashes(EmbeddedAssets(), "/index.html").scripts.empty());
}

TEST(ServeApp, PolicyOnTheDocumentOnly) {
  const AppContext c = Shipped();
  const AppResponse index = ServeAppRequest(c, "/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.content_type, "text/html; charset=utf-8");
  ASSERT_TRUE(index.policy);
  EXPECT_EQ(*index.policy, PolicyText(c));
  for (const std::string& path : DistFiles()) {
    if (path == "/index.html") continue;
    const AppResponse r = ServeAppRequest(c, path);
    // The response names the path actually served, so equality here proves that no fallback took
    // place.
    EXPECT_EQ(r.path, path);
    EXPECT_FALSE(r.policy) << path;
    EXPECT_EQ(r.content_type, ContentType(path));
  }
}

TEST(ServeApp, UnknownPathsGiveTheDocumentWithDebugLines) {
  logging::LogFilter filter;
  // The fallback lines are logged at Debug, so the filter has to admit that level before a capture
  // can see them.
  filter.global = logging::Level::Debug;
  logging::SetFilter(filter);
  const AppContext c = Shipped();
  std::string picture;
  for (const std::string& path : DistFiles())
    if (path.ends_with(".png")) picture = path.substr(path.rfind('/'));  // the name without its folder
  ASSERT_FALSE(picture.empty());
  // Besides unknown names this covers an empty path, the document's name without its leading
  // slash, and a folder.
  for (const std::string& path : {std::string("/nope"), picture, std::string(""), std::string("index.html"),
                                  std::string("/assets/")}) {
    // A fresh capture for each path keeps one request's messages apart from the next.
    testing::LogCapture log;
    const AppResponse r = ServeAppRequest(c, path);
    EXPECT_EQ(r.path, "/index.html") << path;
    EXPECT_TRUE(r.policy);
    EXPECT_EQ(r.body, *GetAsset(EmbeddedAssets(), "/index.html"));
    if (path == "/nope") {
      // The order matters: the path with ".html" added, then an index inside it, and the root
      // document last.
      EXPECT_EQ(log.Messages(), (std::vector<std::string>{"asset /nope not found, trying /nope.html",
                                                          "asset /nope not found, trying /nope/index.html",
                                                          "asset /nope not found, trying /index.html"}));
      for (const auto& record : log.Records()) EXPECT_EQ(record.level, logging::Level::Debug);
    }
  }
  // The filter is shared by the process, so it is put back to its default for the tests that
  // follow.
  logging::SetFilter({});
}

TEST(ServeApp, TypesByExtension) {
  // An upper-case extension still counts, and in "/x.d/noext" the dot belongs to the folder, so
  // the file has no extension and gets the general binary type.
  const std::pair<const char*, const char*> cases[] = {
      {"/a.HTML", "text/html; charset=utf-8"}, {"/a.webp", "image/webp"}, {"/a.svg", "image/svg+xml"},
      {"/x.d/noext", "application/octet-stream"}, {"/a.mp3", "audio/mpeg"}};
  for (const auto& [path, type] : cases) EXPECT_EQ(ContentType(path), type) << path;
}

}  // namespace
}  // namespace qm::shell::app
