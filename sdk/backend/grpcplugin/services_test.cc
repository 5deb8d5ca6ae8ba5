/*
 * Exercises the framework's gRPC services through real client stubs against a server on a Unix
 * socket in a fresh temporary directory. The fixture registers four services with one builder,
 * lets a three-thread call queue serve them and gives the tests a channel. StopServer ends things
 * in a fixed order, server before queue, and is used both by tests that check what a stop does and
 * by teardown. Two further tests stand apart from the fixture: one checks the text made from a
 * method path, the other runs a server with only the catch-all service.
 */
#include "sdk/backend/grpcplugin/services.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "sdk/backend/serve.h"

namespace sdk::grpcplugin {
namespace {

// The framework services on a real server over a Unix socket.
class FrameworkServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer
    // to a literal.
    char dir[] = "/tmp/grpcplugin-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    hub_ = std::make_shared<StdioHub>();
    controller_ = std::make_unique<ControllerService>([this] {
      // Counted before the promise is set, so a test woken by the future already sees the new
      // count. A promise can be set only once: a second callback would throw at set_value.
      shutdown_calls_.fetch_add(1);
      shutdown_.set_value();
    });
    stdio_ = std::make_unique<StdioService>(hub_, /*max_buffered_bytes=*/1 << 20);
    grpc::ServerBuilder builder;
    std::string target = "unix:" + dir_ + "/s";
    builder.AddListeningPort(target, grpc::InsecureServerCredentials());
    // With the server-metrics interceptor, as the plugin serves: it changes how a call's last
    // events reach the queue.
    backend::ApplyDefaultServerOptions(builder, {});
    std::vector<backend::QueuedService*> services = {controller_.get(), &broker_, stdio_.get(),
                                                     &health_};
    // Services and the queue are tied to the builder, so both steps must come before
    // BuildAndStart. The queue starts only once the server runs, with the same list that was
    // registered.
    for (backend::QueuedService* s : services) s->Register(builder);
    queue_ = std::make_unique<backend::CallQueue>(
        builder, backend::CallQueue::Options{.max_threads = 3, .min_threads = 3});
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    queue_->Start(services);
    channel_ = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  }
  // Also runs after a test that stopped the server itself. The second StopServer then finds
  // server_ null and only calls the queue's Stop again.
  void TearDown() override {
    StopServer();
    std::filesystem::remove_all(dir_);
  }
  // Stops as the serve loop does: the server at once, then the queue, which the server must
  // outlive (its own requests for unknown methods wait on the queue too).
  void StopServer() {
    if (server_) {
      // A deadline of now cancels the calls still open instead of waiting for their clients to
      // finish.
      server_->Shutdown(std::chrono::system_clock::now());
      server_->Wait();
    }
    if (queue_) queue_->Stop();
    server_.reset();
  }

