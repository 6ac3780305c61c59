// The uploader against a fake TLS collector: the schedule, slices of 100,
// the answers and what they move, the rejected list's cap, pruning, and the
// loop's first check before its first sleep.
#include "shell/telemetry/Upload.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "Fixture.h"
#include "shell/base/Clock.h"
#include "shell/base/JsonReader.h"
#include "shell/testing/FakeWeb.h"
#include "shell/testing/LogCapture.h"

namespace qm::shell::telemetry {
namespace {

using qm::shell::testing::FakeReply;
using qm::shell::testing::FakeRequest;
using qm::shell::testing::FakeWebService;
using qm::shell::testing::MakeReply;

constexpr const char* kDeferred = "[telemetry] upload deferred until the next scheduled window";

// Cuts to whole seconds, the unit in which the store keeps next_upload_at.
std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The event ids of a request body.
std::vector<std::string> SentIds(const FakeRequest& request) {
  std::vector<std::string> out;
  // The last argument turns exceptions off. Bad JSON gives a discarded value, which is not an
  // object, so the function returns an empty list.
  auto body = base::JsonValue::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("events")) return out;
  for (const auto& e : body["events"]) out.push_back(e.value("event_id", std::string()));
  return out;
}

// The telemetry warnings captured.
std::vector<std::string> Warnings(const qm::shell::testing::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.Records()) {
    // Filtering by level and target keeps log lines of other modules out of the exact comparisons
    // below.
    if (r.level == logging::Level::Warn && r.target == kTarget) out.push_back(r.message);
  }
  return out;
}

std::string Accept(const std::vector<std::string>& ids) {
  // The extra member makes every accepting answer also check that unknown fields are ignored.
  base::JsonValue body = {{"accepted_event_ids", ids}, {"other", 1}};
  return body.dump();
}

// Runs the real client against a local TLS server, so certificates, headers and redirects behave
// as on the wire. A test queues events with Queue(), runs one round with Check(), and then
// compares the stored lists with what the collector received.
class Uploader : public testing::TelemetryFixture {
 protected:
  void SetUp() override {
    TelemetryFixture::SetUp();
    testkit::WriteFile(scratch_.File("ca.pem"), collector_.CertificatePem());
    const std::string ca = scratch_.File("ca.pem");
    const int port = collector_.port();
    // The lambda copies the path and the port, so it does not depend on locals of SetUp when a
    // client is made later.
    config_.adjust_client = [ca, port](http::ClientSettings& s) {
      s.ca_file = ca;
      s.use_proxy = false;
      // The entry has curl's form of host, port, target host and target port. The URL and the
      // certificate check keep the name collect.example.test while the connection goes to the
      // local port. The proxy is off so that one set on the machine cannot take the requests.
      s.connect_to = {"collect.example.test:443:127.0.0.1:" + std::to_string(port)};
    };
    state_ = Start();
    ASSERT_TRUE(state_ && state_->endpoint);
  }

  // Queues `count` events (occurred now unless given) and makes the window due.
  std::vector<Event> Queue(std::size_t count, std::optional<std::string> occurred = std::nullopt) {
    std::vector<Event> made;
    for (std::size_t i = 0; i < count; ++i) {
      // The properties are given with z_key before a_key on purpose, so that a test can see them
      // sorted in the request.
      made.push_back(Event{"Info_Start", NewId().value(), std::string(1, 'd'), std::string(1, 'i'), std::string(1, 's'),
                           occurred.value_or(TimeText(now_)), std::string("1.1"),
                           base::JsonValue{{"z_key", 1}, {"a_key", "x"}}});
    }
    const std::int64_t now = Seconds(now_);
    // Appends behind whatever is already queued and sets the window to the current time, which
    // makes the next Check() due at once without moving the clock.
    EXPECT_TRUE(Transact(Handle(), [&](Disk& disk) -> base::Status {
      disk.events.insert(disk.events.end(), made.begin(), made.end());
      disk.next_upload_at = now;
      return base::Done{};
    }));
    return made;
  }
  void Check() {
    // The clock is read through the lambda on each call, so a later change of now_ takes effect.
    UploadCheck(*state_, [this] { return now_; });
  }
  static std::vector<std::string> Ids(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.event_id);
    return out;
  }

  // Constructed before SetUp runs, so the port and the certificate are known there. It is also
  // declared before state_ and therefore outlives it.
  FakeWebService collector_{FakeWebService::Options{true, {"collect.example.test"}, 0}};
  std::shared_ptr<TelemetryState> state_;
  qm::shell::testing::LogCapture logs_;
  // Clears the two lists only. The identity, the switch and the drop count carry over to the next
  // row.
  void Reset() {
    ASSERT_TRUE(Transact(Handle(), [](Disk& disk) -> base::Status {
      disk.events.clear();
      disk.rejected.clear();
      return base::Done{};
    }));
  }
};

