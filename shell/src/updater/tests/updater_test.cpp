// The updater against an HTTPS fake on 127.0.0.1 (a certificate made for
// the run as the CA), with a key pair made here.
#include "shell/updater/Updater.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "shell/updater/Minisign.h"
#include "shell/updater/Package.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/FakeWeb.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::updater {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testing::FakeReply;
using testing::FakeWebService;

// A file that cannot be opened reads as "", so a missing file shows up as a failed comparison, not
// as an exception.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders and replaces an existing file. The temporary stream closes at the
// end of the statement, so the data is written before the next step.
void WriteAll(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// An Ed25519 key pair in the minisign forms.
class SigningKey {
 public:
  // The id has to be 8 bytes, the length of a minisign key id. The key itself is generated anew,
  // so two objects with the same id still hold different keys.
  explicit SigningKey(std::string id) : id_(std::move(id)) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    key_.reset(key);
  }

  // The configured form: base64 of the key file.
  std::string PublicKeyConfig() const {
    // An Ed25519 public key is 32 raw bytes. With the two-letter tag and the id the line holds 2 +
    // 8 + 32 = 42 bytes, 56 characters in base64.
    unsigned char pk[32];
    std::size_t size = sizeof pk;
    EVP_PKEY_get_raw_public_key(key_.get(), pk, &size);
    // The length is given explicitly because a raw key may contain zero bytes.
    const std::string line = Base64Encode("Ed" + id_ + std::string(reinterpret_cast<char*>(pk), 32));
    return Base64Encode("untrusted comment: minisign public key 0000000000000000\n" + line + "\n");
  }

  // The signature file's base64 form for `data`.
  std::string Sign(std::string_view data, bool prehashed) const {
    std::string message(data);
    // The two minisign variants: "Ed" signs the data itself, "ED" signs its 64-byte BLAKE2b-512
    // hash. The tag written below must match the choice made here.
    if (prehashed) {
      unsigned char hash[64];
      unsigned int n = 0;
      EVP_Digest(data.data(), data.size(), hash, &n, EVP_blake2b512(), nullptr);
      message.assign(reinterpret_cast<char*>(hash), n);
    }
    const std::string sig = Raw(message);
    const std::string trusted = "timesig:1 file:package.tar.gz";
    // The second signature covers the first one and the trusted comment together, which ties the
    // comment to this package.
    const std::string global = Raw(sig + trusted);
    return Base64Encode("untrusted comment: signature from minisign secret key\n" +
                        Base64Encode((prehashed ? "ED" : "Ed") + id_ + sig) + "\ntrusted comment: " + trusted + "\n" +
                        Base64Encode(global) + "\n");
  }

 private:
  std::string Raw(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 takes no separate digest, hence the null, and signs in a single call without update
    // steps.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    unsigned char sig[64];
    std::size_t size = sizeof sig;
    EVP_DigestSign(ctx, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), size);
  }

  std::string id_;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_{nullptr, &EVP_PKEY_free};
};

// One ustar header and body.
std::string TarEntry(const std::string& name, char type, std::string_view body = {}, const std::string& link = {}) {
  std::string header(512, '\0');
  // Names beyond the 100-byte field are cut, so longer ones need a different kind of entry than
  // this helper makes.
  name.copy(header.data(), 100);
  std::snprintf(header.data() + 100, 8, "%07o", 0755u);
  std::snprintf(header.data() + 108, 8, "%07o", 0u);
  std::snprintf(header.data() + 116, 8, "%07o", 0u);
  // Sizes are octal text: a body of 10 bytes is written as "00000000012".
  std::snprintf(header.data() + 124, 12, "%011o", static_cast<unsigned>(body.size()));
  std::snprintf(header.data() + 136, 12, "%011o", 0u);
  header[156] = type;
  link.copy(header.data() + 157, 100);
  // The escape ends after three octal digits, so the literal is "ustar", a NUL and the version
  // "00": exactly 8 bytes.
  std::string("ustar\00000", 8).copy(header.data() + 257, 8);
  // The checksum is defined over the header with its own field filled with spaces, so this must
  // come after the other fields are written and before the sum.
  std::fill(header.begin() + 148, header.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : header) sum += c;
  // Six digits and a NUL fill seven of the eight bytes, and the last keeps its space. The largest
  // possible sum, 512 * 255 = 130560, is 377000 in octal and fits.
  std::snprintf(header.data() + 148, 8, "%06o", sum);
  std::string padded(body);
  // Bodies are padded to whole 512-byte blocks: 3 bytes become 512, 513 become 1024, and an empty
  // body adds nothing.
  padded.resize((body.size() + 511) / 512 * 512, '\0');
  return header + padded;
}

