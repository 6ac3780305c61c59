// The refresh token in the Secret Service: this binary runs itself under
// dbus-run-session and starts its own unlocked gnome-keyring-daemon (home
// and data in a scratch folder), stopped by its pid at the end.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "shell/auth/Store.h"
#include "testkit/ScratchDir.h"

// POSIX leaves it to the program to declare this variable. SetUp copies the daemon's environment
// from it.
extern char** environ;

namespace qm::shell::auth {
namespace {

// Set by main before it starts itself again under dbus-run-session. Finding it tells the second
// run that it is already inside the private bus, which stops the restarts after one.
constexpr char kSessionMarker[] = "QM_TEST_KEYRING_SESSION";

// Whether the secrets service's name is owned on the session bus, asked on a
// private connection (the store's own connection is made later).
bool SecretsServiceUp() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return false;
  GError* error = nullptr;
  // MESSAGE_BUS_CONNECTION makes GDBus send the Hello that a bus requires before it accepts other
  // calls. A connection made from an address is not the shared one that g_bus_get_sync would hand
  // out again later.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Asking the bus itself whether the name is owned does not start a service, whereas a call
  // addressed to the name could activate one. The call gives up after 2000 milliseconds.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  // Stays FALSE if the call fails, so a failed query reads as "not up yet" and SetUp simply polls
  // again.
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return owned;
}

// A global environment: the daemon starts once before the first test and ends after the last. The
// tests therefore share one keyring, and an entry left by one is there for the next.
class KeyringDaemon : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::string home = scratch_.File("home");
    const std::string run = scratch_.File("run");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      // The old values are dropped before the new ones are appended, since a lookup usually stops
      // at the first match. The "=" belongs to the name: "HOME=/x" is removed, but "HOMEPAGE=x" is
      // kept.
      for (const char* name : {"HOME=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_RUNTIME_DIR="}) {
        if (entry.rfind(name, 0) == 0) entry.clear();
      }
      if (!entry.empty()) env.push_back(entry);
    }
    env.push_back("HOME=" + home);
    env.push_back("XDG_DATA_HOME=" + home + "/data");
    env.push_back("XDG_CONFIG_HOME=" + home + "/config");
    env.push_back("XDG_RUNTIME_DIR=" + run);
    // --foreground keeps the daemon in the process that was spawned, so pid_ remains the right one
    // to signal. --unlock makes it read the keyring password from standard input, which is the
    // pipe below.
    std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets",
                                     "--control-directory=" + run + "/keyring"};
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child in the order they are added: the pipe's read end becomes
    // standard input, the log file becomes standard output, and standard error then joins it. The
    // last step needs descriptor 1 to be the log already.
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    // If the child kept its copy of the write end, its standard input would never reach end of
    // file, even after the parent closed its own end.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    const std::string log = scratch_.File("daemon.log");
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // These arrays hold pointers into the strings of args and env, so neither vector may change
    // until the spawn has returned. Both arrays must end with a null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp returns the error number itself instead of setting errno, which is why the
    // result is kept and given to strerror further down.
    const int spawned = posix_spawnp(&pid_, "gnome-keyring-daemon", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    const std::string password = "keyring-test-password";
    // The password goes without a newline; closing the pipe right after marks its end. The few
    // bytes fit in the pipe's buffer, so the write does not wait for the daemon to read.
    const bool written = ::write(input[1], password.data(), password.size()) == static_cast<ssize_t>(password.size());
    ::close(input[1]);
    // The checks wait until both pipe ends are closed, because a failed ASSERT returns from SetUp
    // at once and would leave them open.
    ASSERT_EQ(spawned, 0) << std::strerror(spawned);
    ASSERT_TRUE(written);
    // A running process is not enough: the tests can begin once the daemon owns its name on the
    // bus. The steady clock keeps the 20 seconds unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!SecretsServiceUp() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop also ends at the deadline, so the state is asked once more to tell success from a
    // timeout.
    ASSERT_TRUE(SecretsServiceUp()) << "gnome-keyring-daemon did not take org.freedesktop.secrets";
  }

  void TearDown() override {
    // Must come before kill, for which 0 and -1 are not process ids: they address the whole
    // process group and every process that may be signalled.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waiting reaps the child and makes sure the daemon has really ended before TearDown returns.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  qm::testkit::ScratchDir scratch_{"qm-keyring"};
  pid_t pid_ = -1;
};

