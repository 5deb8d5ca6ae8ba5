/*
 * Tests the way from serve options to a running server. The first tests look only at what
 * GRPCServeOpts returns: the service names in order, or the error. The later ones start a
 * TestServer and make gRPC calls through its channel, checking that each operation reaches its own
 * handler and that the message limits take effect. FuncHandler stands in for the plugin's
 * handlers, with just the operations a test needs filled in.
 */
#include "sdk/backend/serve.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/test_grpc_server.h"

namespace sdk::backend {
namespace {

using testing::FuncHandler;
using testing::TestServer;

// Keeps the order of the services, so comparing the result also fixes the order in which they are
// returned.
std::vector<std::string> Names(const std::vector<NamedService>& services) {
  std::vector<std::string> out;
  out.reserve(services.size());
  for (const NamedService& s : services) out.push_back(s.name);
  return out;
}

TEST(GRPCServeOptsTest, RegistersAnAdapterPerGivenHandler) {
  // One handler without any operation serves all rows, because only which slots are filled matters
  // here and no call is made.
  auto h = std::make_shared<FuncHandler>();
  struct Case {
    const char* name;
    ServeOpts opts;
    std::vector<std::string> want;
  };
  // Diagnostics is expected in each row, even without a health handler. The chunked-data row shows
  // that this handler alone does not bring in the data service.
  const Case cases[] = {
      {"no handlers: diagnostics only", ServeOpts{}, {"diagnostics"}},
      {"health only", ServeOpts{.check_health_handler = h}, {"diagnostics"}},
      {"resource", ServeOpts{.call_resource_handler = h}, {"diagnostics", "resource"}},
      {"data", ServeOpts{.query_data_handler = h}, {"diagnostics", "data"}},
      {"chunked data alone adds no data service",
       ServeOpts{.query_chunked_data_handler = h},
       {"diagnostics"}},
      {"stream", ServeOpts{.stream_handler = h}, {"diagnostics", "stream"}},
      {"everything",
       ServeOpts{.check_health_handler = h,
                 .call_resource_handler = h,
                 .query_data_handler = h,
                 .query_chunked_data_handler = h,
                 .stream_handler = h},
       {"diagnostics", "resource", "data", "stream"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::vector<NamedService>> services = GRPCServeOpts(c.opts);
    // Must be an ASSERT, as the lines below dereference the result; a failing row ends the whole
    // test.
    ASSERT_TRUE(services.ok()) << services.error().Message();
    EXPECT_EQ(Names(*services), c.want);
    for (const NamedService& s : *services) EXPECT_NE(s.service, nullptr);
  }
}

TEST(GRPCServeOptsTest, CompositionFailureIsReported) {
  ServeOpts opts;
  opts.call_resource_handler = std::make_shared<FuncHandler>();
  // The null entry is what makes the composition fail.
  opts.handler_middlewares.push_back(nullptr);
  base::Result<std::vector<NamedService>> services = GRPCServeOpts(opts);
  ASSERT_FALSE(services.ok());
  // With start position 0, rfind can match only at the very beginning, so this is a prefix test.
  // The text after the prefix is left open.
  EXPECT_EQ(services.error().Message().rfind("failed to create handler with middlewares: ", 0), 0u)
      << services.error().Message();
}

TEST(GRPCServeOptsTest, CallsPassTheMiddlewareChainToEachOperationsHandler) {
  auto resource = std::make_shared<FuncHandler>();
  // The start value tells failures apart: -1 means the handler never ran, -2 that it ran without a
  // plugin context. It is declared before the server and so outlives it, which matters because the
  // handler writes to it by reference.
  int64_t org_seen = -1;
  resource->call_resource = [&](const base::Context& ctx, const CallResourceRequest&,
                                CallResourceResponseSender& sender) {
    // The chain put the call's plugin context into the context.
    const PluginContext* pc = PluginContextFromContext(ctx);
    org_seen = pc ? pc->org_id : -2;
    return sender.Send({200, {}, "from resource"});
  };
  auto stream = std::make_shared<FuncHandler>();  // implements no stream operation
  base::Result<std::vector<NamedService>> services =
      GRPCServeOpts(ServeOpts{.call_resource_handler = resource, .stream_handler = stream});
  ASSERT_TRUE(services.ok()) << services.error().Message();
  TestServer server(std::move(services).value());
  auto channel = server.Channel();

  {
    grpc::ClientContext ctx;
    pluginv2::CallResourceRequest req;
    req.mutable_plugincontext()->set_orgid(12);
    auto reader = pluginv2::Resource::NewStub(channel)->CallResource(&ctx, req);
    pluginv2::CallResourceResponse msg;
    std::vector<std::string> bodies;
    while (reader->Read(&msg)) bodies.push_back(msg.body());
    // Finish comes after Read has returned false, once the stream is drained. The handler's
    // results are compared only after that.
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_EQ(bodies, (std::vector<std::string>{"from resource"}));
    EXPECT_EQ(org_seen, 12);
  }
  {
    // No health handler: the answer is OK with empty message and details.
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse resp;
    ASSERT_TRUE(pluginv2::Diagnostics::NewStub(channel)
                    ->CheckHealth(&ctx, pluginv2::CheckHealthRequest(), &resp)
                    .ok());
    EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
    EXPECT_EQ(resp.message(), "");
  }
  {
    grpc::ClientContext ctx;
    pluginv2::SubscribeStreamResponse resp;
    grpc::Status st = pluginv2::Stream::NewStub(channel)->SubscribeStream(
        &ctx, pluginv2::SubscribeStreamRequest(), &resp);
    // The stream service is registered, as its handler was given, but the handler lacks the
    // operation. The message is compared too, since the code alone would be the same for a service
    // that does not exist.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unimplemented");
  }
  {
    // No data handler: the service is not registered at all.
    grpc::ClientContext ctx;
    pluginv2::QueryDataResponse resp;
    grpc::Status st =
        pluginv2::Data::NewStub(channel)->QueryData(&ctx, pluginv2::QueryDataRequest(), &resp);
    // Here gRPC itself answers for an unknown method, so only the code is compared.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
}

TEST(ApplyDefaultServerOptionsTest, MessageLimitsFollowTheSettings) {
  struct Case {
    const char* name;
    GRPCSettings settings;
    // Sizes of the bodies, not of the encoded messages, which are a little larger. The rows that
    // expect an error therefore stay well clear of the limit: 4096 against 1024.
    size_t request_bytes;
    size_t response_bytes;
    grpc::StatusCode want;
  };
  // The last row tells the two possible defaults apart: 8 << 20 is 8 MiB, above gRPC's own 4 MiB
  // receive limit but below the 16 MiB set by ApplyDefaultServerOptions, so OK shows that the
  // latter applied.
  const Case cases[] = {
      {"send limit applies when set",
       {.max_receive_msg_size = 0, .max_send_msg_size = 1024},
       10,
       4096,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"no send limit when zero",
       {.max_receive_msg_size = 0, .max_send_msg_size = 0},
       10,
       4 << 20,
       grpc::StatusCode::OK},
      {"receive limit from the settings",
       {.max_receive_msg_size = 1024, .max_send_msg_size = 0},
       4096,
       10,
       grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"negative receive limit means the default",
       {.max_receive_msg_size = -1},
       8 << 20,
       10,
       grpc::StatusCode::OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = std::make_shared<FuncHandler>();
    // A local copy lets the lambda capture the number by value rather than refer to the row.
    const size_t response_bytes = c.response_bytes;
    handler->call_resource = [response_bytes](const base::Context&, const CallResourceRequest&,
                                              CallResourceResponseSender& sender) {
      return sender.Send({200, {}, std::string(response_bytes, 'r')});
    };
    auto pool = std::make_shared<base::WorkerPool>(base::WorkerPool::Options{});
    AdapterOptions opts;
    opts.pool = pool;
    {
      TestServer server(NewNamedServices(handler, Handler::kCallResource, opts), c.settings);
      grpc::ClientContext ctx;
      pluginv2::CallResourceRequest req;
      req.set_body(std::string(c.request_bytes, 'q'));
      auto reader = pluginv2::Resource::NewStub(server.Channel())->CallResource(&ctx, req);
      pluginv2::CallResourceResponse msg;
      // Reads until the stream ends, because the status of a call that broke a limit is only
      // delivered by Finish.
      while (reader->Read(&msg)) {
      }
      EXPECT_EQ(reader->Finish().error_code(), c.want);
    }
    // The inner block has destroyed the server by now, so no call can still be handed to the pool
    // when it stops.
    pool->Stop();
  }
}

}  // namespace
}  // namespace sdk::backend