// A name longer than a tar header's field.
std::string LongName() { return std::string(150, 'n') + ".txt"; }

// Gives each test its own scratch folder with an installed old tree, a real package of the new
// tree served over HTTPS, and a fresh key. Tests call Offer to decide what the update server
// answers, then drive an Updater built from Config.
class Updates : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = scratch_.path();
    ca_ = root_ + "/ca.pem";
    // The fake's own certificate serves as the CA file, so the client can verify the connection.
    WriteAll(ca_, web_.CertificatePem());
    tree_ = root_ + "/install/Quillmere";
    WriteAll(tree_ + "/quillmere_desk", "old program");
    WriteAll(tree_ + "/core/runtime/engine", "old engine");
    // The new tree, packed with tar.
    WriteAll(root_ + "/new/quillmere_desk", "new program");
    WriteAll(root_ + "/new/core/runtime/engine", "new engine");
    // Left empty, so that it arrives only if folder entries are unpacked in their own right.
    fs::create_directories(root_ + "/new/resources/library");
    // The last path part alone exceeds 100 bytes, so tar cannot store the name in the plain header
    // field and has to use an extension.
    WriteAll(root_ + "/new/resources/" + LongName(), "long");
    // The target is relative and inside the tree, so the link still resolves after the tree is
    // moved into place.
    fs::create_symlink("core/runtime/engine", root_ + "/new/engine-link");
    ::chmod((root_ + "/new/quillmere_desk").c_str(), 0755);
    // Packing "." gives names that start with "./", as well as an entry for the root folder
    // itself.
    ASSERT_EQ(std::system(("tar -czf " + root_ + "/pkg.tar.gz -C " + root_ + "/new .").c_str()), 0);
    package_ = ReadAll(root_ + "/pkg.tar.gz");
    web_.Reply("/pkg.tar.gz", testing::MakeReply(200, package_));
  }

  // The version 1.0.0 set here ends up in the filled address, so it has to agree with the path
  // that Offer replies on.
  UpdaterConfig Config(const SigningKey& key, std::string tree = "") const {
    UpdaterConfig c;
    c.endpoints = {web_.BaseUrl() + "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}"};
    c.pubkey = key.PublicKeyConfig();
    c.current_version = "1.0.0";
    c.install_dir = tree.empty() ? tree_ : tree;
    c.ca_file = ca_;
    return c;
  }
  // The update server's answer for version 1.2.0 with `signature`.
  void Offer(const std::string& signature, const std::string& version = "1.2.0") {
    // The flat answer shape, with url and signature at the top level. The signature is passed in
    // as it is, so tests can offer wrong ones.
    const Json answer = {{"version", version},
                         {"date", "2026-12-01T10:00:00Z"},
                         {"body", "Fixes"},
                         {"url", web_.Url("/pkg.tar.gz")},
                         {"signature", signature}};
    web_.Reply("/api/desktop/update/linux/x86_64/1.0.0", testing::MakeReply(200, answer.dump()));
  }
  std::vector<std::string> Beside() const {
    std::vector<std::string> names;
    // Lists what lies next to the tree, where a leftover staging folder would show. Sorted,
    // because directory order is unspecified.
    for (const auto& e : fs::directory_iterator(fs::path(tree_).parent_path())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  qm::testkit::ScratchDir scratch_{"qm-shell-updater"};
  FakeWebService web_{FakeWebService::Options{true, {}, 0}};
  SigningKey key_{"KEYID-01"};
  std::string root_, ca_, tree_, package_;
};

// Walks one Updater through the answers in turn: none, a newer version, a repeat, older ones, an
// unusable number and a server error.
TEST_F(Updates, CheckAnswers) {
  EXPECT_EQ(FillEndpoint("https://h/{{target}}/%7B%7Barch%7D%7D/%7b%7bcurrent_version%7d%7d", "1.0.0"),
            "https://h/linux/x86_64/1.0.0");
  Updater updater(Config(key_));
  web_.Reply("/api/desktop/update/linux/x86_64/1.0.0", testing::MakeReply(204));
  auto none = updater.Check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none.value());
  ASSERT_EQ(web_.Requests().size(), 1u);
  EXPECT_EQ(web_.Requests()[0].method, "GET");

  // Check only wants the signature to be non-empty; its content does not matter until Download.
  Offer("sig");
  auto found = updater.Check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(found.value());
  const Json json = UpdateJson(*found.value());
  EXPECT_EQ(json["version"], "1.2.0");
  EXPECT_EQ(json["currentVersion"], "1.0.0");
  EXPECT_EQ(json["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(json["body"], "Fixes");
  // A later find replaces it; a released one is gone.
  auto again = updater.Check();
  ASSERT_TRUE(again && again.value());
  // Each find takes a new rid and an answer without an update takes none, so these are 1 and 2.
  const std::uint32_t first = found.value()->rid, second = again.value()->rid;
  // The lookup fails before any transfer begins, so no sink is needed.
  EXPECT_EQ(updater.Download(first, nullptr).error(), "No update with rid " + std::to_string(first));
  updater.Release(second);
  EXPECT_EQ(updater.Install(second).error(), "No update with rid " + std::to_string(second));

  // The running version itself and a lower one both mean "no update", not an error.
  for (const std::string version : {"1.0.0", "0.9.9"}) {
    Offer("sig", version);
    auto older = updater.Check();
    ASSERT_TRUE(older) << older.error();
    EXPECT_FALSE(older.value()) << version;
  }
  // 2^64: a number past 64 bits is no version, never a wrapped-around one.
  Offer("sig", "1.0.18446744073709551616");
  auto huge = updater.Check();
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), "Update check failed: the version \"1.0.18446744073709551616\" is not a version");
  // With a single endpoint there is no other to turn to, so its failure becomes the result.
  web_.Reply("/api/desktop/update/linux/x86_64/1.0.0", testing::MakeReply(500));
  EXPECT_FALSE(updater.Check());
}

