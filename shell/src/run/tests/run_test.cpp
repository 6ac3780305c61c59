// The run's pieces without a display: the start-up fit, the single-instance
// hand-over, deep links, the context thread, the asset scope's widening,
// the application handle without a window and the program's command table.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "shell/app/AppContext.h"
#include "shell/app/Assets.h"
#include "shell/auth/Manager.h"
#include "shell/lifecycle/AccountInputs.h"
#include "shell/run/App.h"
#include "shell/run/DeepLink.h"
#include "shell/run/Fit.h"
#include "shell/run/Run.h"
#include "shell/run/Setup.h"
#include "shell/run/SingleInstance.h"
#include "shell/run/Wiring.h"
#include "shell/testing/Doubles.h"
#include "shell/testing/Env.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::run {
namespace {

using namespace std::chrono_literals;

// Each expected size is 80 % of the work area less the frame, and the window is then centred. In
// the first case 1920x1040 gives 1536x832; the 16x39 frame leaves 1520x793, so the width stays
// 1440 and the height drops to 793. The outer size is then 1456x832, placed at (1920-1456)/2 = 232
// and (1040-832)/2 = 104.
TEST(Fit, WorkAreaCases) {
  struct Case {
    const char* what;
    // The initialisers give the work area's origin and size, the scale, then the window's outer
    // and inner sizes. The frame is the difference of the last two, so equal sizes mean no frame.
    FitInput in;
    FitResult out;
  } cases[] = {
      {"1920x1040 at 1.0, frame 16x39", {{0, 0}, {1920, 1040}, 1.0, {1456, 939}, {1440, 900}},
       {{760, 600}, {1440, 793}, {232, 104}}},
      {"same at an offset origin", {{1920, 30}, {1920, 1040}, 1.0, {1456, 939}, {1440, 900}},
       {{760, 600}, {1440, 793}, {2152, 134}}},
      {"800x600 at 1.5, no frame", {{0, 0}, {800, 600}, 1.5, {1440, 900}, {1440, 900}},
       {{640, 480}, {640, 480}, {80, 60}}},
      {"640x480 at 1.0: smaller than the minimum", {{0, 0}, {640, 480}, 1.0, {1440, 900}, {1440, 900}},
       {{512, 384}, {512, 384}, {64, 48}}},
      {"a small window grows to the minimum", {{0, 0}, {3840, 2160}, 2.0, {800, 600}, {800, 600}},
       {{1520, 1200}, {1520, 1200}, {1160, 480}}},
      {"a frame wider than the share leaves 1 pixel", {{0, 0}, {100, 100}, 1.0, {500, 500}, {10, 10}},
       {{1, 1}, {1, 1}, {0, 0}}},
  };
  // The minimum is 760x600 times the scale, but it is cut to the same share: at 1.5 it would be
  // 1140x900, and 800x600 allows only 640x480. In the last case the 490-pixel frame exceeds the
  // 80-pixel share, so the inner size stops at 1 and the position stays at the area's origin
  // instead of going negative.
  for (const Case& c : cases) {
    const FitResult got = FitMainWindow(c.in);
    EXPECT_EQ(got.min_inner, c.out.min_inner) << c.what;
    EXPECT_EQ(got.inner, c.out.inner) << c.what;
    EXPECT_EQ(got.outer_position, c.out.outer_position) << c.what;
  }
}

TEST(Fit, RoundsHalvesAwayAndClamps) {
  // 0.5 is the telling half: rounding to even would give 0. Negative values end at 0 and large
  // ones at the greatest 32-bit value, because converting an out-of-range double to an unsigned
  // integer is undefined in C++.
  const std::pair<double, std::uint32_t> cases[] = {
      {0.5, 1}, {1.5, 2}, {2.4999, 2}, {-3.0, 0}, {1e12, 4294967295u}, {4294967295.4, 4294967295u}};
  for (const auto& [value, want] : cases) EXPECT_EQ(RoundPixels(value), want) << value;
}

TEST(InstanceMessage, RoundTripAndRefusals) {
  // The escaped quotes and the two-byte UTF-8 character must survive the encoding unchanged.
  const InstanceMessage message{{"/usr/bin/quillmere_desk", "quillmere://open?x=\"1\"", "\xc3\xa9"}, "/home/u", "tok"};
  const auto back = DecodeInstanceMessage(EncodeInstanceMessage(message));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), message);
  // In order: empty text, a non-object, a missing token, a non-string argument, argv that is not a
  // list, a null cwd, an unclosed object, text that is not JSON, and a repeated key. The repeated
  // cwd is refused rather than letting one of the two values win.
  for (const char* bad : {"", "[]", "{\"argv\":[],\"cwd\":\"/\"}", "{\"argv\":[1],\"cwd\":\"/\",\"token\":\"\"}",
                          "{\"argv\":\"x\",\"cwd\":\"/\",\"token\":\"\"}", "{\"argv\":[],\"cwd\":null,\"token\":\"\"}",
                          "{\"argv\":[],\"cwd\":\"/\",\"token\":\"\"", "garbage",
                          "{\"argv\":[],\"cwd\":\"/\",\"cwd\":\"/x\",\"token\":\"\"}"}) {
    EXPECT_FALSE(DecodeInstanceMessage(bad).ok()) << bad;
  }
  // Nesting far beyond any message is refused, not recursed into.
  EXPECT_FALSE(DecodeInstanceMessage(std::string(100000, '[') + std::string(100000, ']')).ok());
}

