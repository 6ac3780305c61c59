/*
 * Checks folder resolution against small trees built on disk and environment variables set for
 * each case, then the engine, voice-file and model-type rules. Most tests run a table of cases
 * through one loop, so a new situation usually needs only a new row. Expected paths are written
 * with a placeholder for the scratch root, which is filled in just before comparing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "shell/paths/AppDirs.h"
#include "shell/testing/Env.h"
#include "testkit/ScratchDir.h"

using namespace qm::shell::paths;
using qm::shell::services::AiCatalogEntry;
using qm::shell::testing::EnvGuard;
using qm::testkit::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Every variable the folders read; a case sets the ones it names and unsets
// the rest.
const char* const kVariables[] = {"QUILLMERE_LIBRARY_RESOURCE_DIR", "QUILLMERE_DESK_MATERIALS_DIR",
                                  "QUILLMERE_DESK_LOCAL_DATA_DIR", "ProgramData", "APPDATA", "LOCALAPPDATA",
                                  "XDG_DATA_HOME", "XDG_STATE_HOME"};

// "@" in a path stands for the scratch tree's root.
std::string At(const std::string& root, const std::string& path) {
  // Only the first "@" is replaced, and text without one, such as "/L" or "", comes back
  // unchanged.
  std::string out = path;
  if (auto pos = out.find('@'); pos != std::string::npos) out.replace(pos, 1, root);
  return out;
}

// An entry ending in "/" becomes a folder and any other a file holding "{}", with its parent
// folders made on the way. Entries must not be empty, because back() is called on them.
void MakeTree(const std::string& root, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    const fs::path p = fs::path(root) / e;
    if (e.back() == '/') {
      fs::create_directories(p);
    } else {
      fs::create_directories(p.parent_path());
      qm::testkit::WriteFile(p.string(), "{}");
    }
  }
}

}  // namespace

// Compares all seven folders of AppDirs at once for each layout, so a change to one rule also
// shows whether it moved another folder.
TEST(AppDirs, LayoutsAndEnvironments) {
  struct Case {
    const char* what;
    std::vector<std::string> tree;  // folders end in "/"
    std::optional<std::string> exe;
    std::map<std::string, std::string> env;
    AppDirs expected;
  };
  const std::map<std::string, std::string> xdg = {{"XDG_DATA_HOME", "/xd"}, {"XDG_STATE_HOME", "/xs"}};
  auto with = [&](std::map<std::string, std::string> more) {
    // insert keeps keys that are already there, so a case's own value would win over the shared
    // XDG one.
    more.insert(xdg.begin(), xdg.end());
    return more;
  };
  // The folders that depend only on the roots, for the XDG stand-ins.
  auto dirs = [](std::string project, std::string runtime, std::string library) {
    // The values follow the field order of AppDirs, so reordering that struct would break these
    // rows. Materials sit below "orvena Quillmere", with a space, while the other roots use
    // "orvena/Quillmere".
    return AppDirs{project, runtime, library, "/xd/orvena/Quillmere", "/xd/orvena/Quillmere/cache",
                   "/xd/orvena Quillmere/Materials", "/xs/orvena/Quillmere"};
  };
  // resources/library is not created, because only the resources folder is probed before "library"
  // is appended.
  const std::vector<std::string> installed = {"X/core/runtime/", "X/resources/"};
  // In the "deps" rows the project root keeps the deps folder while runtime and library move to
  // its parent, since only those two skip it. "deps4" shows that the whole folder name has to
  // match. The tree without runtime folders expects the executable's own candidate although it
  // does not exist, and the marker folder shows that only a regular file marks a project. Among
  // the overrides, empty text is used as given, but text that is not UTF-8 counts as unset and
  // gives the defaults.
  const Case cases[] = {
      {"installed layout", installed, "@/X/app", xdg, dirs("@/X", "@/X/core/runtime", "@/X/resources/library")},
      {"deps", installed, "@/X/deps/app", xdg, dirs("@/X/deps", "@/X/core/runtime", "@/X/resources/library")},
      {"Deps", installed, "@/X/Deps/app", xdg, dirs("@/X/Deps", "@/X/core/runtime", "@/X/resources/library")},
      {"DEPS", installed, "@/X/DEPS/app", xdg, dirs("@/X/DEPS", "@/X/core/runtime", "@/X/resources/library")},
      {"deps4 is no deps folder", installed, "@/X/deps4/app", xdg,
       dirs("@/X/deps4", "@/X/deps4/core/runtime", "@/X/deps4/resources/library")},
      {"development tree with the project's runtime",
       {"R/src-desk/desk.conf.json", "R/core/runtime/", "R/src-desk/target/debug/"},
       "@/R/src-desk/target/debug/app", xdg, dirs("@/R", "@/R/core/runtime", "@/R/resources/library")},
      {"development tree without runtime folders",
       {"R/src-desk/desk.conf.json", "R/src-desk/target/debug/"},
       "@/R/src-desk/target/debug/app", xdg,
       dirs("@/R", "@/R/src-desk/target/debug/core/runtime", "@/R/resources/library")},
      {"a marker folder instead of a marker file",
       {"R/src-desk/desk.conf.json/", "R/core/runtime/", "R/bin/"},
       "@/R/bin/app", xdg, dirs("@/R/bin", "@/R/bin/core/runtime", "@/R/bin/resources/library")},
      {"executable path unknown", {}, std::nullopt, xdg, dirs("", "core/runtime", "resources/library")},
      {"overrides set", installed, "@/X/app",
       with({{"QUILLMERE_LIBRARY_RESOURCE_DIR", "/L"}, {"QUILLMERE_DESK_MATERIALS_DIR", "/M"},
             {"QUILLMERE_DESK_LOCAL_DATA_DIR", "/D"}}),
       AppDirs{"@/X", "@/X/core/runtime", "/L", "/xd/orvena/Quillmere", "/xd/orvena/Quillmere/cache", "/M", "/D"}},
      {"overrides empty", installed, "@/X/app",
       with({{"QUILLMERE_LIBRARY_RESOURCE_DIR", ""}, {"QUILLMERE_DESK_MATERIALS_DIR", ""},
             {"QUILLMERE_DESK_LOCAL_DATA_DIR", ""}}),
       AppDirs{"@/X", "@/X/core/runtime", "", "/xd/orvena/Quillmere", "/xd/orvena/Quillmere/cache", "", ""}},
      {"overrides not UTF-8", installed, "@/X/app",
       with({{"QUILLMERE_LIBRARY_RESOURCE_DIR", "/L\xff"}, {"QUILLMERE_DESK_MATERIALS_DIR", "/M\xc3"},
             {"QUILLMERE_DESK_LOCAL_DATA_DIR", "/D\xed\xa0\x80"}}),
       dirs("@/X", "@/X/core/runtime", "@/X/resources/library")},
      {"roots set", installed, "@/X/app",
       with({{"ProgramData", "/P"}, {"APPDATA", "/A"}, {"LOCALAPPDATA", "/LA"}}),
       AppDirs{"@/X", "@/X/core/runtime", "@/X/resources/library", "/P/orvena/Quillmere",
               "/P/orvena/Quillmere/cache", "/A/orvena Quillmere/Materials", "/LA/orvena/Quillmere"}},
      // An unset root falls back to its XDG folder, never to program data, so
      // the shell's settings.json (local data) and the engine's (program
      // data) stay apart.
      {"roots unset", installed, "@/X/app", with({{"ProgramData", "/P"}}),
       AppDirs{"@/X", "@/X/core/runtime", "@/X/resources/library", "/P/orvena/Quillmere",
               "/P/orvena/Quillmere/cache", "/xd/orvena Quillmere/Materials", "/xs/orvena/Quillmere"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own tree, so folders made for one layout cannot satisfy the probes of the
    // next.
    ScratchDir scratch("qm-appdirs");
    const std::string& root = scratch.path();
    MakeTree(root, c.tree);
    EnvGuard env;
    // Every listed variable is set or unset in each round, so neither the machine's environment
    // nor the previous case can decide a result. A new variable read by ResolveAppDirs belongs in
    // the list.
    for (const char* name : kVariables) {
      auto it = c.env.find(name);
      env.Set(name, it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second));
    }
    // The executable itself is never created; only its path text matters to the lookup.
    const std::optional<std::string> exe = c.exe ? std::optional<std::string>(At(root, *c.exe)) : std::nullopt;
    AppDirs expected = c.expected;
    // Only these three depend on the scratch tree; the other expected folders come from the
    // environment values and hold no "@".
    for (std::string* f : {&expected.project_root, &expected.runtime_dir, &expected.library_dir}) *f = At(root, *f);
    EXPECT_EQ(ResolveAppDirs(exe), expected);
    const std::string suffix = "resources/library";
    // Rows that override the library folder, with "/L" or "", say nothing about the resources
    // folder and are skipped. The size test comes first so that the subtraction cannot wrap around
    // for short texts.
    if (expected.library_dir.size() >= suffix.size() &&
        expected.library_dir.compare(expected.library_dir.size() - suffix.size(), suffix.size(), suffix) == 0) {
      EXPECT_EQ(FindResourcesDir(exe) + "/library", expected.library_dir);
    }
  }
}

TEST(AppDirs, ExeDirSkippingDeps) {
  EXPECT_EQ(ExeDirSkippingDeps("/a/b/app"), "/a/b");
  EXPECT_EQ(ExeDirSkippingDeps("/a/dEpS/app"), "/a");
  // "/deps" is skipped and its parent is the root, the same result as for "/app", whose folder is
  // the root already.
  EXPECT_EQ(ExeDirSkippingDeps("/deps/app"), "/");
  EXPECT_EQ(ExeDirSkippingDeps("/app"), "/");
  EXPECT_EQ(ExeDirSkippingDeps("/"), std::nullopt);
  EXPECT_EQ(RuntimeDirCandidate(std::nullopt), std::nullopt);
  EXPECT_EQ(RuntimeDirCandidate("/a/deps/app"), "/a/core/runtime");
}

TEST(AppDirs, AiModuleAndInstallFolders) {
  struct Case {
    std::optional<std::string> desk, plain, install, materials;
    std::string module, install_dir;
  };
  // In the third row the blank first variable stops the search before "/m2" is seen. In the last
  // row the first value is not UTF-8 and counts as unset, so the second one decides, and being
  // blank it gives the default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/M", "/L/ai/base-module/ai_onnx_v2", "/M/ai"},
      {" /m1 ", "/m2", "/i", "/M", " /m1 ", "/i"},            // untrimmed value used
      {"  \t", "/m2", "", "/M", "/L/ai/base-module/ai_onnx_v2", ""},  // blank: default; empty install used
      {std::nullopt, "/m2", std::nullopt, "/M", "/m2", "/M/ai"},
      {"/m1\xff", " ", std::nullopt, "/M", "/L/ai/base-module/ai_onnx_v2", "/M/ai"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    env.Set("QUILLMERE_DESK_AI_MODULE_DIR", c.desk);
    env.Set("QUILLMERE_AI_MODULE_DIR", c.plain);
    env.Set("QUILLMERE_AI_INSTALL_DIR", c.install);
    // AiInstallDir takes its default from the materials folder, so that is fixed here to make
    // "/M/ai" predictable.
    env.Set("QUILLMERE_DESK_MATERIALS_DIR", c.materials);
    EXPECT_EQ(AiModuleDir("/L"), c.module);
    EXPECT_EQ(AiInstallDir(), c.install_dir);
  }
}

TEST(AppDirs, EngineCandidates) {
  ScratchDir dir("qm-engine-candidates");
  // "QuillmereEngine" and "ruda-dazo" lack the required text, three names have an extension other
  // than "exe", and one is not valid UTF-8. That leaves three files, one of them with mixed case
  // in the name and one with an upper-case extension.
  for (const char* name : {"QuillmereEngine", "rudadazo", "RUdadazo-tool.exe", "rudadazo.exe.bak", "rudadazo.txt",
                           "rudadazo.EXE", "old.rudadazo", "rudadazo\xff", "ruda-dazo"}) {
    qm::testkit::WriteFile(dir.File(name), "");
  }
  fs::create_directory(dir.File("rudadazo-folder"));  // not checked to be a file
  std::vector<std::string> found = EngineCandidates(dir.path());
  // readdir promises no order, so the list is sorted before comparing. The expected list is in
  // byte order: "R" before "r", and "-" before ".".
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{dir.File("RUdadazo-tool.exe"), dir.File("rudadazo"),
                                             dir.File("rudadazo-folder"), dir.File("rudadazo.EXE")}));
  EXPECT_TRUE(EngineCandidates(dir.File("missing")).empty());
}

TEST(AiModelFiles, PathsSuffixesAndCompleteness) {
  EXPECT_EQ(AiVoiceDirs("alto.onnx", "/i"),
            (std::array<std::string, 3>{"/i/voices_onnx/alto.onnx", "/i/voices_onnx_qrtvc2/alto.onnx",
                                        "/i/voices_onnx_b2/alto.onnx"}));
  EXPECT_EQ(PathWithSuffix("/v/alto.onnx", ".json"), "/v/alto.json");
  EXPECT_EQ(PathWithSuffix("/v/alto", ".a"), "/v/alto.a");
  // Both leading dots of the suffix are dropped, and the dot in the folder name is left alone.
  EXPECT_EQ(PathWithSuffix("/v.d/alto", "..e"), "/v.d/alto.e");
  // A dot at the start of a name does not begin an extension, so the suffix is added rather than
  // swapped in.
  EXPECT_EQ(PathWithSuffix("/v/.hidden", "json"), "/v/.hidden.json");
  EXPECT_EQ(PathWithSuffix("/v/a.b.onnx", ".c"), "/v/a.b.c");

  ScratchDir dir("qm-ai-files");
  const auto paths = AiVoiceDirs("alto.onnx", dir.path());
  // Only the three parent folders are made here; each model file appears later, one step at a
  // time, so every check sees a known state.
  for (const auto& p : paths) fs::create_directories(fs::path(p).parent_path());
  auto touch = [](const std::string& p) { qm::testkit::WriteFile(p, "x"); };
  touch(paths[0]);
  touch(paths[1]);
  // The model file exists but its .json does not yet, which is not enough for type 3.
  EXPECT_FALSE(AiModelFilesPresent(paths[1]));
  touch(PathWithSuffix(paths[1], ".json"));
  EXPECT_TRUE(AiModelFilesPresent(paths[1]));
  touch(paths[2]);
  // Everything but .c is written, so the checks below fail for that one file and pass once it is
  // added.
  for (const char* s : {".json", ".a", ".b", ".d", ".e"}) touch(PathWithSuffix(paths[2], s));
  EXPECT_FALSE(AiModelSetComplete(paths[2]));  // no .c, whatever the others
  EXPECT_FALSE(AiModelInstalled(4, paths[2]));
  touch(PathWithSuffix(paths[2], ".c"));
  EXPECT_TRUE(AiModelSetComplete(paths[2]));
  EXPECT_TRUE(AiModelInstalled(2, paths[0]));
  EXPECT_TRUE(AiModelInstalled(3, paths[1]));
  EXPECT_TRUE(AiModelInstalled(4, paths[2]));
  // paths[0] does exist, so the refusal comes from the unknown type alone.
  EXPECT_FALSE(AiModelInstalled(5, paths[0]));
  fs::create_directory(dir.File("folder.onnx"));
  EXPECT_FALSE(AiModelInstalled(2, dir.File("folder.onnx")));  // a folder is no model file
}

TEST(AiModelFiles, VariantChoice) {
  // The arguments are the URLs for types 2, 3 and 4, in that order. The name is always "alto",
  // which is the key looked up in the table.
  auto entry = [](std::optional<std::string> onnx, std::optional<std::string> qrtvc, std::optional<std::string> b2) {
    AiCatalogEntry e;
    e.name = "alto";
    e.model_onnx = "alto.onnx";
    e.model_onnx_url = onnx;
    e.model_qrtvc_url = qrtvc;
    e.model_b2_url = b2;
    return e;
  };
  const std::string u = "https://cdn.example/m";
  const std::nullopt_t none = std::nullopt;
  struct Case {
    const char* what;
    ModelTable table;
    AiCatalogEntry entry;
    bool quality;
    int type;
  };
  // Table rows are {performance, quality}, so {2, 4} means 4 in quality mode. When type 4 has no
  // URL the search order 2, 3, 4 takes over and gives 2. Type 7 is never offered, so performance
  // mode searches 3, 4, 2 and finds 3. A row for "Alto" does not apply to "alto", as the key has
  // to match exactly. With no URL at all the first type of the order is expected: 2 for quality, 3
  // for performance.
  const Case cases[] = {
      {"quality, only b2", {}, entry(none, none, u), true, 4},
      {"quality, no URL", {}, entry(none, none, none), true, 2},
      {"performance, no URL", {}, entry(none, none, none), false, 3},
      {"performance, all", {}, entry(u, u, u), false, 3},
      {"performance, onnx only", {}, entry(u, none, none), false, 2},
      {"quality, qrtvc and b2", {}, entry(none, u, u), true, 3},
      {"blank URL counts as absent", {}, entry(" \t", none, u), true, 4},
      {"table row for the mode", {{"alto", {2, 4}}}, entry(u, u, u), true, 4},
      {"table row, performance", {{"alto", {2, 4}}}, entry(u, u, u), false, 2},
      {"table type not offered", {{"alto", {2, 4}}}, entry(u, u, none), true, 2},
      {"table type unknown", {{"alto", {7, 7}}}, entry(none, u, none), false, 3},
      {"table row of another name", {{"Alto", {4, 4}}}, entry(u, u, u), true, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseAiModelVariant(c.table, c.entry, c.quality), c.type) << c.what;
  // All three URLs are present, so only the unknown type can make this false.
  EXPECT_FALSE(AiVoiceHasModelVariant(entry(u, u, u), 1));
}