TEST_F(Updates, CheckTimesOut) {
  FakeReply stalled = testing::MakeReply(200, "{}");
  stalled.stall_after = 0;
  web_.Reply("/api/desktop/update/linux/x86_64/1.0.0", stalled);
  Updater updater(Config(key_));
  const auto t0 = std::chrono::steady_clock::now();
  auto out = updater.Check(std::chrono::milliseconds(300));
  // The bound is loose for slow machines, yet far below the 30 second default, so it shows that
  // the 300 ms passed in took effect.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("Update check failed"), std::string::npos) << out.error();
  web_.ReleaseStalls();
}

// Runs the whole path once for each signature variant. The second round starts from the tree the
// first one installed, so the replaced program is read afresh each time and not assumed to be the
// old one.
TEST_F(Updates, GoodSignaturesInstallAndSwap) {
  for (const bool prehashed : {false, true}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "plain");
    fs::remove_all(tree_ + ".old");
    Offer(key_.Sign(package_, prehashed));
    Updater updater(Config(key_));
    auto found = updater.Check();
    ASSERT_TRUE(found && found.value());
    const std::uint32_t rid = found.value()->rid;
    // The update is known by now but has no package, which is a different error from an unknown
    // rid.
    EXPECT_EQ(updater.Install(rid).error(), "The update has not been downloaded");

    std::vector<Json> messages;
    ASSERT_TRUE(updater.Download(rid, [&](const Json& m) { messages.push_back(m); }));
    // At least Started, one Progress and Finished; how many chunks arrive depends on the transfer.
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages.front(), (Json{{"event", "Started"}, {"data", {{"contentLength", package_.size()}}}}));
    EXPECT_EQ(messages.back(), (Json{{"event", "Finished"}}));
    std::uint64_t sum = 0;
    // Skips the first and the last message. The chunk lengths between them must add up to the
    // package size.
    for (std::size_t i = 1; i + 1 < messages.size(); ++i) {
      EXPECT_EQ(messages[i]["event"], "Progress");
      sum += messages[i]["data"]["chunkLength"].get<std::uint64_t>();
    }
    EXPECT_EQ(sum, package_.size());

    const std::string before = ReadAll(tree_ + "/quillmere_desk");
    auto installed = updater.Install(rid);
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(ReadAll(tree_ + "/quillmere_desk"), "new program");
    // Read through the link, so this checks both the link and the file it points to.
    EXPECT_EQ(ReadAll(tree_ + "/engine-link"), "new engine");
    EXPECT_TRUE(fs::is_directory(tree_ + "/resources/library"));
    EXPECT_EQ(ReadAll(tree_ + "/resources/" + LongName()), "long");
    EXPECT_NE(fs::status(tree_ + "/quillmere_desk").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(ReadAll(tree_ + ".old/quillmere_desk"), before);
    // Only the new tree and the replaced one remain: the staging folder is gone after the swap.
    EXPECT_EQ(Beside(), (std::vector<std::string>{"Quillmere", "Quillmere.old"}));
  }
  RemoveOldTree(tree_);
  EXPECT_EQ(Beside(), std::vector<std::string>{"Quillmere"});
  // An unknown tree ("") names no old tree: ".old" in the working folder stays.
  WriteAll(root_ + "/.old/keep", "mine");
  const fs::path cwd = fs::current_path();
  // With an empty path, ".old" would be looked up relative to the working folder, so the test
  // moves there. The working folder belongs to the whole process and is put back right after the
  // call.
  fs::current_path(root_);
  RemoveOldTree("");
  fs::current_path(cwd);
  EXPECT_EQ(ReadAll(root_ + "/.old/keep"), "mine");
}