TEST(InstanceMessage, TokenFromTheEnvironment) {
  testing::EnvGuard env;
  struct Case {
    std::optional<std::string> activation, startup;
    std::string want;
  } cases[] = {{"act-1", "id_TIME42", "act-1"}, {std::nullopt, "id_TIME42", "id_TIME42"}, {"", "id", "id"},
               {std::nullopt, std::nullopt, ""}};
  // The activation token wins over the startup id. An empty one counts as absent, so the third
  // case falls through to "id"; with neither variable the token is empty, which is not an error.
  for (const Case& c : cases) {
    env.Set("XDG_ACTIVATION_TOKEN", c.activation);
    env.Set("DESKTOP_STARTUP_ID", c.startup);
    EXPECT_EQ(OwnInstanceMessage({"p"}).activation_token, c.want);
  }
}

// The messages a listening first copy receives.
class Arrivals {
 public:
  auto Listen() {
    // The callback keeps a pointer to this object, so an Arrivals has to outlive the guard
    // returned here. The tests declare it before the guard, which destroys it after.
    return InstanceGuard::Listen([this](InstanceMessage m) {
      std::lock_guard<std::mutex> lock(mutex_);
      got_.push_back(std::move(m));
      arrived_.notify_all();
    });
  }
  // The first message, waited for up to 5 s (none: an empty message).
  InstanceMessage First() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before waiting, so a message that came before this call is not
    // missed. Nothing is taken out of the list, and later calls return the same message.
    if (!arrived_.wait_for(lock, 5s, [&] { return !got_.empty(); })) return {};
    return got_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<InstanceMessage> got_;
};

// The first copy's guard gets a later copy's message, also when the later
// one comes before the first listens.
TEST(SingleInstance, LaterStartIsHandedOver) {
  testkit::ScratchDir runtime;
  testing::EnvGuard env;
  // A fresh runtime folder keeps the claim apart from a desk already running in the user's session
  // and from the other tests.
  env.Set("XDG_RUNTIME_DIR", runtime.path());
  ASSERT_EQ(ClaimInstance(OwnInstanceMessage({"first"})).value(), InstanceRole::First);

  const InstanceMessage later{{"/bin/desk", "quillmere://x"}, "/tmp", "token-7"};
  // The claim blocks while it retries, so it needs its own thread: this one still has to start the
  // listener that the claim is waiting for.
  auto handed = std::async(std::launch::async, [&] { return ClaimInstance(later, 5s); });
  std::this_thread::sleep_for(200ms);  // the later copy retries meanwhile

  Arrivals arrivals;
  auto guard = arrivals.Listen();
  ASSERT_TRUE(guard.ok()) << guard.error();
  const auto role = handed.get();
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(role.value(), InstanceRole::HandedOver);
  EXPECT_EQ(arrivals.First(), later);
}

TEST(SingleInstance, NobodyListeningGivesUp) {
  testkit::ScratchDir runtime;
  testing::EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", runtime.path());
  ASSERT_EQ(ClaimInstance(OwnInstanceMessage({"first"})).value(), InstanceRole::First);
  auto later = std::async(std::launch::async, [] { return ClaimInstance(OwnInstanceMessage({"later"}), 300ms); });
  const auto role = later.get();
  // With the role taken but no listener, the later start gets an error once its 300 ms are over;
  // it must not become a second First.
  ASSERT_FALSE(role.ok());
  EXPECT_NE(role.error().find("did not take this start"), std::string::npos) << role.error();
}

