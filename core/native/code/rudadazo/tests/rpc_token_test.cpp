/*
 * Checks the token file behind LoadOrCreateRpcToken: where it is kept, its mode, and when an
 * existing one is kept or replaced. Each fixture test works in a fresh scratch folder that stands
 * in for the runtime directory, so the first call there finds no token. Later calls must return
 * the same 64 characters. The comparison function is tested on its own, without files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/RpcToken.h"
#include "testkit/ScratchDir.h"

namespace {

class RpcTokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch_.path();
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    // Clears the override that some tests set, so the default path under the runtime directory
    // applies again.
    unsetenv("QUILLMERE_DESK_RPC_TOKEN_FILE");
  }
  qm::testkit::ScratchDir scratch_{"qm-token"};
  std::string dir_;
};

TEST_F(RpcTokenTest, CreatedOncePrivateAndStable) {
  const std::string path = qm::platform::RpcTokenPath();
  EXPECT_EQ(path, dir_ + "/quillmere/rpc-token");
  std::string error;
  const std::string a = qm::platform::LoadOrCreateRpcToken(&error);
  ASSERT_EQ(a.size(), 64u) << error;
  // The second call must read the stored token back; a newly made one would differ.
  EXPECT_EQ(qm::platform::LoadOrCreateRpcToken(), a);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The children start with no token file present, so several may try to create it at once, and all
// must end with the same text.
TEST_F(RpcTokenTest, RacingProcessesAgree) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  constexpr int kChildren = 6;
  for (int i = 0; i < kChildren; ++i) {
    if (fork() == 0) {
      const std::string t = qm::platform::LoadOrCreateRpcToken();
      (void)!write(fds[1], t.data(), t.size());
      // _exit leaves the child without running the parent's test teardown or flushing its copied
      // output buffers.
      _exit(t.size() == 64 ? 0 : 1);
    }
  }
  // The parent's write end must be closed, or the read loop below would never see end of file.
  close(fds[1]);
  // Waiting before reading cannot block the children: 6 tokens of 64 bytes are 384 bytes, well
  // within a pipe's buffer.
  for (int i = 0; i < kChildren; ++i) {
    int status = 0;
    wait(&status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string all;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) all.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  ASSERT_EQ(all.size(), 64u * kChildren);
  // Pipe writes this small are atomic, so tokens do not interleave and each 64-byte slice is one
  // child's token.
  for (int i = 1; i < kChildren; ++i) EXPECT_EQ(all.substr(64 * i, 64), all.substr(0, 64));
  EXPECT_EQ(qm::platform::LoadOrCreateRpcToken(), all.substr(0, 64));
}

TEST_F(RpcTokenTest, MalformedFileIsReplacedAndOverrideHonoured) {
  const std::string custom = dir_ + "/custom-token";
  setenv("QUILLMERE_DESK_RPC_TOKEN_FILE", custom.c_str(), 1);
  std::ofstream(custom) << "not-a-token\n";
  const std::string t = qm::platform::LoadOrCreateRpcToken();
  ASSERT_EQ(t.size(), 64u);
  std::ifstream in(custom);
  std::string line;
  std::getline(in, line);
  // The override file now holds the returned token, so the bad line was replaced on disk as well.
  EXPECT_EQ(line, t);
}

// A token others could read, or a stale temporary file linked to another
// file of ours, must never end up as the token or be written through.
TEST_F(RpcTokenTest, TokenOthersCanReadIsReplacedAndStaleTemporaryNotWrittenThrough) {
  const std::string custom = dir_ + "/custom-token";
  setenv("QUILLMERE_DESK_RPC_TOKEN_FILE", custom.c_str(), 1);
  // The right length, so the length cannot be why this token is replaced.
  const std::string leaked(64, 'a');
  std::ofstream(custom) << leaked << "\n";
  ASSERT_EQ(chmod(custom.c_str(), 0644), 0);
  const std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep me\n";
  const std::string tmp = custom + ".tmp." + std::to_string(getpid());
  // A hard link shares its content with the victim, so writing into the leftover name would change
  // the victim's text.
  ASSERT_EQ(link(victim.c_str(), tmp.c_str()), 0);

  const std::string t = qm::platform::LoadOrCreateRpcToken();
  ASSERT_EQ(t.size(), 64u);
  EXPECT_NE(t, leaked);
  struct stat st{};
  ASSERT_EQ(stat(custom.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(qm::platform::LoadOrCreateRpcToken(), t);
  std::ifstream in(victim);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "keep me");
}

TEST(RpcTokenCompare, EqualsOnlyOnIdenticalText) {
  using qm::platform::RpcTokenEquals;
  EXPECT_TRUE(RpcTokenEquals("abc", "abc"));
  EXPECT_FALSE(RpcTokenEquals("abc", "abd"));
  // A matching prefix is not enough; the lengths must agree too.
  EXPECT_FALSE(RpcTokenEquals("abc", "abcd"));
  EXPECT_FALSE(RpcTokenEquals("", "a"));
}

}  // namespace
