/*
 * Checks how the platform layer finds and creates its folders. Some tests only compare path
 * strings, while others change environment variables through EnvGuard and look at the folders that
 * result. Tests that make folders point those variables into a fresh scratch folder under /tmp and
 * remove it as their last step. The environment belongs to the whole process, so these tests must
 * not run side by side on threads.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace qm::platform;
namespace fs = std::filesystem;

namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvGuard {
 public:
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1); else unsetenv(name.c_str());
    }
  }
  // A null value unsets the variable. The old value is copied before setenv runs, because that
  // call may invalidate the pointer getenv returned.
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value, 1); else unsetenv(name.c_str());
  }
 private:
  // nullopt stands for a variable that was not set, which differs from one set to an empty string.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::string MakeScratch() {
  // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
  // literal.
  char tmpl[] = "/tmp/qm-paths-XXXXXX";
  return mkdtemp(tmpl);
}

unsigned ModeOf(const std::string& p) {
  // Zeroed first, so a failed stat gives mode 0, which no expected mode here matches.
  struct stat st{};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

TEST(Paths, ExecutableDirHoldsThisBinary) {
  const std::string dir = ExecutableDir();
  ASSERT_FALSE(dir.empty());
  EXPECT_TRUE(fs::exists(dir + "/platform_text_paths_test"));
  EXPECT_EQ(ExecutablePath(), dir + "/platform_text_paths_test");
}

TEST(Paths, LibraryDirBesideTheRuntimeFolder) {
  EXPECT_EQ(LibraryDirOf("/opt/q/bin/core/runtime"), "/opt/q/bin/resources/library");
  EXPECT_EQ(LibraryDirOf("/opt/q/bin/core/runtime/"), "/opt/q/bin/resources/library");
  EXPECT_EQ(LibraryDirOf("/core/runtime"), "/resources/library");
  // With a single component there is nothing to cut twice, so the result climbs with ".." instead.
  EXPECT_EQ(LibraryDirOf("runtime"), "runtime/../../resources/library");
}

TEST(Paths, JoinPath) {
  EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
  EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
  // Backslashes in the second part become slashes.
  EXPECT_EQ(JoinPath("/a", "x\\y.dll"), "/a/x/y.dll");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("/", "b"), "/b");
}

TEST(Paths, RuntimeDirIsPrivateUnderXdgRuntime) {
  const std::string scratch = MakeScratch();
  EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", scratch.c_str());
  const std::string dir = RuntimeDir();
  EXPECT_EQ(dir, scratch + "/quillmere");
  // Also proves that RuntimeDir created the folder and did not merely name it.
  EXPECT_EQ(ModeOf(dir), 0700u);
  fs::remove_all(scratch);
}

TEST(Paths, PrivateDirsRefuseForeignOrOpenFolders) {
  const std::string scratch = MakeScratch();
  EnvGuard env;
  env.Set("TMPDIR", scratch.c_str());
  const std::string expected = scratch + "/Quillmere-" + std::to_string(getuid());
  EXPECT_EQ(PrivateTempDir(), expected);
  EXPECT_EQ(ModeOf(expected), 0700u);

  // A world-readable folder of that name is not trusted.
  chmod(expected.c_str(), 0755);
  // An empty string is the refusal.
  EXPECT_EQ(PrivateTempDir(), "");
  // Nor a symlink to a folder elsewhere.
  fs::remove(expected);
  fs::create_directory(scratch + "/elsewhere");
  // Same owner and mode 0700, so only the link itself can cause the refusal.
  chmod((scratch + "/elsewhere").c_str(), 0700);
  fs::create_directory_symlink(scratch + "/elsewhere", expected);
  EXPECT_EQ(PrivateTempDir(), "");
  fs::remove_all(scratch);
}

TEST(Paths, DataFoldersFollowWindowsVariablesThenXdg) {
  EnvGuard env;
  env.Set("ProgramData", "/pd");
  env.Set("APPDATA", "/roam");
  env.Set("LOCALAPPDATA", "/local");
  EXPECT_EQ(ProgramDataDir(), "/pd/orvena/Quillmere");
  EXPECT_EQ(ProgramDataCacheDir(), "/pd/orvena/Quillmere/cache");
  EXPECT_EQ(MaterialsDir(), "/roam/orvena Quillmere/Materials");
  EXPECT_EQ(LocalLogsDir(), "/local/orvena/Quillmere/logs");

  env.Set("ProgramData", nullptr);
  // An empty APPDATA counts as unset, so MaterialsDir falls back to XDG_DATA_HOME.
  env.Set("APPDATA", "");
  env.Set("LOCALAPPDATA", nullptr);
  env.Set("XDG_DATA_HOME", "/xd");
  env.Set("XDG_STATE_HOME", "/xs");
  EXPECT_EQ(ProgramDataDir(), "/xd/orvena/Quillmere");
  EXPECT_EQ(MaterialsDir(), "/xd/orvena Quillmere/Materials");
  EXPECT_EQ(LocalDataDir(), "/xs/orvena/Quillmere");

  env.Set("XDG_DATA_HOME", nullptr);
  env.Set("XDG_STATE_HOME", nullptr);
  env.Set("HOME", "/home/someone");
  EXPECT_EQ(XdgDataHome(), "/home/someone/.local/share");
  EXPECT_EQ(XdgStateHome(), "/home/someone/.local/state");
}

TEST(Paths, TempDirDefaultsToTmp) {
  EnvGuard env;
  env.Set("TMPDIR", nullptr);
  EXPECT_EQ(TempDir(), "/tmp");
  env.Set("TMPDIR", "/var/tmp/");
  EXPECT_EQ(TempDir(), "/var/tmp");
}
