// The scene listing and set_scene, through the dispatcher against the
// in-process fake engine.
#include "shell/engine/Scenes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/commands/testing/Harness.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine::realtime {
namespace {

using base::Json;

// Binds the scene commands to the harness table and points the client at the in-process service. A
// call then runs through the dispatcher and the real client, and what reached the engine is read
// back from the service's calls.
class SceneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    library_ = scratch_.path() + "/library";
    folder_ = library_ + "/sound/scene";
    // Makes the library but not sound/scene in it, which Scene adds when first used. NoFolder
    // depends on that.
    std::filesystem::create_directories(library_);
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    env_.Set("QUILLMERE_LIBRARY_RESOURCE_DIR", library_);
    ASSERT_TRUE(fake_.Running());
    env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(fake_.Port()));
    // The port differs from test to test, so a channel from before must not be used again;
    // TearDown drops this one for the same reason.
    InvalidateChannel();
    ASSERT_TRUE(BindSceneCommands(harness_.table));
  }
  void TearDown() override { InvalidateChannel(); }

  // The file is left empty, as the listing goes by the name alone.
  void Scene(const std::string& name) {
    std::filesystem::create_directories(folder_);
    testkit::WriteFile(folder_ + "/" + name, "");
  }
  commands::testing::Outcome Call(std::string_view name, const std::string& args = "{}") {
    return harness_.Call(name, Json::parse(args));
  }
  commands::testing::Outcome Set(const std::string& id) { return Call("set_scene", Json{{"sceneId", id}}.dump()); }
  // The paths SetScene2 got, in order.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : fake_.Calls()) {
      // Other methods are passed over, so a test compares just the scene paths.
      if (c.method != "SetScene2") continue;
      rudadazo::SceneRequest2 request;
      EXPECT_TRUE(request.ParseFromString(c.request));
      out.push_back(request.path());
    }
    return out;
  }
  std::vector<std::string> Listed() {
    const auto out = Call("list_local_scenes");
    EXPECT_TRUE(out.ok) << out.error();
    std::vector<std::string> rows;
    for (const auto& s : out.value()) {
      EXPECT_EQ(s["status"], "local");
      // One string for a row lets a test compare all rows and their order at once and shows a
      // readable difference when they do not match.
      rows.push_back(fmt::format("{}|{}|{}", s["id"].get<std::string>(), s["name"].get<std::string>(),
                                 s["source"].get<std::string>()));
    }
    return rows;
  }
  std::string Result() const {
    // Doubled braces are how fmt writes a literal brace; the single pair takes the port.
    return fmt::format(R"({{"endpoint":"http://127.0.0.1:{}","code":0,"codeText":"0"}})", fake_.Port());
  }

  testkit::ScratchDir scratch_{"qm-scenes"};
  std::string library_;
  std::string folder_;
  testing::EnvGuard env_;
  testing::FakeEngineService fake_;
  commands::testing::Harness harness_;
};

TEST_F(SceneCommands, NoFolder) {
  EXPECT_EQ(Listed(), std::vector<std::string>{"none|None|disabled"});
  // "none" needs no folder and is sent as an empty path, while "rain" has to be looked up in the
  // folder and fails before the engine is called. That is why one call is sent below.
  EXPECT_EQ(Set("none").json, Result());
  EXPECT_EQ(Set("rain").error(),
            "Failed to read scene directory " + folder_ + ": No such file or directory (os error 2)");
  EXPECT_EQ(Sent(), std::vector<std::string>{""});
}

TEST_F(SceneCommands, ListsByStemAndAppliesByFullPath) {
  // Three names must drop out for their ending or for having no stem: notes.txt, .mp3 and x.mp4.
  // None.mp3 must drop out too, as its id would be that of the built-in "none" row. The ending
  // matches in any case, as Big Rain.MP3 shows.
  for (const char* name : {"Rain!.mp3", "b.mp3", "Big Rain.MP3", "None.mp3", "Rain.mp3", "a b.mp3", "a.mp3", "#.mp3",
                           "notes.txt", ".mp3", "x.mp4"}) {
    Scene(name);
  }
  // Ids are lowercase, with a dash for the space between words and other signs dropped: "a b"
  // gives "a-b", "#" gives an empty id, and Rain and Rain! share "rain". The "none" row comes
  // first.
  const std::vector<std::string> expect = {
      "none|None|disabled",
      "|#|sound/scene/#.mp3",
      "a|a|sound/scene/a.mp3",
      "a-b|a b|sound/scene/a b.mp3",
      "b|b|sound/scene/b.mp3",
      "big-rain|Big Rain|sound/scene/Big Rain.MP3",
      "rain|Rain|sound/scene/Rain.mp3",
      "rain|Rain!|sound/scene/Rain!.mp3",
  };
  EXPECT_EQ(Listed(), expect);

  // Ids are matched exactly, so "Big-Rain" is unknown although "big-rain" is not. The empty id is
  // valid here because #.mp3 has it.
  const struct {
    const char* id;
    std::string error;  // empty: sent
  } cases[] = {
      {"big-rain", ""},
      {"", ""},
      {"a-b", ""},
      {"rain", ""},
      {"None", "Unknown local scene: None"},
      {"Big-Rain", "Unknown local scene: Big-Rain"},
      {"notes", "Unknown local scene: notes"},
  };
  for (const auto& c : cases) {
    const auto out = Set(c.id);
    EXPECT_EQ(out.ok ? "" : out.error(), c.error) << c.id;
    if (out.ok) {
      EXPECT_EQ(out.json, Result());
    }
  }
  const auto sent = Sent();
  // Four of the seven cases are sent; the unknown ids never reach the engine.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], folder_ + "/Big Rain.MP3");
  EXPECT_EQ(sent[1], folder_ + "/#.mp3");
  EXPECT_EQ(sent[2], folder_ + "/a b.mp3");
  // Two files share the id "rain", and which of them is taken is left open.
  EXPECT_TRUE(sent[3] == folder_ + "/Rain.mp3" || sent[3] == folder_ + "/Rain!.mp3") << sent[3];
}

TEST_F(SceneCommands, NamesThatAreNotUtf8AreLeftOut) {
  // The bytes ff and fe do not occur in UTF-8, and c3 must be followed by a second byte of its
  // character, not by a dot. Linux accepts both as file names.
  Scene("\xff\xfe.mp3");
  Scene("Wind \xc3.mp3");
  EXPECT_EQ(Listed(), std::vector<std::string>{"none|None|disabled"});
  // These are the ids the two names would get if the bad bytes were simply dropped, so neither may
  // be found.
  EXPECT_EQ(Set("").error(), "Unknown local scene: ");
  EXPECT_EQ(Set("wind").error(), "Unknown local scene: wind");
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace qm::shell::engine::realtime