// The items whose "user" is `user`, as "<label> service=<service>
// schema=<xdg:schema>", each marked " (default)" when it lies in the default
// collection.
std::vector<std::string> ItemsOf(const std::string& user) {
  std::vector<std::string> out;
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (!service) {
    g_clear_error(&error);
    // An invented entry instead of an empty list, so that a missing service cannot pass for "no
    // items" in a test that expects none.
    return {"no service"};
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_clear_error(&error);
  // The closing slash keeps a collection whose path merely begins with the same letters from
  // matching. Without a default collection the prefix is "?", which no object path starts with, so
  // nothing gets marked.
  const std::string prefix = collection ? std::string(g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection))) + "/" : "?";
  if (collection) g_object_unref(collection);
  // The table has no destroy functions and only borrows its strings, so user must outlive the
  // query. The casts merely satisfy the void pointer parameters.
  GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(query, const_cast<char*>("user"), const_cast<char*>(user.c_str()));
  // SECRET_SEARCH_ALL is needed to see duplicates, as the search otherwise returns one item. With
  // no schema given, items match by the user attribute alone, whoever wrote them.
  GList* items = secret_service_search_sync(service, nullptr, query, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(query);
  g_clear_error(&error);
  for (GList* at = items; at; at = at->next) {
    auto* item = static_cast<SecretItem*>(at->data);
    GHashTable* attributes = secret_item_get_attributes(item);
    // An absent attribute is shown as "-", which keeps a null pointer out of the string
    // constructor and makes the gap visible in a failed comparison.
    auto text = [&](const char* key) {
      auto* value = static_cast<const char*>(g_hash_table_lookup(attributes, key));
      return std::string(value ? value : "-");
    };
    gchar* label = secret_item_get_label(item);
    const std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    out.push_back(std::string(label) + " service=" + text("service") + " schema=" + text("xdg:schema") +
                  (path.rfind(prefix, 0) == 0 ? " (default)" : ""));
    // Label and attribute table are copies owned by the caller, so each round releases them. The
    // items themselves go with the list after the loop.
    g_free(label);
    g_hash_table_unref(attributes);
  }
  g_list_free_full(items, g_object_unref);
  g_object_unref(service);
  return out;
}

std::string Repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The same name that tokens_test.cpp expects CredentialUserName to give for its default origin.
const std::string kUser = "desktop-refresh-token:3e0549141db0ffb94146891cb0cb0c80a621612966c216de44cfda7afdb68f3f";

TEST(SystemTokenStore, AbsentEntryReadsAsNoneAndDeletes) {
  SystemTokenStore store(kUser);
  auto read = store.Read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value(), std::nullopt);
  // Deleting what is not there must succeed; the size test below relies on that when it deletes
  // before each case.
  auto deleted = store.Delete();
  EXPECT_TRUE(deleted) << deleted.error();
}

TEST(SystemTokenStore, RoundTripsTextOutsideTheBasicPlane) {
  SystemTokenStore store(kUser);
  // Mixes characters of one to four UTF-8 bytes. The two outside the Basic Multilingual Plane need
  // surrogate pairs in UTF-16, which a faulty conversion would damage.
  const std::string token = "rt-\U0001F511-\u00e9-\U0001D11E-\u4e2d";
  // Saved first so that the second save has something to replace. The later comparison with a list
  // of exactly one item fails if a second entry was added instead.
  ASSERT_TRUE(store.Save("an older token"));
  auto saved = store.Save(token);
  ASSERT_TRUE(saved) << saved.error();
  auto read = store.Read();
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value(), token);
  EXPECT_EQ(ItemsOf(kUser), std::vector<std::string>{CredentialTargetName(kUser) +
                                                     " service=com.orvena.quillmere schema=com.orvena.quillmere (default)"});
  EXPECT_TRUE(store.Delete());
  EXPECT_EQ(store.Read().value(), std::nullopt);
  EXPECT_TRUE(ItemsOf(kUser).empty());
}

