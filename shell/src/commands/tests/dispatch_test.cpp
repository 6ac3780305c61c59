/*
 * Follows a command call through its stages: exact name lookup, argument check, the body on the
 * caller's thread or in a task, and the single reply as JSON text. Most tests use a Harness and
 * replace bodies with Bind to isolate one stage. The ReplyHandle test works on bare handles, and
 * the last test goes through the process-wide dispatcher. The table's shape is held against a JSON
 * file, so a change to the table has to reach that file too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "Harness.h"
#include "shell/base/Panic.h"
#include "shell/services/Records.h"

using namespace qm::shell;
using base::Json;
using commands::Answer;
using commands::ReplyHandle;
using commands::testing::Harness;
using commands::testing::PanicLog;
using services::ArgKind;

namespace {

// Arguments every kind of `entry` accepts.
Json ValidArgs(const services::CommandEntry& entry) {
  // Built from the entry's own argument list, so an entry added to the table is covered without a
  // change here.
  Json args = Json::object();
  for (const auto& spec : entry.args) {
    switch (spec.kind) {
      case ArgKind::Text: args[spec.key] = "x"; break;
      case ArgKind::Flag: args[spec.key] = true; break;
      case ArgKind::Float: args[spec.key] = 0.5; break;
      // 1 is within the range of each of these integer kinds, so they share a case.
      case ArgKind::U32:
      case ArgKind::I32:
      case ArgKind::U64:
      case ArgKind::Count: args[spec.key] = 1; break;
      // Needs a Choice argument to list at least one value; front() on an empty list is undefined.
      case ArgKind::Choice: args[spec.key] = spec.choices.front(); break;
      case ArgKind::Object: args[spec.key] = Json::object(); break;
      case ArgKind::Value: args[spec.key] = nullptr; break;
      case ArgKind::Channel: args[spec.key] = "qm-channel:1"; break;
    }
  }
  return args;
}

}  // namespace

// The lookup does not trim, fold case or swap dashes. A miss is reported twice: taken is false,
// and the caller still gets an error that quotes the name as sent.
TEST(Routing, OnlyTheExactNameIsFound) {
  Harness h;
  for (const std::string name : {"Set_scene", "set_scene ", " set_scene", "SET_SCENE", "set-scene", ""}) {
    const auto o = h.Call(name, {{"sceneId", "rain"}});
    EXPECT_FALSE(o.taken) << name;
    EXPECT_EQ(o.error(), "Command " + name + " not found");
  }
  const auto o = h.Call("set_scene", {{"sceneId", "rain"}});
  EXPECT_TRUE(o.taken);
  // The "not built" answer proves that the name was found and the arguments accepted, as both come
  // before the body.
  EXPECT_EQ(o.error(), "set_scene is not built yet.");
}

// Every entry without a body answers that it is not built, from its task or
// (synchronous entries) before Invoke returns.
TEST(Routing, UnbuiltEntriesAnswerNotBuilt) {
  Harness h;
  int unbuilt = 0;
  for (const auto& entry : h.table) {
    if (entry.body) continue;
    ++unbuilt;
    // Arguments must be valid here, because a bad one is reported ahead of the missing body and
    // would hide the answer under test.
    const auto o = h.Call(entry.name, ValidArgs(entry));
    ASSERT_TRUE(o.answered) << entry.name;
    EXPECT_EQ(o.error(), entry.name + " is not built yet.");
    EXPECT_EQ(o.on_caller_thread, entry.synchronous) << entry.name;
  }
  // 94 entries less the 9 that have a body. Giving another entry a body means raising the 9.
  EXPECT_EQ(unbuilt, 94 - 9);
}

TEST(Routing, BadArgumentOfSyncCommandBeforeReturnOfAsyncFromItsTask) {
  Harness h;
  const auto log = h.Call("log", {{"level", "info"}});
  EXPECT_TRUE(log.before_return);
  EXPECT_TRUE(log.on_caller_thread);
  EXPECT_EQ(log.error(), "invalid args `message` for command `log`: command log missing required key message");
  // set_scene has no body here, yet the answer is about the argument: checking comes first. It
  // arrives from the task, even though the fault could be seen before one starts.
  const auto scene = h.Call("set_scene", {{"sceneId", 5}});
  EXPECT_FALSE(scene.on_caller_thread);
  EXPECT_EQ(scene.error(),
            "invalid args `sceneId` for command `set_scene`: invalid type: integer `5`, expected a string");
}

// Two calls of one body that waits for a second arrival: both finish only if
// they run at the same time.
TEST(Routing, TwoCallsOfOneCommandRunAtOnce) {
  Harness h;
  std::mutex mutex;
  std::condition_variable arrived;
  int inside = 0;
  h.Bind("set_scene", [&](const services::CommandCall& call) -> base::Result<Json> {
    std::unique_lock<std::mutex> lock(mutex);
    ++inside;
    arrived.notify_all();
    // Waiting releases the mutex, which lets the second call in. If calls ran one after the other,
    // the first would give up after 10 s and answer "alone" instead of hanging the test.
    if (!arrived.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; })) return base::Fail("alone");
    return Json(call.args.Get<std::string>(0));
  });
  // Start, unlike Call, does not wait for the answer. With Call the first body would wait for a
  // second that had not been sent yet.
  auto first = h.Start("set_scene", {{"sceneId", "a"}});
  auto second = h.Start("set_scene", {{"sceneId", "b"}});
  const auto a = first.Wait();
  const auto b = second.Wait();
  EXPECT_EQ(a.json, "\"a\"");
  EXPECT_EQ(b.json, "\"b\"");
}

TEST(Routing, ABodyThatThrowsEndsWithoutAnAnswer) {
  Harness h;
  PanicLog panics;
  // One body for an asynchronous and a synchronous command: both must turn the exception into the
  // answer a dropped ReplyHandle gives, while its text goes to the panic log only.
  const auto throwing = [](const services::CommandCall&) -> base::Result<Json> { throw std::runtime_error("body broke"); };
  h.Bind("set_scene", throwing);
  h.Bind("log", throwing);
  const auto scene = h.Call("set_scene", {{"sceneId", "rain"}});
  EXPECT_EQ(scene.error(), "Command set_scene ended without an answer.");
  const auto log = h.Call("log", {{"level", "info"}, {"message", "m"}});
  EXPECT_TRUE(log.before_return);
  EXPECT_EQ(log.error(), "Command log ended without an answer.");
  EXPECT_EQ(panics.Panics(), (std::vector<std::string>{"body broke", "body broke"}));
}

TEST(Replies, DeclaredKeyOrderFullU64AndEngineCodes) {
  Harness h;
  h.Bind("get_fmod_errors", [](const services::CommandCall&) -> base::Result<Json> {
    // The largest 64-bit value, which must be printed in full as a number and again as text.
    // Doubles are exact only up to 2^53, so a reader that uses them needs codeText.
    Json reply = services::ToJson(services::EngineResult{"http://127.0.0.1:45145", 0xffffffffffffffffull});
    // Added in the order zeta, alpha to show that the reply keeps the order of insertion and does
    // not sort.
    reply["zeta"] = services::F32Json(37.5f);
    reply["alpha"] = services::F32Json(100.0f);
    return reply;
  });
  // A failing engine code is still a successful answer.
  h.Bind("set_scene", [](const services::CommandCall&) -> base::Result<Json> {
    // 42 * 65536 + 5 = 2752517, the number expected below.
    return services::ToJson(services::EngineResult{"http://127.0.0.1:45145", (42ull << 16) | 5});
  });
  const auto errors = h.Call("get_fmod_errors");
  EXPECT_TRUE(errors.ok);
  EXPECT_EQ(errors.json,
            R"({"endpoint":"http://127.0.0.1:45145","code":18446744073709551615,)"
            R"("codeText":"18446744073709551615","zeta":37.5,"alpha":100.0})");
  const auto scene = h.Call("set_scene", {{"sceneId", "rain"}});
  EXPECT_TRUE(scene.ok);
  EXPECT_EQ(scene.json, R"({"endpoint":"http://127.0.0.1:45145","code":2752517,"codeText":"2752517"})");
}

TEST(Replies, FloatsInTheirShortestFormNonFiniteAsNull) {
  struct Case {
    float value;
    const char* text;
  };
  // Each text is the shortest that reads back as the same float: 0.1f gives "0.1", where its value
  // widened to double would need 0.10000000149011612. 16777217 is 2^24 + 1, which a float cannot
  // hold, so it is already 16777216 before it is written. Whole numbers keep ".0", and minus zero
  // keeps its sign.
  const Case cases[] = {{37.5f, "37.5"},
                        {100.0f, "100.0"},
                        {0.1f, "0.1"},
                        {1.0f / 3.0f, "0.33333334"},
                        {-0.0f, "-0.0"},
                        {16777217.0f, "16777216.0"},
                        {-1.1872045e20f, "-1.1872045e+20"},  // the JSON writer's own form has 17 digits
                        {3.4028235e38f, "3.4028235e+38"},
                        {1e-45f, "1e-45"},
                        {__builtin_nanf(""), "null"},
                        {__builtin_inff(), "null"},
                        {-__builtin_inff(), "null"}};
  for (const auto& c : cases) EXPECT_EQ(commands::ReplyJson(services::F32Json(c.value)), c.text) << c.text;
  EXPECT_EQ(commands::ReplyJson(Json::parse(R"({"z":[1.5,-2,18446744073709551615,"t\"q\n",null,true],"a":{}})")),
            R"({"z":[1.5,-2,18446744073709551615,"t\"q\n",null,true],"a":{}})");
}

TEST(ReplyHandle, AnswersOnceFromAnyThreadAndWhenDropped) {
  // Move-only, so the duty to answer has one owner at a time.
  static_assert(!std::is_copy_constructible_v<ReplyHandle> && std::is_nothrow_move_constructible_v<ReplyHandle>);
  std::mutex mutex;
  std::vector<std::string> answers;
  // Answers can come from another thread, so the list is guarded. The body is JSON text, which is
  // why error messages appear in quotes below.
  const auto sink = [&](Answer a) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back((a.ok ? "ok " : "err ") + a.json);
  };
  {
    ReplyHandle once("log", sink);
    // The handle moves into the thread and is answered there. The first answer wins: a later
    // Reject returns false and adds nothing to the list.
    std::thread([&, r = std::move(once)]() mutable {
      EXPECT_TRUE(r.Resolve(Json{{"b", 1}, {"a", 2}}));
      EXPECT_FALSE(r.Reject("again"));
      EXPECT_FALSE(r.pending());
    }).join();
    // A handle that was moved from refuses to answer, and its destructor stays silent too, as the
    // expected list shows.
    EXPECT_FALSE(once.Resolve(1));  // moved from
  }
  { ReplyHandle dropped("set_scene", sink); }
  {
    ReplyHandle released("nope", sink);
    // Release gives up the duty to answer, so "nope" is missing from the expected list.
    released.Release();
  }
  {
    ReplyHandle first("first", sink);
    ReplyHandle second("second", sink);
    // Assigning over a pending handle answers the old call first; `first` then stands for the
    // "second" call, which gets "bad".
    first = std::move(second);  // "first" is dropped unanswered
    EXPECT_TRUE(first.Reject("bad"));
  }
  EXPECT_EQ(answers, (std::vector<std::string>{R"(ok {"b":1,"a":2})", R"(err "Command set_scene ended without an answer.")",
                                               R"(err "Command first ended without an answer.")", R"(err "bad")"}));
}

TEST(Table, ShapeAndTheWrittenJson) {
  Harness h;
  std::set<std::string> names, synchronous;
  for (const auto& entry : h.table) {
    // insert reports false for a name already present, so a duplicate entry fails here under its
    // own name.
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name;
    for (char c : entry.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << entry.name;
    if (entry.synchronous) synchronous.insert(entry.name);
  }
  EXPECT_EQ(names.size(), 94u);
  // Written out in full, so turning a command synchronous or asynchronous takes a deliberate edit
  // here.
  EXPECT_EQ(synchronous, (std::set<std::string>{"log", "log_telemetry", "open_logs_folder", "start_event_stream",
                                                "cancel_download", "cancel_ai_downloads", "get_telemetry_enabled",
                                                "updates_configured"}));
  std::ifstream file(QM_COMMAND_TABLE_JSON);
  ASSERT_TRUE(file) << QM_COMMAND_TABLE_JSON;
  // Compared as parsed JSON, so indentation does not matter. After a change to the table,
  // write_command_table can produce the file anew.
  EXPECT_EQ(Json::parse(file), commands::TableJson(h.table));
  // Stays null if no row has the name, in which case the comparison of the text below fails.
  Json play;
  for (const auto& row : commands::TableJson(h.table)) {
    if (row["name"] == "soundboard_play") play = row;
  }
  EXPECT_EQ(play.dump(), R"({"name":"soundboard_play","sync":false,"takes":["app"],"args":[)"
                         R"({"key":"soundId","kind":"text","optional":false},{"key":"volume","kind":"float","optional":false},)"
                         R"({"key":"loopEnabled","kind":"flag","optional":false},{"key":"stopOthers","kind":"flag","optional":false},)"
                         R"({"key":"muteMicphone","kind":"flag","optional":false}]})");
}

// The process's dispatcher: the shell table over the do-nothing neighbours
// until one is installed.
TEST(Routing, ProcessDispatcher) {
  // Only for commands that answer before Invoke returns: `answer` is a local captured by reference
  // and is read straight after the call.
  const auto call = [](std::string_view name, Json args) {
    std::string answer;
    const bool taken =
        commands::Invoke(name, std::move(args), nullptr, ReplyHandle(std::string(name), [&](Answer a) { answer = a.json; }));
    return std::make_pair(taken, answer);
  };
  EXPECT_EQ(call("updates_configured", Json::object()), std::make_pair(true, std::string("false")));
  // Not taken and not answered: even the text of a dropped handle does not arrive, so here the
  // caller has to report the unknown name.
  EXPECT_EQ(call("Log", Json::object()), std::make_pair(false, std::string()));
  // Static, so that the reader and the stream stay alive after the test ends.
  static services::NullEventReader reader;
  static commands::EventStream events(reader);
  services::CommandTable table = commands::ShellTable(commands::Neighbours{services::DefaultServices(), events});
  commands::BindCommand(table, "updates_configured",
                        [](const services::CommandCall&) -> base::Result<Json> { return Json("installed"); });
  services::NullAppHandle app;
  qm::shell::testing::RecordingAccount account;
  commands::InstallDispatcher(std::make_shared<commands::Dispatcher>(table, app, account));
  EXPECT_EQ(call("updates_configured", Json::object()), std::make_pair(true, std::string("\"installed\"")));
  // Installing null brings the default table back, here before the local app and account go out of
  // scope.
  commands::InstallDispatcher(nullptr);
  EXPECT_EQ(call("updates_configured", Json::object()), std::make_pair(true, std::string("false")));
}