TEST_F(Updates, BadSignaturesUnpackNothing) {
  const SigningKey other("KEYID-02");
  // Same id but a different key pair: it passes a comparison of ids, and only the signature itself
  // can tell it apart.
  const SigningKey same_id("KEYID-01");
  std::string tampered = package_;
  // Flips one bit in the middle. The signature is made over this copy while the server still sends
  // the intact package.
  tampered[tampered.size() / 2] ^= 1;
  const struct {
    const char* what;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key", other.Sign(package_, false), "The update was signed with another key"},
      {"another key under the same id", same_id.Sign(package_, true), "The update's signature does not match its package"},
      {"another package", key_.Sign(tampered, false), "The update's signature does not match its package"},
      {"not base64", "@@@", "The update signature is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Offer(c.signature);
    Updater updater(Config(key_));
    auto found = updater.Check();
    ASSERT_TRUE(found && found.value());
    const auto downloaded = updater.Download(found.value()->rid, nullptr);
    ASSERT_FALSE(downloaded);
    EXPECT_EQ(downloaded.error(), c.error);
    // A rejected package must not be kept: the update stays known, but counts as not downloaded.
    EXPECT_EQ(updater.Install(found.value()->rid).error(), "The update has not been downloaded");
    EXPECT_EQ(ReadAll(tree_ + "/quillmere_desk"), "old program");
    // Nothing was unpacked, so not even a staging folder may appear beside the tree.
    EXPECT_EQ(Beside(), std::vector<std::string>{"Quillmere"});
  }
}

TEST_F(Updates, AnUnwritableTreeFailsClearly) {
  Offer(key_.Sign(package_, false));
  // New folders cannot be made in /sys, even by root, so the staging folder fails whichever user
  // runs the test.
  Updater updater(Config(key_, "/sys/kernel"));
  auto found = updater.Check();
  ASSERT_TRUE(found && found.value());
  ASSERT_TRUE(updater.Download(found.value()->rid, nullptr));
  const auto installed = updater.Install(found.value()->rid);
  ASSERT_FALSE(installed);
  // Only the start is compared, because the reason after it is left open by the message's form.
  EXPECT_EQ(installed.error().rfind("Cannot install the update into /sys/kernel: ", 0), 0u) << installed.error();
}

// Runs the operations as the page would, with JSON arguments, and reads the progress back from a
// recording page.
TEST_F(Updates, FacilityOperations) {
  Offer(key_.Sign(package_, false));
  auto page = std::make_shared<testing::RecordingPage>();
  auto ops = UpdaterFacilities(std::make_shared<Updater>(Config(key_)), page);
  // The main context keeps running while an operation waits.
  bool idle_ran = false;
  // The idle callback runs only if someone turns the default main context, here the thread waiting
  // in RunPumping. It gets a pointer to a local flag and removes itself after one run.
  g_idle_add(
      [](gpointer ran) {
        *static_cast<bool*>(ran) = true;
        return G_SOURCE_REMOVE;
      },
      &idle_ran);
  auto found = ops.at("updater.check")(Json::object());
  ASSERT_TRUE(found) << found.error();
  EXPECT_TRUE(idle_ran);
  const Json rid = found.value()["rid"];
  // Goes through the same rid as the check returned, so it also shows that the value survives the
  // trip through JSON.
  EXPECT_EQ(ops.at("updater.install")({{"rid", rid}}).error(), "The update has not been downloaded");
  EXPECT_FALSE(ops.at("updater.download")({{"rid", rid}}));  // no channel
  // The number in the marker names the channel, and the recorded messages below start with that 7.
  auto done = ops.at("updater.downloadAndInstall")({{"rid", rid}, {"channel", "qm-channel:7"}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(done.value(), Json(nullptr));
  const auto sent = page->sent.Calls();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent.front().rfind("7 {\"event\":\"Started\"", 0), 0u) << sent.front();
  EXPECT_EQ(sent.back(), "7 {\"event\":\"Finished\"}");
  EXPECT_EQ(ReadAll(tree_ + "/quillmere_desk"), "new program");
}

TEST_F(Updates, CutPackagesAreRefused) {
  // Cuts at every seventh length, starting with empty input, to reach the gzip header, data and
  // trailer without trying each size.
  for (std::size_t size = 0; size < package_.size(); size += 7) {
    auto tar = Gunzip(std::string_view(package_).substr(0, size));
    ASSERT_FALSE(tar) << size;
  }
  auto tar = Gunzip(package_);
  ASSERT_TRUE(tar) << tar.error();
  // Up to the end marker (no file here holds a block of zeros).
  const std::string& whole = tar.value();
  std::size_t end = 0;
  while (end < whole.size() && whole.find_first_not_of('\0', end) < end + 512) end += 512;
  // Guards the search above: if no block of zeros was found, end would reach the size and the cuts
  // below would prove little.
  ASSERT_LT(end, whole.size());
  // Cuts fall on block borders, where a shortened archive can look complete. The last one, at end,
  // holds every entry but no end marker, and must be refused too.
  for (std::size_t size = 0; size <= end; size += 512) {
    // A new folder for each cut, so files from one attempt cannot affect the next.
    qm::testkit::ScratchDir dest("qm-shell-tar");
    EXPECT_FALSE(UnpackTar(std::string_view(tar.value()).substr(0, size), dest.path())) << size;
  }
}

// Checks each refusal by its exact message, with one ordinary entry first to show that the
// helper's archives do unpack. In the pair with a link to "..", the link is accepted and the error
// names the entry written through it.
TEST(Tar, UnsafeEntriesAreRefused) {
  const struct {
    std::string archive;
    std::string error;  // "" when it unpacks
  } cases[] = {
      {TarEntry("./a/b.txt", '0', "b"), ""},
      {TarEntry("../b.txt", '0', "b"), "The update package holds a name with \"..\": ../b.txt"},
      {TarEntry("a/../../b", '0', "b"), "The update package holds a name with \"..\": a/../../b"},
      {TarEntry("/etc/b", '0', "b"), "The update package holds an absolute name: /etc/b"},
      {TarEntry("out", '2', {}, "/etc") , "The update package holds an absolute link: out"},
      {TarEntry("out", '2', {}, "..") + TarEntry("out/b", '0', "b"), "The update package writes through a link: out/b"},
      {TarEntry("hard", '1', {}, "a"), "The update package holds an entry of an unsupported kind: hard"},
      {TarEntry("a", '0', "abc").substr(0, 600), "The update package ends inside an entry"},
  };
  for (const auto& c : cases) {
    qm::testkit::ScratchDir dest("qm-shell-tar");
    std::string archive = c.archive;
    // Whole archives get the two zero blocks that end a tar. The one cut to 600 bytes is 512 of
    // header and 88 of its body block, so it is left without them.
    if (archive.size() % 512 == 0) archive += std::string(1024, '\0');
    const auto out = UnpackTar(archive, dest.path());
    if (c.error.empty()) {
      EXPECT_TRUE(out) << out.error();
    } else {
      ASSERT_FALSE(out) << c.error;
      EXPECT_EQ(out.error(), c.error);
    }
  }
  std::string damaged = TarEntry("a", '0', "abc");
  // Changes a name byte after the checksum was written, so the stored sum is one too low. The
  // header is refused before the folder, which need not exist, matters.
  damaged[0] = 'b';
  EXPECT_EQ(UnpackTar(damaged, "/nonexistent").error(), "The update package has a damaged entry header");
}

// A folder entry never changes a folder outside the tree: not through a
// link of the tree, not through a name that a NUL byte cuts short.
TEST(Tar, FolderEntriesStayInTheTree) {
  // A pax record starts with its own total length: "12 path=" is 8 bytes, then two dots, a NUL and
  // a newline make 12. The explicit length keeps the NUL; a name cut there would be "..".
  const std::string pax_record = std::string("12 path=..\0\n", 12);
  const struct {
    std::string archive;
    std::string error;
  } cases[] = {
      {TarEntry("out", '2', {}, "..") + TarEntry("out", '5'), "The update package writes through a link: out"},
      {TarEntry("PaxHeader", 'x', pax_record) + TarEntry("dir", '5'), "The update package holds a name with a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    qm::testkit::ScratchDir scratch("qm-shell-tar");
    // The tree lies one level inside the scratch folder, so ".." from it is a folder whose mode
    // the test can watch.
    const std::string dest = scratch.path() + "/tree";
    fs::create_directory(dest);
    ::chmod(scratch.path().c_str(), 0700);
    const auto out = UnpackTar(c.archive + std::string(1024, '\0'), dest);
    EXPECT_FALSE(out);
    if (!out) {
      EXPECT_EQ(out.error(), c.error);
    }
    struct stat st {};
    ASSERT_EQ(::stat(scratch.path().c_str(), &st), 0);
    // The entries carry mode 0755, so a folder entry applied to the parent would change its 0700.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace
}  // namespace qm::shell::updater
