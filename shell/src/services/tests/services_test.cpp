/*
 * Runs one start routine against two bundles of services: the defaults, which must answer without
 * having any effect, and the recording doubles, whose logs must show each call. StartAll reaches
 * its neighbours through the Services value alone, so the same routine serves both tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/services/Services.h"
#include "shell/testing/Doubles.h"

using namespace qm::shell::services;
using qm::shell::base::Json;
using qm::shell::testing::RecordingServices;

namespace {

// A subsystem's start that talks to its neighbours only through the bundle.
void StartAll(Services s) {
  s.usage.TrackEvent("app_start", Json{{"launch_source", "direct"}});
  (void)s.telemetry.Init("app");
  (void)s.device_threads.StartDeviceWatcher(s.app);
  (void)s.device_threads.StartVolumeWorker(s.app);
  s.account.HandleDeepLink("quillmere://auth/callback");
  s.app.Emit("engine-status", Json{{"state", "stopped"}});
  s.app.ShowMain();
  (void)s.downloads.CancelAiDownloads();
  (void)s.virtual_mic.Inspect();
  (void)s.ai_catalog.ModeSettings();
}

}  // namespace

TEST(Services, DefaultsSucceedAndDoNothing) {
  Services s = DefaultServices();
  StartAll(s);
  EXPECT_TRUE(s.telemetry.Init("app").ok());
  EXPECT_TRUE(s.device_threads.StartDeviceWatcher(s.app).ok());
  EXPECT_TRUE(s.downloads.CancelAiDownloads().empty());
  EXPECT_FALSE(s.virtual_mic.Inspect().device_present);
  EXPECT_FALSE(s.ai_catalog.ModeSettings().quality);
  // A lookup is the exception among the defaults: it fails, so a caller has to check the result
  // before using a voice.
  EXPECT_FALSE(s.ai_catalog.FindVoice("alto").ok());
}

TEST(Services, DoublesRecordEachCall) {
  RecordingServices doubles;
  // StartAll discards this answer, and the log expected below holds the call's name alone.
  doubles.downloads.cancelled = {{"ai.alto", true}};
  StartAll(doubles.Bundle());
  // Each service has a log of its own, so order is checked within a service but not between two of
  // them. JSON arguments appear in compact form.
  EXPECT_EQ(doubles.usage.log.Calls(), std::vector<std::string>{R"(TrackEvent app_start {"launch_source":"direct"})"});
  EXPECT_EQ(doubles.telemetry.log.Calls(), std::vector<std::string>{"Init app"});
  EXPECT_EQ(doubles.device_threads.log.Calls(), (std::vector<std::string>{"StartDeviceWatcher", "StartVolumeWorker"}));
  EXPECT_EQ(doubles.account.log.Calls(), std::vector<std::string>{"HandleDeepLink quillmere://auth/callback"});
  EXPECT_EQ(doubles.app.log.Calls(), (std::vector<std::string>{R"(Emit engine-status {"state":"stopped"})", "ShowMain"}));
  EXPECT_EQ(doubles.downloads.log.Calls(), std::vector<std::string>{"CancelAiDownloads"});
}