TEST(SystemTokenStore, TokensUpTo1280Utf16UnitsAreSaved) {
  struct Case {
    std::string name;
    std::string token;
    bool saved;
  };
  // The limit counts UTF-16 units, not bytes or characters. U+1F511 takes two units, so 640 of
  // them make 1280 and one more letter is too much. U+4E2D takes one unit but three bytes, so 1280
  // of them still fit.
  const Case cases[] = {
      {"1280 ASCII", Repeat("a", 1280), true},
      {"1281 ASCII", Repeat("a", 1281), false},
      {"640 pairs", Repeat("\U0001F511", 640), true},            // 2560 bytes of UTF-8
      {"640 pairs and one", Repeat("\U0001F511", 640) + "a", false},
      {"1280 three-byte", Repeat("\u4e2d", 1280), true},          // 3840 bytes of UTF-8
  };
  SystemTokenStore store(kUser);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each case from an empty entry, so that a refused save can be recognised by reading
    // nothing back.
    ASSERT_TRUE(store.Delete());
    auto saved = store.Save(c.token);
    EXPECT_EQ(saved.ok(), c.saved);
    if (c.saved) {
      EXPECT_EQ(store.Read().value(), c.token);
    } else {
      EXPECT_EQ(saved.error().rfind("Unable to securely save sign-in credentials: ", 0), 0u) << saved.error();
      // The message may reach the page or the log, so it must not quote the refused token.
      EXPECT_EQ(saved.error().find(c.token), std::string::npos);
      EXPECT_EQ(store.Read().value(), std::nullopt);
    }
  }
}

TEST(SystemTokenStore, EachAccountServiceHasItsOwnEntry) {
  SystemTokenStore one(kUser);
  // The name tokens_test.cpp expects for the same host on port 8443; only the digest part differs
  // from kUser.
  SystemTokenStore other("desktop-refresh-token:a74006885ce009fb67d3cfceec7965cdd2c3e00b06b060ab9578b567f0b22381");
  ASSERT_TRUE(one.Save("token-one"));
  EXPECT_EQ(other.Read().value(), std::nullopt);
  ASSERT_TRUE(other.Save("token-other"));
  // Saving and deleting under one name must leave the other alone. A search that ignored the user
  // attribute would remove token-one here.
  ASSERT_TRUE(other.Delete());
  EXPECT_EQ(one.Read().value(), "token-one");
}

TEST(SystemTokenStore, SecretThatIsNotUtf8FailsToRead) {
  // Repeats the schema name and both attributes that the store uses, as the round trip test shows,
  // so that the store finds this foreign item as its own entry.
  const SecretSchema schema = {"com.orvena.quillmere",
                               SECRET_SCHEMA_NONE,
                               {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                               0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  // The length is given explicitly because the value contains a zero byte. 0xff occurs nowhere in
  // valid UTF-8, so the first byte already rules the text out.
  SecretValue* value = secret_value_new("\xff\xfe\x00", 3, "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "other writer", value,
                                                            nullptr, &error, "service", "com.orvena.quillmere", "user",
                                                            kUser.c_str(), nullptr);
  // Released before the assertion, which would leave the function early on failure.
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");
  SystemTokenStore store(kUser);
  auto read = store.Read();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("Unable to read sign-in credentials: ", 0), 0u) << read.error();
}

}  // namespace
}  // namespace qm::shell::auth

// Runs twice in a normal start: the first pass replaces itself with dbus-run-session, which starts
// this binary again with the marker set, and only that second pass runs the tests.
int main(int argc, char** argv) {
  bool listing = false;
  // The 18 characters are the whole flag name, so a form with "=1" after it matches too. Merely
  // listing the tests needs neither a bus nor a daemon.
  for (int i = 1; i < argc; ++i) listing |= std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
  if (!listing && !std::getenv(qm::shell::auth::kSessionMarker)) {
    // Again, inside a session bus of our own.
    char self[PATH_MAX];
    // The link is resolved here because inside dbus-run-session /proc/self/exe would name that
    // program instead. readlink adds no terminator, so one byte is held back for it.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    ::setenv(qm::shell::auth::kSessionMarker, "1", 1);
    // The "--" ends dbus-run-session's own options, so the test flags copied after it reach this
    // binary untouched.
    std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--"), self};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("dbus-run-session", args.data());
    // Reached only if execvp failed, since on success it does not return.
    std::perror("dbus-run-session");
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  // Must be registered before RUN_ALL_TESTS. GoogleTest takes ownership of the object, so nothing
  // here deletes it.
  if (!listing) ::testing::AddGlobalTestEnvironment(new qm::shell::auth::KeyringDaemon);
  return RUN_ALL_TESTS();
}
