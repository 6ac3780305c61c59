// Generated stubs against an in-test server on 127.0.0.1.
#include <gtest/gtest.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "rudadazo.grpc.pb.h"

namespace {

// Handlers run on gRPC's threads while the tests read the plain int counters, so a test must look
// at a counter only after its call has ended.
class FakeEngine final : public rudadazo::fmod::Service {
 public:
  int mute_calls = 0;
  int select_calls = 0;

  grpc::Status SetMuteMichone2(grpc::ServerContext*, const rudadazo::BoolValueRequest2* req,
                               rudadazo::CommandReply2* reply) override {
    ++mute_calls;
    // A true request gets code 0, which serializes to an empty reply; false gets a code that has
    // to appear on the wire. The RPC status is OK in both cases, so the engine result travels only
    // in the reply.
    reply->set_code(req->value() ? 0 : 0x10001);
    return grpc::Status::OK;
  }
  grpc::Status SetSpeaker2(grpc::ServerContext*, const rudadazo::DeviceSelectRequest2*,
                           rudadazo::CommandReply2*) override {
    ++select_calls;
    return grpc::Status::OK;
  }
  grpc::Status SetSpeaker(grpc::ServerContext*, const rudadazo::Request* req,
                          rudadazo::Reply* reply) override {
    reply->set_data(req->data());
    return grpc::Status::OK;
  }
  grpc::Status SetMode2(grpc::ServerContext*, const rudadazo::ModeRequest2*,
                        rudadazo::CommandReply2*) override {
    // The exception leaves the handler on purpose: gRPC catches it at the call boundary and ends
    // the call with a status.
    throw std::runtime_error("boom");
  }
  grpc::Status GetEvent2(grpc::ServerContext*, const rudadazo::EmptyRequest2*,
                         grpc::ServerWriter<rudadazo::EngineEvent2>* writer) override {
    for (unsigned i = 0; i < 3; ++i) {
      rudadazo::EngineEvent2 ev;
      ev.set_event(i);
      ev.set_progress(0.5f * static_cast<float>(i));
      // The first event has progress 0.0, which is not written to the wire, so this flag is what
      // tells the client that the value is present.
      ev.set_has_progress(true);
      // Write returns false once the stream is broken or cancelled, and further events could not
      // be delivered.
      if (!writer->Write(ev)) break;
    }
    return grpc::Status::OK;
  }
};

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. gRPC stores the
    // chosen number in port_ during BuildAndStart, which is why the channel is created only
    // afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    ASSERT_GT(port_, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    stub_ = rudadazo::fmod::NewStub(channel_);
  }
  void TearDown() override { server_->Shutdown(); }

  // Sends raw request bytes to a path, bypassing the typed stubs.
  grpc::Status Raw(const std::string& path, const std::string& bytes, std::string* reply) {
    grpc::GenericStub generic(channel_);
    grpc::ClientContext ctx;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    grpc::Status result;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // The callback runs on a gRPC thread and writes to this function's locals by reference. They
    // stay alive because Raw does not return before done is set.
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &request, &response,
                      [&](grpc::Status s) {
                        std::lock_guard<std::mutex> lock(mu);
                        result = s;
                        done = true;
                        // Notifying with the mutex still held keeps the waiter from returning, and
                        // destroying cv, before notify_one has finished.
                        cv.notify_one();
                      });
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers a callback that finished before this wait began, as well as spurious
    // wakeups.
    cv.wait(lock, [&] { return done; });
    // On a failed call the caller's string keeps its old content.
    if (reply && result.ok()) {
      std::vector<grpc::Slice> slices;
      (void)response.Dump(&slices);
      reply->clear();
      // A message may arrive split over several slices, so they are joined in order.
      for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return result;
  }

  // Members are destroyed in reverse order. The server holds only a pointer to the service, so
  // service_ must be declared before server_ in order to outlive it.
  FakeEngine service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<rudadazo::fmod::Stub> stub_;
};