  std::string dir_;
  std::shared_ptr<StdioHub> hub_;
  std::atomic<int> shutdown_calls_{0};
  std::promise<void> shutdown_;
  std::unique_ptr<ControllerService> controller_;
  BrokerService broker_;
  std::unique_ptr<StdioService> stdio_;
  HealthService health_;
  // Declared after the services on purpose: members are destroyed in reverse order, so the server
  // and the queue go before the services they hold pointers to.
  std::unique_ptr<backend::CallQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(FrameworkServicesTest, ShutdownAnswersThenAsksToStop) {
  auto stub = plugin::GRPCController::NewStub(channel_);
  grpc::ClientContext ctx;
  plugin::Empty req, resp;
  grpc::Status s = stub->Shutdown(&ctx, req, &resp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  // The client can have its reply before the callback has run, so the test waits for the promise
  // before it reads the counter.
  ASSERT_EQ(shutdown_.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(shutdown_calls_.load(), 1);
  // Stopping the server from outside the call queue's thread, as the serve loop does,
  // completes.
  StopServer();
}

TEST_F(FrameworkServicesTest, BrokerStreamEndsWhenTheHostClosesIt) {
  auto stub = plugin::GRPCBroker::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->StartStream(&ctx);
  plugin::ConnInfo info;
  info.set_service_id(1);
  info.set_network("unix");
  info.set_address("/tmp/x");
  info.mutable_knock()->set_knock(true);
  EXPECT_TRUE(stream->Write(info));
  EXPECT_TRUE(stream->Write(info));
  // Closes only the client's sending side. The call itself stays open until the server finishes
  // it, which the failed Read and the OK status below confirm.
  EXPECT_TRUE(stream->WritesDone());
  plugin::ConnInfo got;
  EXPECT_FALSE(stream->Read(&got));  // the plugin never sends anything
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(FrameworkServicesTest, OpenStreamsDoNotHoldUpAnImmediateStop) {
  auto broker = plugin::GRPCBroker::NewStub(channel_);
  grpc::ClientContext broker_ctx;
  auto broker_stream = broker->StartStream(&broker_ctx);
  auto stdio = plugin::GRPCStdio::NewStub(channel_);
  grpc::ClientContext stdio_ctx;
  auto stdio_stream = stdio->StreamStdio(&stdio_ctx, google::protobuf::Empty());
  // Works whether or not the call has subscribed yet: without a subscriber the hub keeps the chunk
  // and hands it over on subscription. Reading it back proves that the stdio call is being served
  // when the stop begins.
  hub_->Publish({StdioChannel::kStdout, "x"});
  plugin::StdioData data;
  ASSERT_TRUE(stdio_stream->Read(&data));

  auto start = std::chrono::steady_clock::now();
  StopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Both streams were left open by the client, so a false Read here means that the stop ended
  // them.
  EXPECT_FALSE(stdio_stream->Read(&data));
  plugin::ConnInfo info;
  EXPECT_FALSE(broker_stream->Read(&info));
}

TEST_F(FrameworkServicesTest, StdioStreamCarriesChannelsInOrder) {
  hub_->Publish({StdioChannel::kStdout, "early "});  // before anyone listens: kept
  auto stub = plugin::GRPCStdio::NewStub(channel_);
  grpc::ClientContext ctx;
  auto stream = stub->StreamStdio(&ctx, google::protobuf::Empty());
  // Wait until the call is subscribed: the early chunk arrives first.
  plugin::StdioData data;
  ASSERT_TRUE(stream->Read(&data));
  EXPECT_EQ(data.channel(), plugin::StdioData::STDOUT);
  EXPECT_EQ(data.data(), "early ");

  // Even numbers go to standard output and odd ones to standard error, giving "0;2;4;..." and
  // "1;3;5;...". Order is checked within each channel, not between the two.
  for (int i = 0; i < 100; ++i) {
    hub_->Publish({i % 2 ? StdioChannel::kStderr : StdioChannel::kStdout, std::to_string(i) + ";"});
  }
  std::string want_out, want_err;
  for (int i = 0; i < 100; ++i) (i % 2 ? want_err : want_out) += std::to_string(i) + ";";
  std::string out, err;
  // Counts bytes rather than messages, so the result doesn't depend on how chunks are split. Each
  // channel expects 145 bytes: 5 one-digit and 45 two-digit numbers plus 50 semicolons. The size
  // test comes first because another Read on the open stream would block once all 290 bytes are
  // in.
  while (out.size() + err.size() < want_out.size() + want_err.size() && stream->Read(&data)) {
    (data.channel() == plugin::StdioData::STDOUT ? out : err) += data.data();
  }
  EXPECT_EQ(out, want_out);
  EXPECT_EQ(err, want_err);
  ctx.TryCancel();
}

}  // namespace
}  // namespace sdk::grpcplugin

namespace sdk::grpcplugin {
namespace {

TEST_F(FrameworkServicesTest, HealthChecksAndWatchesFollowTheStatuses) {
  using grpc::health::v1::HealthCheckRequest;
  using grpc::health::v1::HealthCheckResponse;
  auto stub = grpc::health::v1::Health::NewStub(channel_);
  // Folds status and failure into one string so that a single comparison covers both: SERVING
  // gives "1" and NOT_FOUND gives "error 5". Each call makes its own context, since a
  // ClientContext can't be reused.
  auto check = [&](const std::string& service) {
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    req.set_service(service);
    HealthCheckResponse resp;
    grpc::Status s = stub->Check(&ctx, req, &resp);
    return s.ok() ? std::to_string(resp.status()) : "error " + std::to_string(s.error_code());
  };
  EXPECT_EQ(check(""), std::to_string(HealthCheckResponse::SERVING));
  EXPECT_EQ(check("plugin"), "error " + std::to_string(grpc::StatusCode::NOT_FOUND));

  grpc::ClientContext watch_ctx;
  HealthCheckRequest watch_req;
  watch_req.set_service("plugin");
  // Check fails for a name without a status, but Watch accepts it, reports SERVICE_UNKNOWN first
  // and then follows later changes.
  auto watch = stub->Watch(&watch_ctx, watch_req);
  HealthCheckResponse got;
  ASSERT_TRUE(watch->Read(&got));
  EXPECT_EQ(got.status(), HealthCheckResponse::SERVICE_UNKNOWN);

  health_.SetServingStatus("plugin", true);
  EXPECT_EQ(check("plugin"), std::to_string(HealthCheckResponse::SERVING));
  ASSERT_TRUE(watch->Read(&got));
  EXPECT_EQ(got.status(), HealthCheckResponse::SERVING);
  health_.SetServingStatus("plugin", true);  // no change, no message

  health_.Shutdown();
  health_.SetServingStatus("plugin", true);  // stays down
  // A message sent for the repeated SERVING would be read here first, so this also checks that an
  // unchanged status sends nothing.
  ASSERT_TRUE(watch->Read(&got));
  EXPECT_EQ(got.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(check("plugin"), std::to_string(HealthCheckResponse::NOT_SERVING));
  EXPECT_EQ(check(""), std::to_string(HealthCheckResponse::NOT_SERVING));

  // The watch ends when the server stops.
  StopServer();
  EXPECT_FALSE(watch->Read(&got));
}

TEST(UnknownCallMessageTest, NamesTheServiceOrTheMethod) {
  struct Case {
    const char* method;
    const char* want;
  };
  const Case cases[] = {
      {"/pluginv2.AdmissionControl/ValidateAdmission", "unknown service pluginv2.AdmissionControl"},
      {"/other.Service/Call", "unknown service other.Service"},
      {"/plugin.GRPCController/Restart",
       "unknown method Restart for service plugin.GRPCController"},
      {"/plugin.GRPCController", "unknown method  for service plugin.GRPCController"},
      {"", "unknown service "},
  };
  for (const Case& c : cases) {
    // Adds the path to a failure's output, since all cases share one EXPECT_EQ.
    SCOPED_TRACE(c.method);
    EXPECT_EQ(UnknownCallMessage(c.method), c.want);
  }
}

TEST(UnknownCallServiceTest, AnswersUnimplementedWithTheMessage) {
  char dir[] = "/tmp/grpcplugin-unknown-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string target = std::string("unix:") + dir + "/s";
  UnknownCallService unknown;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(target, grpc::InsecureServerCredentials());
  // With no controller registered, the Shutdown call below falls through to this service, and the
  // reply names the whole service as unknown.
  unknown.Register(builder);
  backend::CallQueue queue(builder, {.max_threads = 2, .min_threads = 2});
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  queue.Start({&unknown});
  auto stub = plugin::GRPCController::NewStub(
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  plugin::Empty req, resp;
  grpc::Status s = stub->Shutdown(&ctx, req, &resp);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s.error_message(), "unknown service plugin.GRPCController");
  // The same order as in the fixture: the server is down before its queue stops.
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
  queue.Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sdk::grpcplugin