TEST_F(Uploader, ScheduleStepPlansTheNextWindow) {
  const std::int64_t now = Seconds(now_);
  // An upload is due when the planned time has been reached, collection is on and something is
  // queued. A planned time more than one interval ahead, such as two days, is pulled back to 6
  // hours from now, which helps after the system clock was set back. Exactly one interval ahead is
  // still kept. A time that has been reached moves on even when nothing can be sent.
  const struct {
    std::optional<std::int64_t> next;
    bool enabled;
    std::size_t events;
    bool due;
    std::optional<std::int64_t> after;  // none: now + 6 h
  } cases[] = {
      {std::nullopt, true, 3, false, std::nullopt},
      {now, true, 3, true, std::nullopt},
      {now - 100, true, 3, true, std::nullopt},
      {now + 2 * 86400, true, 3, false, std::nullopt},
      {now + kUploadInterval, true, 3, false, now + kUploadInterval},
      {now + 100, true, 3, false, now + 100},
      {now, false, 3, false, std::nullopt},
      {now, true, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.next) + " enabled " + std::to_string(c.enabled));
    ASSERT_TRUE(Transact(Handle(), [&](Disk& disk) -> base::Status {
      disk.enabled = c.enabled;
      disk.events.assign(c.events,
                         Event{"Info_Start", "e", "d", "i", "s", TimeText(now_), "1.1", base::JsonValue::object()});
      disk.next_upload_at = c.next;
      return base::Done{};
    }));
    // The step stores the new time itself, before anything is sent. A failed upload therefore
    // waits for the next window and is not tried again at every check.
    auto due = ScheduleStep(Handle(), now);
    ASSERT_TRUE(due.ok()) << due.error();
    EXPECT_EQ(due.value(), c.due);
    EXPECT_EQ(Stored().next_upload_at, c.after.value_or(now + kUploadInterval));
  }
}

TEST_F(Uploader, SendsSlicesOfAHundredInQueueOrderWithoutCredentials) {
  // Accepts whatever arrives, so each slice leaves the queue and the same round goes on to the
  // next.
  collector_.Route("/v1/events", [](const FakeRequest& r) { return MakeReply(200, Accept(SentIds(r))); });
  // 250 events make slices of 100, 100 and 50, all sent within one check.
  const std::vector<Event> queued = Queue(250);
  Check();
  const auto requests = collector_.Requests("/v1/events");
  ASSERT_EQ(requests.size(), 3u);
  std::vector<std::string> sent;
  std::vector<std::size_t> sizes;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    // An absent header reads as an empty text here, so this also checks that no cookie was sent.
    EXPECT_EQ(r.Header("cookie"), "");
    EXPECT_EQ(r.Header("authorization"), "");
    EXPECT_EQ(r.Header("user-agent"), "Quillmere/1.0.0");
    const auto ids = SentIds(r);
    sizes.push_back(ids.size());
    sent.insert(sent.end(), ids.begin(), ids.end());
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(sent, Ids(queued));
  EXPECT_TRUE(Stored().events.empty());
  EXPECT_TRUE(Warnings(logs_).empty());
  // Compact, every object's keys in byte order.
  const std::string& body = requests[0].body;
  // Spells out the expected bytes of the first event. "event" sorts before "event_id", and a_key
  // now comes before z_key although Queue() gave them the other way round.
  const std::string first = R"({"events":[{"device_id":"d","event":"Info_Start","event_id":")" + queued[0].event_id +
                            R"(","install_id":"i","occurred_at":")" + queued[0].occurred_at +
                            R"(","properties":{"a_key":"x","z_key":1},"schema_version":"1.1","session_id":"s"},)";
  EXPECT_EQ(body.substr(0, first.size()), first);
}