TEST_F(Loopback, UnaryCallRoundTrips) {
  grpc::ClientContext ctx;
  rudadazo::BoolValueRequest2 req;
  req.set_value(false);
  rudadazo::CommandReply2 reply;
  ASSERT_TRUE(stub_->SetMuteMichone2(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.code(), 0x10001u);
  EXPECT_EQ(service_.mute_calls, 1);
}

TEST_F(Loopback, ServerStreamDeliversEveryEvent) {
  grpc::ClientContext ctx;
  auto reader = stub_->GetEvent2(&ctx, rudadazo::EmptyRequest2());
  rudadazo::EngineEvent2 ev;
  std::vector<float> progress;
  // Read returns false at the end of the stream whether it ended well or badly; only Finish,
  // called after the last Read, tells which.
  while (reader->Read(&ev)) {
    EXPECT_TRUE(ev.has_progress());
    progress.push_back(ev.progress());
  }
  EXPECT_TRUE(reader->Finish().ok());
  // Exact comparison works because 0, 0.5 and 1 have exact float representations.
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 0.5f, 1.0f}));
}

TEST_F(Loopback, UnimplementedAndMisspelledPaths) {
  grpc::ClientContext ctx;
  rudadazo::CommandReply2 reply;
  // Not overridden by the fake: the generated base answers UNIMPLEMENTED.
  EXPECT_EQ(stub_->ReopenSystem2(&ctx, rudadazo::EmptyRequest2(), &reply).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  std::string out;
  rudadazo::BoolValueRequest2 req;
  req.set_value(true);
  // The method name is part of the wire path, so the spelling "Michone" is the contract.
  // Correcting it on one side alone gives UNIMPLEMENTED, as the next call shows.
  EXPECT_TRUE(Raw("/rudadazo.fmod/SetMuteMichone2", req.SerializeAsString(), &out).ok());
  EXPECT_EQ(Raw("/rudadazo.fmod/SetMuteMicphone2", req.SerializeAsString(), &out).error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(Loopback, InvalidUtf8NeverReachesTheTypedHandler) {
  const std::string bad("\x0A\x02\xC3\x28", 4);
  std::string out;
  // The request is parsed before the handler is invoked. The parse failure ends the call as
  // INTERNAL, and the zero counter proves that SetSpeaker2 did not run.
  EXPECT_EQ(Raw("/rudadazo.fmod/SetSpeaker2", bad, &out).error_code(),
            grpc::StatusCode::INTERNAL);
  EXPECT_EQ(service_.select_calls, 0);

  // The same bytes inside a legacy Request reach the handler untouched.
  rudadazo::Request legacy;
  legacy.set_data(std::string("\xC3\x28", 2));
  ASSERT_TRUE(Raw("/rudadazo.fmod/SetSpeaker", legacy.SerializeAsString(), &out).ok());
  rudadazo::Reply reply;
  ASSERT_TRUE(reply.ParseFromString(out));
  EXPECT_EQ(reply.data(), legacy.data());
}

TEST_F(Loopback, ExceptionInHandlerEndsAsUnknown) {
  grpc::ClientContext ctx;
  rudadazo::CommandReply2 reply;
  const grpc::Status s = stub_->SetMode2(&ctx, rudadazo::ModeRequest2(), &reply);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  // This text comes from gRPC itself; the "boom" of the exception is not passed to the client.
  EXPECT_EQ(s.error_message(), "Unexpected error in RPC handling");
}

TEST_F(Loopback, SuccessfulReplyHasNoCodeOnTheWire) {
  rudadazo::BoolValueRequest2 req;
  req.set_value(true);
  // Starting from a non-empty string shows that Raw really replaced it with an empty reply.
  std::string out = "x";
  ASSERT_TRUE(Raw("/rudadazo.fmod/SetMuteMichone2", req.SerializeAsString(), &out).ok());
  EXPECT_EQ(out, "");
}

}  // namespace