// A peer that sends its message a byte at a time and never ends it is cut
// off: the next start is still taken, and the guard still stops.
TEST(SingleInstance, ADrippingPeerDoesNotHoldTheListener) {
  testkit::ScratchDir runtime;
  testing::EnvGuard env;
  env.Set("XDG_RUNTIME_DIR", runtime.path());
  ASSERT_EQ(ClaimInstance(OwnInstanceMessage({"first"})).value(), InstanceRole::First);
  Arrivals arrivals;
  auto guard = arrivals.Listen();
  ASSERT_TRUE(guard.ok()) << guard.error();

  const int drip = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(drip, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = InstanceSocketPath();
  // Strictly less leaves room for the terminating zero, which the zeroed address already supplies.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(connect(drip, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  std::atomic<bool> stop{false};
  std::thread dripper([&] {
    // 100 bytes at 100 ms apart last about 10 s, longer than the 6 s the later claim waits. The
    // claim can therefore succeed only if the listener gives up on this peer by itself. A space is
    // blank JSON, so the bytes never add up to a message.
    for (int i = 0; i < 100 && !stop; ++i) {
      // Once the listener has closed the connection, MSG_NOSIGNAL makes the send fail instead of
      // raising SIGPIPE, which would end the test program.
      if (send(drip, " ", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(300ms);  // the listener is reading the dripper now

  const InstanceMessage later{{"/bin/desk", "quillmere://after-drip"}, "/tmp", ""};
  const auto role = std::async(std::launch::async, [&] { return ClaimInstance(later, 6s); }).get();
  // The thread is joined before the socket closes, so it cannot send on a closed or reused
  // descriptor. Both come before the assertions, because a failed ASSERT returns at once and
  // destroying a joinable thread terminates the program.
  stop = true;
  dripper.join();
  close(drip);
  ASSERT_TRUE(role.ok()) << role.error();
  EXPECT_EQ(role.value(), InstanceRole::HandedOver);
  // The later start's message is the first to arrive, so the dripper's unfinished input was not
  // delivered as one.
  EXPECT_EQ(arrivals.First(), later);
}

TEST(DeepLinks, OneUrlRule) {
  const std::vector<std::string> schemes{"quillmere"};
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> want;
  } cases[] = {
      {{"desk", "quillmere://auth/callback?code=1"}, "quillmere://auth/callback?code=1"},
      {{"desk", "QUILLMERE:open"}, "QUILLMERE:open"},
      {{"desk"}, std::nullopt},
      {{"desk", "quillmere://a", "quillmere://b"}, std::nullopt},
      {{"desk", "--show-main-window"}, std::nullopt},
      {{"desk", "https://quillmere.app/"}, std::nullopt},
      {{"desk", "quillmere"}, std::nullopt},
  };
  // A link counts only when it is the sole argument after the program name. The scheme is matched
  // without regard to case, yet the URL comes back as written; a bare "quillmere" without a colon
  // is no link.
  for (const Case& c : cases) EXPECT_EQ(DeepLinkOf(c.argv, schemes), c.want) << c.argv.back();
}

TEST(DeepLinks, SchemesFromTheContextAndHandOver) {
  const app::AppContext context = app::BuildAppContext(app::EmbeddedAssets(), app::EmbeddedIcons(), "/nowhere");
  const auto schemes = DeepLinkSchemes(context.Facility("deep-link"));
  EXPECT_EQ(schemes, std::vector<std::string>{"quillmere"});

  testing::RecordingAppHandle page;
  DeepLinks links(schemes, {"desk", "quillmere://start"}, page);
  EXPECT_EQ(links.StartUrls(), std::vector<std::string>{"quillmere://start"});
  std::vector<std::string> heard;
  links.Listen([&](const base::Json& urls) { heard.push_back(base::CompactJson(urls)); });
  // Two arguments follow the program name here, so the one-URL rule finds no link and neither the
  // listener nor the page hears of it.
  links.HandOver({"desk", "--after-pid=4", "quillmere://ignored"});
  links.HandOver({"desk", "quillmere://second"});
  // The start URL is not replayed to a listener added later; it has to be read from StartUrls.
  EXPECT_EQ(heard, std::vector<std::string>{R"(["quillmere://second"])"});
  EXPECT_EQ(page.log.Calls(), std::vector<std::string>{R"(Emit deep-link://new-url ["quillmere://second"])"});
  EXPECT_EQ(links.Current(), "quillmere://second");
}

TEST(ContextThread, NamedWithItsStack) {
  std::string name;
  std::size_t stack = 0;
  const ContextOutcome built = BuildContextOnThread([&] {
    char buffer[64] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    // The size is read from inside the running thread, so it is the stack actually granted and not
    // just the one asked for.
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    app::AppContext context;
    context.product_name = "built";
    return context;
  });
  ASSERT_TRUE(built.context);
  EXPECT_EQ(built.context->product_name, "built");
  // Linux keeps at most 15 characters of a thread name; this is exactly 15, counting the trailing
  // space.
  EXPECT_EQ(name, "generated desk ");
  EXPECT_GE(stack, kContextThreadStack);

  // The return type is spelled out because a lambda that only throws would otherwise return void.
  // The exception has to be caught on the builder's thread, where an escaping one would end the
  // program; it comes back as the panic text, apart from thread_failed, which stays false.
  const ContextOutcome failed = BuildContextOnThread([]() -> app::AppContext { throw std::runtime_error("no assets"); });
  EXPECT_FALSE(failed.context);
  EXPECT_FALSE(failed.thread_failed);
  EXPECT_EQ(failed.panic, "no assets");
}

TEST(AssetScope, RefusedFolderIsLoggedAndTheOtherStillAdded) {
  testkit::ScratchDir dir;
  const std::string good = dir.File("library/icon");
  // The good folder stands once after a refused one and once before two, an empty path and one
  // that is not valid UTF-8, so a refusal may neither stop the loop nor undo an earlier folder.
  for (const std::vector<std::string>& folders :
       {std::vector<std::string>{"relative/ai/icon", good}, std::vector<std::string>{good, "", "/bad\xff/icon"}}) {
    app::AssetScope scope({});
    testing::LogCapture log;
    WidenAssetScope(scope, folders);
    EXPECT_EQ(scope.roots(), std::vector<std::string>{good});
    std::vector<std::string> warnings;
    for (const auto& r : log.Records()) {
      if (r.level == logging::Level::Warn) warnings.push_back(r.message);
    }
    // One warning per refused folder: 1 for the first list, 2 for the second.
    ASSERT_EQ(warnings.size(), folders.size() - 1) << folders.front();
    EXPECT_EQ(warnings.front().rfind("failed to allow asset access to ", 0), 0u) << warnings.front();
  }
}

TEST(AppHandle, WithoutAWindowStaysSilent) {
  const app::AppContext context = app::BuildAppContext(app::EmbeddedAssets(), app::EmbeddedIcons(), "/nowhere");
  App handle(context);
  testing::LogCapture log;
  // No window has been attached to the handle, so these four calls must do nothing and not even
  // log.
  handle.Emit("engine-status", {{"state", "crashed"}});
  handle.ShowMain();
  handle.HideMain();
  handle.UseActivationToken("token");
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(handle.PluginSettings(), context.facilities);
}

TEST(Wiring, EverySubsystemsCommandsHaveBodies) {
  auto inputs = lifecycle::BuildAccountInputs();
  ASSERT_TRUE(inputs.ok()) << inputs.error();
  const auto account = MakeAccountManager(std::move(inputs.value()));
  services::NullAppHandle app;
  const services::Services services = ProgramServices(app, account.get());
  // The services must refer to this very manager, not another account. The cast converts to the
  // base class first, since a base's address can differ from that of the whole object.
  EXPECT_EQ(&services.account, static_cast<services::Account*>(account.get()));
  commands::EventStream& events = ProgramEventStream(services.usage);
  const services::CommandTable table = ProgramTable(services, events, account.get());
  for (const char* name :
       {"start_engine", "reset_engine", "start_event_stream", "load_download_manifest", "download_manifest_item",
        "set_device_volume", "subscribe_device_levels", "soundboard_play", "soundboard_get_dot", "file_create_sound",
        "ai_audition", "ai_start", "get_fmod_errors", "set_local_voice_preset", "set_scene", "set_telemetry_enabled",
        "list_ai_voice_preflight", "set_ai_mode_preference", "get_virtual_mic_status", "repair_virtual_microphone",
        "auth_bootstrap", "auth_logout", "set_realtime_mode", "prepare_update_install", "download_ai_voice"}) {
    const auto entry = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.name == name; });
    ASSERT_NE(entry, table.end()) << name;
    // A name in the table is not enough: an entry whose body is empty would be listed but could
    // not run.
    EXPECT_TRUE(static_cast<bool>(entry->body)) << name;
  }
}

}  // namespace
}  // namespace qm::shell::run