TEST_F(Uploader, PartialAcceptRemovesOnlyTheAcceptedEvent) {
  const std::vector<Event> queued = Queue(3);
  // The answer names the first event twice and an id that was never sent. Neither the repeat nor
  // the foreign id may remove one of the other two events.
  collector_.Reply("/v1/events", MakeReply(200, Accept({queued[0].event_id, "foreign", queued[0].event_id})));
  Check();
  EXPECT_EQ(Ids(Stored().events), (std::vector<std::string>{queued[1].event_id, queued[2].event_id}));
  // An answer that moves at least one event counts as progress, so nothing is logged although two
  // events remain.
  EXPECT_TRUE(Warnings(logs_).empty());
}

// Covers answers that accept nothing of ours, bodies of the wrong shape, a server error, a
// redirect and a missing authorisation. All end alike: the events stay queued, none is rejected,
// the window moves one interval on and one warning is logged.
TEST_F(Uploader, AnswersThatMoveNothing) {
  const struct {
    FakeReply reply;
  } cases[] = {
      {MakeReply(200, R"({"accepted_event_ids":[]})")},
      {MakeReply(200, R"({"accepted_event_ids":["someone-else"]})")},
      {MakeReply(200, "not json")},
      {MakeReply(200, R"({"accepted_event_ids":"text"})")},
      {MakeReply(200, R"([])")},
      {MakeReply(503, "{}")},
      {MakeReply(302, "", {{"Location", "/v1/elsewhere"}})},
      {MakeReply(401, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.reply.status) + " " + c.reply.body);
    Reset();
    const std::vector<Event> queued = Queue(2);
    collector_.Reply("/v1/events", c.reply);
    // The redirect target would accept everything. If the client followed the 302, both the
    // emptied queue and the request seen there would show it.
    collector_.Reply("/v1/elsewhere", MakeReply(200, Accept(Ids(queued))));
    // A capture for each row, so the single expected warning is not mixed with those of earlier
    // rows.
    qm::shell::testing::LogCapture logs;
    Check();
    const Disk disk = Stored();
    EXPECT_EQ(Ids(disk.events), Ids(queued));
    EXPECT_TRUE(disk.rejected.empty());
    EXPECT_EQ(Seconds(now_) + kUploadInterval, disk.next_upload_at);
    EXPECT_EQ(Warnings(logs), std::vector<std::string>{kDeferred});
    EXPECT_TRUE(collector_.Requests("/v1/elsewhere").empty());
  }
}

TEST_F(Uploader, RefusedBatchIsSentOneByOne) {
  const std::vector<Event> queued = Queue(100);
  // Batches are refused; singles: every third refused, the rest accepted,
  // and the 90th answered 503.
  collector_.Route("/v1/events", [&queued](const FakeRequest& r) {
    const auto ids = SentIds(r);
    // The 413 for more than one event is what makes the uploader fall back to sending the events
    // of this slice singly.
    if (ids.size() != 1) return MakeReply(413);
    std::size_t at = 0;
    while (at < queued.size() && queued[at].event_id != ids[0]) ++at;
    // Index 89 is the 90th event. 89 is not a multiple of 3, so without this line it would have
    // been accepted, and the 503 is the sole reason why the round stops there.
    if (at == 89) return MakeReply(503);
    if (at % 3 == 0) return MakeReply(400);
    return MakeReply(200, Accept(ids));
  });
  Check();
  const Disk disk = Stored();
  std::vector<std::string> refused, left;
  // Of the indexes 0 to 88, the 30 multiples of 3 from 0 to 87 are refused and the other 59
  // accepted. A refusal concerns its own event only and does not stop the round.
  for (std::size_t i = 0; i < 89; ++i) {
    if (i % 3 == 0) refused.push_back(queued[i].event_id);
  }
  // The event that met the 503 stays queued together with the 10 behind it, which were not sent
  // singly at all.
  for (std::size_t i = 89; i < 100; ++i) left.push_back(queued[i].event_id);
  EXPECT_EQ(Ids(disk.rejected), refused);
  EXPECT_EQ(Ids(disk.events), left);
  // One refused batch and then 90 single requests, the last of them answered with 503.
  EXPECT_EQ(collector_.Requests("/v1/events").size(), 1u + 90u);
  EXPECT_EQ(Warnings(logs_), std::vector<std::string>{kDeferred});
}

TEST_F(Uploader, RefusedSingleEventMovesToRejectedAndTheCapKeepsTheNewest) {
  const std::vector<Event> one = Queue(1);
  collector_.Reply("/v1/events", MakeReply(400, "ignored"));
  Check();
  EXPECT_EQ(Ids(Stored().rejected), Ids(one));
  EXPECT_TRUE(Stored().events.empty());
  // A slice of one event is already as small as it gets, so its refusal is final and it is not
  // sent a second time.
  EXPECT_EQ(collector_.Requests("/v1/events").size(), 1u);

  now_ += std::chrono::seconds(kUploadInterval);
  std::vector<Event> all = one;
  // With the earlier one this makes 105 refused events. The list holds 100, so the 5 oldest fall
  // out, which is why the expected ids begin at index 5.
  const std::vector<Event> more = Queue(104);
  all.insert(all.end(), more.begin(), more.end());
  Check();
  const Disk disk = Stored();
  EXPECT_TRUE(disk.events.empty());
  EXPECT_EQ(Ids(disk.rejected), Ids(std::vector<Event>(all.begin() + 5, all.end())));
}

TEST_F(Uploader, ExpiredAndUnreadableEventsArePrunedFirst) {
  using std::chrono::seconds;
  const std::vector<Event> old = Queue(1, TimeText(now_ - seconds(8 * 86400)));
  // Exactly as old as the lifetime allows. It must stay, so only events strictly older expire.
  const std::vector<Event> edge = Queue(1, TimeText(now_ - seconds(kEventLifetime)));
  // An event whose time cannot be parsed has no age and would otherwise stay for ever, so it is
  // dropped like an expired one.
  const std::vector<Event> bad = Queue(1, "yesterday");
  const std::vector<Event> fresh = Queue(1);
  // Accepts nothing, so the events that survive the pruning are still in the store to be looked
  // at.
  collector_.Route("/v1/events", [](const FakeRequest&) { return MakeReply(200, Accept({})); });
  Check();
  const Disk disk = Stored();
  EXPECT_EQ(Ids(disk.events), (std::vector<std::string>{edge[0].event_id, fresh[0].event_id}));
  // The expired and the unreadable event both enter the drop count.
  EXPECT_EQ(disk.dropped_events, 2u);
  ASSERT_EQ(collector_.Requests("/v1/events").size(), 1u);
  // The request holds just the survivors, so pruning comes before the slice is built.
  EXPECT_EQ(SentIds(collector_.Requests("/v1/events")[0]), Ids(disk.events));
}

TEST_F(Uploader, Rfc3339Texts) {
  const std::int64_t base = 1709647629;  // 2024-03-05T14:07:09Z
  // Fractions are cut off, and a lower-case t or z is accepted. An offset is taken off the local
  // time: 15:07:09+01:00 is 14:07:09Z. A day that does not exist, hour 24, a missing zone, a point
  // without digits and trailing text are each refused.
  const struct {
    const char* text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2024-03-05T14:07:09Z", base},
      {"2024-03-05T14:07:09.52Z", base},
      {"2024-03-05t14:07:09z", base},
      {"2024-03-05T15:07:09+01:00", base},
      {"2024-03-05T13:07:09-01:00", base},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-30T00:00:00Z", std::nullopt},
      {"2024-03-05T14:07:09", std::nullopt},
      {"2024-03-05T14:07:09.Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"2024-03-05T14:07:09Zx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseRfc3339Seconds(c.text), c.seconds) << c.text;
}

TEST_F(Uploader, NoEndpointTouchesNothing) {
  Queue(2);
  const std::string before = testkit::ReadFile(StoreFile());
  // Queue() has made the window due, yet the file keeps its exact bytes. Without an endpoint the
  // check ends before the schedule step, so the planned time does not move either.
  state_->endpoint.reset();
  Check();
  EXPECT_EQ(testkit::ReadFile(StoreFile()), before);
  EXPECT_TRUE(collector_.Requests().empty());
}

TEST_F(Uploader, DiagnosticsSnapshotOfTheProcessWideState) {
  StateSlot slot;
  // With no state set the snapshot is an empty object, not null and not an error.
  EXPECT_EQ(DiagnosticsSnapshot(slot), base::Json::object());
  ASSERT_TRUE(slot.Set(state_));
  const base::Json snapshot = DiagnosticsSnapshot(slot);
  EXPECT_EQ(snapshot["device_id"], Stored().identity.device_id);
  EXPECT_EQ(snapshot["device_id_kind"], "user");
  EXPECT_EQ(snapshot["system_language"], UserLocale());
  EXPECT_EQ(snapshot["system_build"], OsVersion());
  // The uptime changes from run to run, so only its type is checked. Unsigned also means that it
  // cannot be negative.
  EXPECT_TRUE(snapshot["uptime_seconds"].is_number_unsigned());
  // An unreadable store gives the empty snapshot.
  testkit::WriteFile(StoreFile(), "not json");
  EXPECT_EQ(DiagnosticsSnapshot(slot), base::Json::object());
}

// Records each sleep and ends the loop at the third.
class CountingSleeper final : public base::Sleeper {
 public:
  explicit CountingSleeper(std::function<void()> between) : between_(std::move(between)) {}
  // Notes the time before it may throw, so the third sleep is in the list although between_ runs
  // only for the first two. The exception is the test's way out of UploadLoop.
  void SleepFor(base::Duration d) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
    if (sleeps.size() == 3) throw std::runtime_error("stop");
    between_();
  }
  std::vector<std::chrono::seconds> sleeps;

 private:
  std::function<void()> between_;
};

TEST_F(Uploader, LoopChecksAtOnceThenEveryMinute) {
  collector_.Route("/v1/events", [](const FakeRequest& r) { return MakeReply(200, Accept(SentIds(r))); });
  Queue(1);
  std::vector<std::size_t> requests_at_sleep;
  CountingSleeper sleeper([&] {
    // Counts the requests made before each sleep. One at the first sleep shows that the loop
    // checks before it waits.
    requests_at_sleep.push_back(collector_.Requests().size());
    if (requests_at_sleep.size() == 1) {
      // Moves the clock one interval on and queues another event, so the second check has
      // something due and the count rises to 2.
      now_ += std::chrono::seconds(kUploadInterval);
      Queue(1);
    }
  });
  // The sleeper is shared by the whole process and points to a local object here, so it has to be
  // reset before the test ends. EXPECT_THROW catches the exception, which lets the reset run.
  base::SetSleeper(&sleeper);
  EXPECT_THROW(UploadLoop(state_, [this] { return now_; }), std::runtime_error);
  base::SetSleeper(nullptr);
  EXPECT_EQ(sleeper.sleeps, std::vector<std::chrono::seconds>(3, kCheckPeriod));
  EXPECT_EQ(requests_at_sleep, (std::vector<std::size_t>{1, 2}));
}

}  // namespace
}  // namespace qm::shell::telemetry
