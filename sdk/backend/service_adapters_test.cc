/*
 * Drives the plugin protocol's gRPC services over a real channel and compares what a client sees
 * with what the handler was given or returned. Most tests fill a FuncHandler with lambdas, pass it
 * to the fixture's Start, then call through the stubs and check messages, status and captured
 * values. Handlers run on pool or queue threads, so state shared with a test is atomic, locked, or
 * read only once the call has ended. The later tests turn to threading: blocked handlers,
 * stopping, cancellation on arrival, helper threads and back-pressure. The last two check the
 * error-to-status mapping and the thread-count setting without a server.
 */
#include "sdk/backend/service_adapters.h"

#include <grpcpp/generic/generic_stub.h>
#include <gtest/gtest.h>

#include "base/tracing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/status.h"
#include "sdk/backend/test_grpc_server.h"

namespace sdk::backend {
namespace {

using namespace std::chrono_literals;
using testing::FuncHandler;
using testing::TestServer;

// Messages and status are kept side by side because a failed stream may still have delivered
// records before its error.
struct StreamResult {
  std::vector<pluginv2::CallResourceResponse> msgs;
  grpc::Status status;
};

// A test that needs other queue options sets queue_options_ before Start, which reads them when it
// builds the server. Tests that start several servers reset server_ between rounds, so that the
// old one is gone before the next is built.
class AdaptersTest : public ::testing::Test {
 protected:
  // The ceiling of 64 threads leaves room for the tests that block handlers on purpose: 12 at once
  // in one, 24 in another. A ceiling below those numbers would make them time out.
  void SetUp() override {
    pool_ = std::make_shared<base::WorkerPool>(
        base::WorkerPool::Options{.warm_threads = 1, .max_threads = 64});
  }

  // The server goes first because calls still in flight may need the pool to finish; stopping the
  // pool earlier would change how they end.
  void TearDown() override {
    server_.reset();  // waits for every call to finish
    pool_->Stop();
  }

  // Builds a server around the handler and connects one stub per service to it. The default of 4
  // << 20 pending bytes, 4 MiB, equals the default in AdapterOptions, so a test that passes
  // nothing runs with the adapters' own limit.
  void Start(const std::shared_ptr<Handler>& handler, size_t max_pending_bytes = 4 << 20,
             const grpc::ChannelArguments& channel_args = {}, InlineCalls inline_calls = {}) {
    AdapterOptions opts;
    opts.pool = pool_;
    // Crash reports go to the memory sink instead of the process-wide logger, so a test can read
    // them back.
    opts.logger = log::Logger(sink_);
    opts.max_pending_bytes = max_pending_bytes;
    opts.inline_calls = std::move(inline_calls);
    // The service bits are fixed here and do not depend on which functions the handler has. An
    // operation the handler lacks therefore still reaches its adapter, which is what the
    // unimplemented test relies on.
    server_ = std::make_unique<TestServer>(
        NewNamedServices(handler, Handler::kCallResource | Handler::kQueryData | Handler::kStream,
                         opts),
        GRPCSettings{}, queue_options_);
    auto channel = server_->Channel(channel_args);
    channel_ = channel;
    resource_ = pluginv2::Resource::NewStub(channel);
    diagnostics_ = pluginv2::Diagnostics::NewStub(channel);
    data_ = pluginv2::Data::NewStub(channel);
    stream_ = pluginv2::Stream::NewStub(channel);
    // No service stands behind this stub; it serves to show how the server refuses an unregistered
    // one.
    admission_ = pluginv2::AdmissionControl::NewStub(channel);
  }

  // Reads the stream to its end and then fetches the status. A ClientContext can carry only one
  // call, so a caller that passes its own must pass a fresh one each time. The method touches only
  // locals and the stub, which lets tests run it from several threads at once.
  StreamResult CallResource(const pluginv2::CallResourceRequest& req,
                            grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext own;
    if (ctx == nullptr) ctx = &own;
    StreamResult out;
    auto reader = resource_->CallResource(ctx, req);
    pluginv2::CallResourceResponse msg;
    while (reader->Read(&msg)) out.msgs.push_back(msg);
    // Finish comes after Read has returned false; the status is known only once the messages have
    // been drained.
    out.status = reader->Finish();
    return out;
  }

  // Without a response argument the answer lands in a local and only the status is of interest.
  grpc::Status CheckHealth(pluginv2::CheckHealthResponse* resp = nullptr) {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthRequest req;
    pluginv2::CheckHealthResponse own;
    return diagnostics_->CheckHealth(&ctx, req, resp ? resp : &own);
  }

  // Returns the metrics in Prometheus text form. A failed call is recorded as a test failure and
  // yields an empty text, so later lookups see zeros.
  std::string CollectMetrics() {
    grpc::ClientContext ctx;
    pluginv2::CollectMetricsResponse resp;
    grpc::Status st = diagnostics_->CollectMetrics(&ctx, pluginv2::CollectMetricsRequest(), &resp);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp.metrics().prometheus();
  }

  // Shared between the test and the logger of the server, so lines stay readable whatever happens
  // to the server.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // How the call queue of the servers that Start makes is polled.
  CallQueue::Options queue_options_{.max_threads = 2, .min_threads = 2};
  std::shared_ptr<base::WorkerPool> pool_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<pluginv2::Resource::Stub> resource_;
  std::unique_ptr<pluginv2::Diagnostics::Stub> diagnostics_;
  std::unique_ptr<pluginv2::Data::Stub> data_;
  std::unique_ptr<pluginv2::Stream::Stub> stream_;
  std::unique_ptr<pluginv2::AdmissionControl::Stub> admission_;
};

// Checks both directions of one call: three records come back in the order sent, and the request's
// fields arrive in the handler's own record types.
TEST_F(AdaptersTest, CallResourceSendsEveryRecordInOrder) {
  auto handler = std::make_shared<FuncHandler>();
  // Written by the handler before its first Send and read by the test only after the call has
  // ended, so it needs no lock.
  CallResourceRequest seen;
  handler->call_resource = [&](const base::Context&, const CallResourceRequest& req,
                               CallResourceResponseSender& sender) {
    seen = req;
    RETURN_IF_ERROR(
        sender.Send({200, {{"Content-Type", {"text/plain"}}, {"X-Multi", {"1", "2"}}}, "first"}));
    // Later records carry code 0 and no headers, since the first has already given both. The
    // adapter must pass the 0 through and not put 200 in its place.
    RETURN_IF_ERROR(sender.Send({0, {}, "second"}));
    return sender.Send({0, {}, "third"});
  };
  Start(handler);

  pluginv2::CallResourceRequest req;
  req.mutable_plugincontext()->set_orgid(7);
  req.set_path("completion-records");
  req.set_method("POST");
  req.set_body("{}");
  (*req.mutable_headers())["x-custom"].add_values("v");
  StreamResult r = CallResource(req);

  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.msgs.size(), 3u);
  EXPECT_EQ(r.msgs[0].code(), 200);
  EXPECT_EQ(r.msgs[0].body(), "first");
  EXPECT_EQ(r.msgs[0].headers().at("Content-Type").values(0), "text/plain");
  // The size is asserted before values(1) is read, because an index past the end would abort the
  // test instead of failing it.
  ASSERT_EQ(r.msgs[0].headers().at("X-Multi").values_size(), 2);
  EXPECT_EQ(r.msgs[0].headers().at("X-Multi").values(1), "2");
  EXPECT_EQ(r.msgs[1].code(), 0);
  EXPECT_EQ(r.msgs[1].body(), "second");
  EXPECT_TRUE(r.msgs[1].headers().empty());
  EXPECT_EQ(r.msgs[2].body(), "third");

  EXPECT_EQ(seen.plugin_context.org_id, 7);
  EXPECT_EQ(seen.path, "completion-records");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, "{}");
  // Comparing the whole map also shows that no header was added on the way and that the name kept
  // its case.
  EXPECT_EQ(seen.headers, (Headers{{"x-custom", {"v"}}}));
}

// A handler's error must not swallow what it sent before: the client gets the records first and
// then the status.
TEST_F(AdaptersTest, CallResourceEndsWithTheHandlersErrorAfterItsRecords) {
  struct Case {
    const char* name;
    int records;
    base::Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // In the wrapped case the status detail is found inside the outer error, so its code NOT_FOUND
  // is kept while the message is the whole text, "lookup: " plus "gone". A status error returned
  // directly gives only its own message, "denied".
  const Case cases[] = {
      {"plain error, nothing sent", 0, base::Error::New("boom"), grpc::StatusCode::UNKNOWN, "boom"},
      {"plain error after one record", 1, base::Error::New("boom"), grpc::StatusCode::UNKNOWN,
       "boom"},
      {"status error after two records", 2,
       StatusError(grpc::StatusCode::PERMISSION_DENIED, "denied"),
       grpc::StatusCode::PERMISSION_DENIED, "denied"},
      {"wrapped status keeps its code", 1,
       base::Errorf("lookup: {}", StatusError(grpc::StatusCode::NOT_FOUND, "gone")),
       grpc::StatusCode::NOT_FOUND, "lookup: gone"},
  };
  auto handler = std::make_shared<FuncHandler>();
  // The handler is installed once and looks up the case here. The calls run one after another, so
  // the pointer does not change while a handler uses it.
  const Case* current = nullptr;
  handler->call_resource = [&](const base::Context&, const CallResourceRequest&,
                               CallResourceResponseSender& sender) {
    for (int i = 0; i < current->records; ++i) {
      // Bodies are numbered "part0", "part1" and so on, so that the check below notices a lost or
      // swapped record. Only the first has a response code.
      RETURN_IF_ERROR(sender.Send({i == 0 ? 200 : 0, {}, "part" + std::to_string(i)}));
    }
    return current->err;
  };
  Start(handler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    StreamResult r = CallResource(pluginv2::CallResourceRequest());
    EXPECT_EQ(r.status.error_code(), c.code);
    EXPECT_EQ(r.status.error_message(), c.message);
    // Asserted, not expected, because the loop below indexes msgs up to this count.
    ASSERT_EQ(r.msgs.size(), static_cast<size_t>(c.records));
    for (int i = 0; i < c.records; ++i) EXPECT_EQ(r.msgs[i].body(), "part" + std::to_string(i));
  }
}

// A null handler is no failure at the gRPC level: the call ends with OK, and the 501 stands in its
// single message.
TEST_F(AdaptersTest, ResourceAdapterWithoutHandlerAnswers501) {
  AdapterOptions opts;
  // The pool is a required option even here, although the adapter answers a call without handler
  // on the queue's thread.
  opts.pool = pool_;
  // A server of the test's own, holding just this service. As a local it is destroyed before
  // TearDown stops the pool.
  TestServer server({{"resource", NewResourceAdapter(nullptr, opts)}});
  auto stub = pluginv2::Resource::NewStub(server.Channel());
  grpc::ClientContext ctx;
  auto reader = stub->CallResource(&ctx, pluginv2::CallResourceRequest());
  std::vector<pluginv2::CallResourceResponse> msgs;
  pluginv2::CallResourceResponse msg;
  while (reader->Read(&msg)) msgs.push_back(msg);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].code(), 501);
  EXPECT_TRUE(msgs[0].headers().empty());
  EXPECT_TRUE(msgs[0].body().empty());
}

// An empty handler is registered for all services, and each operation must answer with the same
// code and text.
TEST_F(AdaptersTest, OperationsTheHandlerLacksAreUnimplemented) {
  Start(std::make_shared<FuncHandler>());
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
  };
  const Case cases[] = {
      {"QueryData",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::QueryDataResponse resp;
         return data_->QueryData(&ctx, pluginv2::QueryDataRequest(), &resp);
       }},
      {"QueryChunkedData",
       [&] {
         grpc::ClientContext ctx;
         auto reader = data_->QueryChunkedData(&ctx, pluginv2::QueryChunkedDataRequest());
         pluginv2::QueryChunkedDataResponse msg;
         // Nothing is expected here, but the stream has to be read to its end before Finish can
         // give the status.
         while (reader->Read(&msg)) {
         }
         return reader->Finish();
       }},
      {"SubscribeStream",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::SubscribeStreamResponse resp;
         return stream_->SubscribeStream(&ctx, pluginv2::SubscribeStreamRequest(), &resp);
       }},
      {"PublishStream",
       [&] {
         grpc::ClientContext ctx;
         pluginv2::PublishStreamResponse resp;
         return stream_->PublishStream(&ctx, pluginv2::PublishStreamRequest(), &resp);
       }},
      {"RunStream",
       [&] {
         grpc::ClientContext ctx;
         auto reader = stream_->RunStream(&ctx, pluginv2::RunStreamRequest());
         pluginv2::StreamPacket msg;
         while (reader->Read(&msg)) {
         }
         return reader->Finish();
       }},
      {"CallResource", [&] { return CallResource(pluginv2::CallResourceRequest()).status; }},
  };
  // The text is compared as well as the code: "unimplemented" comes from the handler's side and
  // tells this answer from the one the server gives for a service it does not know.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), "unimplemented");
  }

  // Admission control is not registered: the server itself refuses it.
  grpc::ClientContext ctx;
  pluginv2::ValidationResponse resp;
  grpc::Status st = admission_->ValidateAdmission(&ctx, pluginv2::AdmissionRequest(), &resp);
  // Only the code is checked, since the message is worded by the gRPC library.
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

// One round trip for each kind of answer: a map of query results, a single response and a stream
// of packets. Each handler echoes part of its request, so the answer also proves that the request
// arrived.
TEST_F(AdaptersTest, DataAndStreamOperationsReachTheHandler) {
  auto handler = std::make_shared<FuncHandler>();
  handler->query_data = [](const base::Context&, const QueryDataRequest& req) {
    QueryDataResponse resp;
    // The failure belongs to this one query, not to the call. The client therefore sees an OK
    // status and finds the 404 under the query's ref id.
    for (const DataQuery& q : req.queries) resp.responses[q.ref_id] = {"no data", "plugin", 404};
    return base::Result<QueryDataResponse>(resp);
  };
  handler->subscribe_stream = [](const base::Context&, const StreamRequest& req) {
    // The path comes back as the response's data, so "live/x" must survive both conversions.
    return base::Result<StreamResponse>(StreamResponse{StreamStatus::kNotFound, req.path});
  };
  handler->run_stream = [](const base::Context&, const StreamRequest& req, PacketSender& sender) {
    // Request data "p" becomes the packets "p-1" and "p-2"; the suffix shows their order.
    RETURN_IF_ERROR(sender.Send(req.data + "-1"));
    return sender.Send(req.data + "-2");
  };
  Start(handler);

  {
    grpc::ClientContext ctx;
    pluginv2::QueryDataRequest req;
    req.add_queries()->set_refid("A");
    pluginv2::QueryDataResponse resp;
    ASSERT_TRUE(data_->QueryData(&ctx, req, &resp).ok());
    ASSERT_EQ(resp.responses().count("A"), 1u);
    EXPECT_EQ(resp.responses().at("A").status(), 404);
    EXPECT_EQ(resp.responses().at("A").error(), "no data");
  }
  {
    grpc::ClientContext ctx;
    pluginv2::SubscribeStreamRequest req;
    req.set_path("live/x");
    pluginv2::SubscribeStreamResponse resp;
    ASSERT_TRUE(stream_->SubscribeStream(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), pluginv2::SubscribeStreamResponse::NOT_FOUND);
    EXPECT_EQ(resp.data(), "live/x");
  }
  {
    grpc::ClientContext ctx;
    pluginv2::RunStreamRequest req;
    req.set_data("p");
    auto reader = stream_->RunStream(&ctx, req);
    std::vector<std::string> packets;
    pluginv2::StreamPacket msg;
    while (reader->Read(&msg)) packets.push_back(msg.data());
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(packets, (std::vector<std::string>{"p-1", "p-2"}));
  }
}

// Separates the two ways a health check can go badly: an error status inside the answer leaves the
// call OK, while a handler error, or a status the protocol cannot express, ends the call itself.
TEST_F(AdaptersTest, CheckHealthAnswers) {
  struct Case {
    const char* name;
    base::Result<CheckHealthResult> result;
    grpc::StatusCode code;
    std::string message;  // status message on failure, health message on success
    // Left at {} in the cases that fail, where the loop moves on before comparing it.
    pluginv2::CheckHealthResponse::HealthStatus status;
  };
  // The value 7 is cast past the enum on purpose. The adapter has to refuse it and name the
  // number, not pass it on to the host.
  const Case cases[] = {
      {"ok copied", CheckHealthResult{HealthStatus::kOk, "Plugin is running", R"({"a":1})"},
       grpc::StatusCode::OK, "Plugin is running", pluginv2::CheckHealthResponse::OK},
      {"error status is an answer, not a failure",
       CheckHealthResult{HealthStatus::kError, "down", ""}, grpc::StatusCode::OK, "down",
       pluginv2::CheckHealthResponse::ERROR},
      {"handler error ends the call",
       base::Error::New("no instance"),
       grpc::StatusCode::UNKNOWN,
       "no instance",
       {}},
      {"status outside the enum ends the call",
       CheckHealthResult{static_cast<HealthStatus>(7), "", ""},
       grpc::StatusCode::UNKNOWN,
       "invalid health status 7",
       {}},
  };
  auto handler = std::make_shared<FuncHandler>();
  const Case* current = nullptr;
  handler->check_health = [&](const base::Context&, const CheckHealthRequest& req) {
    // The client sets no headers, so a non-empty map would mean that the conversion made some up.
    EXPECT_TRUE(req.headers.empty());
    return current->result;
  };
  Start(handler);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c;
    pluginv2::CheckHealthResponse resp;
    grpc::Status st = CheckHealth(&resp);
    // Asserted because the checks below, c.result->json_details among them, hold only when the
    // outcome is the expected one.
    ASSERT_EQ(st.error_code(), c.code) << st.error_message();
    if (!st.ok()) {
      EXPECT_EQ(st.error_message(), c.message);
      continue;
    }
    EXPECT_EQ(resp.status(), c.status);
    EXPECT_EQ(resp.message(), c.message);
    EXPECT_EQ(resp.jsondetails(), c.result->json_details);
  }
}

// With no health handler at all, the answer is OK with both texts empty.
TEST_F(AdaptersTest, DiagnosticsWithoutHandlerIsHealthy) {
  AdapterOptions opts;
  opts.pool = pool_;
  TestServer server({{"diagnostics", NewDiagnosticsAdapter(nullptr, opts)}});
  auto stub = pluginv2::Diagnostics::NewStub(server.Channel());
  grpc::ClientContext ctx;
  pluginv2::CheckHealthResponse resp;
  ASSERT_TRUE(stub->CheckHealth(&ctx, pluginv2::CheckHealthRequest(), &resp).ok());
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(resp.message(), "");
  EXPECT_EQ(resp.jsondetails(), "");
}

// Uses a stopped pool as a probe: whether a call succeeds tells which thread it ran on, with no
// need to look at thread ids. TearDown stops the same pool again, so Stop has to accept a second
// call.
TEST_F(AdaptersTest, OnlyTheListedCallsRunWithoutThePool) {
  auto handler = std::make_shared<FuncHandler>();
  handler->call_resource = [](const base::Context&, const CallResourceRequest& req,
                              CallResourceResponseSender& sender) {
    return sender.Send({200, {}, req.path});
  };
  handler->check_health = [](const base::Context&, const CheckHealthRequest&) {
    return base::Result<CheckHealthResult>(CheckHealthResult{HealthStatus::kOk, "", ""});
  };
  // A stopped pool takes no work, so a call that needs it is answered "server is stopping";
  // a call run inline never notices.
  pool_->Stop();
  // One row sets what is listed as inline and says, for the resource call and the health check
  // separately, whether each gets through.
  struct Case {
    std::string name;
    InlineCalls inline_calls;
    std::string path;
    bool resource_inline;
    bool health_inline;
  };
  // The leading slash is optional on both sides: "health" and "/health" match each other whichever
  // one is listed. Apart from that the match is exact, so "health/x", "heal" and the empty path go
  // to the pool and fail.
  const Case cases[] = {
      {"nothing listed", {}, "health", false, false},
      {"health check only", {.check_health = true}, "health", false, true},
      {"listed path without slash", {.resource_paths = {"/health"}}, "health", true, false},
      {"listed path with slash", {.resource_paths = {"/health"}}, "/health", true, false},
      {"listed without slash", {.resource_paths = {"health"}}, "/health", true, false},
      {"other path", {.resource_paths = {"/health"}}, "settings", false, false},
      {"longer path", {.resource_paths = {"/health"}}, "health/x", false, false},
      {"prefix only", {.resource_paths = {"/health"}}, "heal", false, false},
      {"empty path", {.resource_paths = {"/health"}}, "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(handler, 4 << 20, {}, c.inline_calls);
    pluginv2::CallResourceRequest req;
    req.set_path(c.path);
    StreamResult r = CallResource(req);
    if (c.resource_inline) {
      ASSERT_TRUE(r.status.ok()) << r.status.error_message();
      ASSERT_EQ(r.msgs.size(), 1u);
      // The handler sees the path as the client wrote it; ignoring the slash is only for the
      // matching.
      EXPECT_EQ(r.msgs[0].body(), c.path);
    } else {
      EXPECT_EQ(r.status.error_code(), grpc::StatusCode::UNAVAILABLE);
      EXPECT_EQ(r.status.error_message(), "server is stopping");
    }
    grpc::Status health = CheckHealth();
    if (c.health_inline) {
      EXPECT_TRUE(health.ok()) << health.error_message();
    } else {
      EXPECT_EQ(health.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
    // Assigning a new server over the old one would build the new one while the old still runs;
    // the reset keeps one alive at a time.
    server_.reset();
  }
}

// Covers the ways a raw request is read, from one piece or from several, and then bytes that do
// not parse.
TEST_F(AdaptersTest, CallResourceReadsRequestsOfAnySizeAndRefusesBrokenOnes) {
  auto handler = std::make_shared<FuncHandler>();
  std::atomic<int> calls{0};
  handler->call_resource = [&](const base::Context&, const CallResourceRequest& req,
                               CallResourceResponseSender& sender) {
    calls.fetch_add(1);
    return sender.Send(
        {200, {}, req.plugin_context.plugin_id + " " + std::to_string(req.body.size())});
  };
  Start(handler);
  // Small requests arrive in one piece; a large one in many.
  for (size_t size : {size_t{0}, size_t{100}, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    pluginv2::CallResourceRequest req;
    req.mutable_plugincontext()->set_pluginid("p");
    // 3 << 20 is 3,145,728 bytes: far above the 65,536 up to which pieces are joined, so it is
    // parsed piece by piece, yet below the 16 MiB receive limit. The expected answer is "p
    // 3145728".
    req.set_body(std::string(size, 'b'));
    StreamResult r = CallResource(req);
    ASSERT_TRUE(r.status.ok()) << r.status.error_message();
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(r.msgs[0].body(), "p " + std::to_string(size));
  }

  // Bytes that are no request are refused before any handler runs, and the server goes on.
  grpc::GenericStub generic(channel_);
  // The typed stub can only send well-formed messages. The generic one takes raw bytes, but it is
  // asynchronous and so needs a completion queue.
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // The second byte announces five bytes of content, but only "ab" follows. "ab" is a literal of
  // its own because a hex escape takes as many hex digits as it finds and would swallow both
  // letters. The explicit length 2 fixes how much of the first literal is taken.
  const std::string broken = std::string("\x0a\x05", 2) + "ab";  // a plugin context cut short
  grpc::Slice slice(broken.data(), broken.size());
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  // The method is a server stream, but a unary call will do: the refusal comes as a bare status
  // with no message to read.
  auto call = generic.PrepareUnaryCall(&ctx, "/pluginv2.Resource/CallResource", request, &cq);
  call->StartCall();
  call->Finish(&response, &status, &cq);
  void* tag = nullptr;
  bool ok = false;
  // Finish is the only operation on the queue, so its event is the first one; response and status
  // are filled in once it has come out.
  ASSERT_TRUE(cq.Next(&tag, &ok));
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL) << status.error_message();
  EXPECT_EQ(status.error_message(), "Unable to parse request");
  // One call for each of the three sizes above. A count of 4 would mean that the broken request
  // had reached the handler.
  EXPECT_EQ(calls.load(), 3);
  // gRPC wants a completion queue shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  EXPECT_TRUE(CallResource(pluginv2::CallResourceRequest()).status.ok());
}

// The receive limit holds for requests only. Settings of 0 mean 16 MiB for receiving and the
// library's own default for sending, so an answer may be larger than the largest request.
TEST_F(AdaptersTest, MessageSizeLimits) {
  auto handler = std::make_shared<FuncHandler>();
  std::atomic<int> calls{0};
  handler->call_resource = [&](const base::Context&, const CallResourceRequest& req,
                               CallResourceResponseSender& sender) {
    calls.fetch_add(1);
    // Answers with a body of the size the request asks for.
    return sender.Send({200, {}, std::string(std::stoul(req.path), 'r')});
  };
  Start(handler);

  pluginv2::CallResourceRequest too_big;
  too_big.set_path("1");
  // One byte over 16 MiB in the body alone, 16,777,217 bytes. The call has to be refused before
  // the handler runs, which the count of 0 shows.
  too_big.set_body(std::string(16 * 1024 * 1024 + 1, 'q'));
  StreamResult refused = CallResource(too_big);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(calls.load(), 0);

  pluginv2::CallResourceRequest large_answer;
  // 17 MiB, or 17,825,792 bytes: more than the server would accept as a request, yet it must
  // arrive whole as an answer.
  const size_t size = size_t{17} * 1024 * 1024;
  large_answer.set_path(std::to_string(size));
  StreamResult r = CallResource(large_answer);
  ASSERT_TRUE(r.status.ok()) << r.status.error_message();
  ASSERT_EQ(r.msgs.size(), 1u);
  EXPECT_EQ(r.msgs[0].body().size(), size);
}

// A throwing handler must cost only its own call. Each case makes one call fail, checks the status
// and the crash report, and then sees both services answer again.
TEST_F(AdaptersTest, PanicIsAnsweredAndTheServerKeepsServing) {
  auto handler = std::make_shared<FuncHandler>();
  // Picks the failure: 1 and 2 throw from CallResource, 3 from CheckHealth, 0 from neither. It is
  // atomic because the handlers read it on other threads.
  std::atomic<int> mode{0};
  handler->call_resource = [&](const base::Context&, const CallResourceRequest&,
                               CallResourceResponseSender& sender) -> base::Error {
    switch (mode.load()) {
      case 1:
        RETURN_IF_ERROR(sender.Send({200, {}, "partial"}));
        throw std::runtime_error("kaboom");
      case 2:
        // An int has no what(), so the report can only say "unknown exception".
        throw 42;
      default:
        return sender.Send({200, {}, "fine"});
    }
  };
  handler->check_health = [&](const base::Context&,
                              const CheckHealthRequest&) -> base::Result<CheckHealthResult> {
    if (mode.load() == 3) throw std::logic_error("health kaboom");
    return CheckHealthResult{HealthStatus::kOk, "", ""};
  };
  Start(handler);

  struct Case {
    const char* name;
    int mode;
    std::function<grpc::Status()> call;
    std::string message;
  };
  const Case cases[] = {
      {"exception after a record", 1,
       [&] {
         StreamResult r = CallResource(pluginv2::CallResourceRequest());
         EXPECT_EQ(r.msgs.size(), 1u);  // sent before the failure, stays sent
         return r.status;
       },
       "panic triggered: kaboom"},
      {"non-standard exception", 2, [&] { return CallResource({}).status; },
       "panic triggered: unknown exception"},
      {"unary call", 3, [&] { return CheckHealth(); }, "panic triggered: health kaboom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so that exactly one line is expected below whatever the earlier cases
    // logged.
    sink_->Clear();
    mode = c.mode;
    grpc::Status st = c.call();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), c.message);

    // Read as soon as the client has its status, so the report has to be logged before the call is
    // ended.
    std::vector<std::string> lines = sink_->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("@level":"error")"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("@message":"panic triggered")"), std::string::npos);
    // Cuts off the status message's prefix: "panic triggered: kaboom" leaves "kaboom", which the
    // log line carries in its "error" field.
    const std::string what = c.message.substr(std::string("panic triggered: ").size());
    EXPECT_NE(lines[0].find(R"("error":")" + what + "\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("stack":")"), std::string::npos);

    mode = 0;
    StreamResult next = CallResource(pluginv2::CallResourceRequest());
    ASSERT_TRUE(next.status.ok()) << next.status.error_message();
    ASSERT_EQ(next.msgs.size(), 1u);
    EXPECT_EQ(next.msgs[0].body(), "fine");
    EXPECT_TRUE(CheckHealth().ok());
  }
}

// The value of the sample line that starts with `series` (0 when absent).
double SampleValue(const std::string& text, const std::string& series) {
  size_t pos = 0;
  // The space after the name makes the match end where the value begins, so a series whose name
  // merely continues further is not taken.
  while ((pos = text.find(series + " ", pos)) != std::string::npos) {
    // Only a match at the start of a line counts; the same text inside another line is skipped.
    if (pos == 0 || text[pos - 1] == '\n') {
      // For the series "x_total" in the line "x_total 4" the number starts at offset 7 + 1 = 8.
      // The conversion stops by itself at the end of the line.
      return std::stod(text.substr(pos + series.size() + 1));
    }
    // Steps over the rejected match; without it the search would find the same place for ever.
    pos += series.size();
  }
  return 0;
}

// The metric registry belongs to the whole process and may already hold counts from other tests,
// so only the difference between two readings is compared.
TEST_F(AdaptersTest, CollectMetricsReportsTheServerMetrics) {
  auto handler = std::make_shared<FuncHandler>();
  // The call's outcome comes from the request's path: "" succeeds, "plain" fails without a
  // status, a number fails with that gRPC code.
  handler->call_resource = [&](const base::Context&, const CallResourceRequest& req,
                               CallResourceResponseSender& sender) {
    // Three records go out whatever the outcome, so failing calls add to the sent count too.
    for (int i = 0; i < 3; ++i) RETURN_IF_ERROR(sender.Send({200, {}, "x"}));
    if (req.path.empty()) return base::Error();
    if (req.path == "plain") return base::Error::New("failed");
    return StatusError(std::stoi(req.path), "failed");
  };
  handler->check_health = [](const base::Context&, const CheckHealthRequest&) {
    return base::Result<CheckHealthResult>(CheckHealthResult{HealthStatus::kOk, "", ""});
  };
  Start(handler);

  const std::string resource =
      R"(grpc_method="CallResource",grpc_service="pluginv2.Resource",grpc_type="server_stream")";
  const std::string health =
      R"(grpc_method="CheckHealth",grpc_service="pluginv2.Diagnostics",grpc_type="unary")";
  const std::string before = CollectMetrics();
  // Four calls, four outcomes. The numbers are gRPC codes, 9 for FailedPrecondition and 16 for
  // Unauthenticated, as the labels below spell them.
  for (const char* outcome : {"", "plain", "9", "16"}) {
    pluginv2::CallResourceRequest req;
    req.set_path(outcome);
    CallResource(req);
  }
  ASSERT_TRUE(CheckHealth().ok());
  // Taken right after the last call returns, so a call must be counted before its client learns
  // that it has ended.
  const std::string after = CollectMetrics();

  struct Case {
    std::string series;
    double delta;
  };
  // Four streams with three records each give 12 messages sent and 4 received. The four handled
  // rows of 1 add up to the 4 calls started. Label order matters, as the lookup compares text.
  const Case cases[] = {
      {"grpc_server_started_total{" + resource + "}", 4},
      {"grpc_server_msg_received_total{" + resource + "}", 4},
      {"grpc_server_msg_sent_total{" + resource + "}", 12},
      {"grpc_server_handled_total{grpc_code=\"OK\"," + resource + "}", 1},
      {"grpc_server_handled_total{grpc_code=\"Unknown\"," + resource + "}", 1},
      {"grpc_server_handled_total{grpc_code=\"FailedPrecondition\"," + resource + "}", 1},
      {"grpc_server_handled_total{grpc_code=\"Unauthenticated\"," + resource + "}", 1},
      {"grpc_server_handling_seconds_count{" + resource + "}", 4},
      {"grpc_server_started_total{" + health + "}", 1},
      {"grpc_server_msg_sent_total{" + health + "}", 1},
      {"grpc_server_handled_total{grpc_code=\"OK\"," + health + "}", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.series);
    // Comparing doubles for equality works here because these counts are small whole numbers,
    // which a double holds exactly.
    EXPECT_EQ(SampleValue(after, c.series) - SampleValue(before, c.series), c.delta) << after;
  }
  const char* helps[] = {
      "# HELP grpc_server_started_total Total number of RPCs started on the server.\n",
      "# HELP grpc_server_handled_total Total number of RPCs completed on the server, regardless "
      "of success or failure.\n",
      "# HELP grpc_server_msg_received_total Total number of RPC stream messages received on the "
      "server.\n",
      "# HELP grpc_server_msg_sent_total Total number of gRPC stream messages sent by the "
      "server.\n",
      "# HELP grpc_server_handling_seconds Histogram of response latency (seconds) of gRPC that "
      "had been application-level handled by the server.\n",
  };
  for (const char* help : helps) EXPECT_NE(after.find(help), std::string::npos) << help;
  // Checks that four of the bucket bounds are there with "le" as the last label. The counts in
  // them depend on timing and are left alone.
  for (const char* le : {"0.005", "0.25", "10", "+Inf"}) {
    EXPECT_NE(after.find("grpc_server_handling_seconds_bucket{" + resource + ",le=\"" + le + "\"}"),
              std::string::npos)
        << le;
  }
}

// The client's CANCELLED status alone proves little, since its own library produces it. The
// handler therefore reports separately what its context said.
TEST_F(AdaptersTest, ClientCancellationReachesTheHandlersContext) {
  auto handler = std::make_shared<FuncHandler>();
  std::promise<void> started;
  std::promise<base::Error> observed;
  // Announces that the handler runs, then waits on a condition that is never true, so only the end
  // of the context or the 20 seconds can end the wait. After a timeout Err would not be kCanceled
  // and the test would fail.
  auto wait_for_end = [&](const base::Context& ctx) {
    started.set_value();
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(mu);
    ctx.Wait(
        lk, cv, [] { return false; }, std::chrono::steady_clock::now() + 20s);
    observed.set_value(ctx.Err());
  };
  handler->call_resource = [&](const base::Context& ctx, const CallResourceRequest&,
                               CallResourceResponseSender&) {
    wait_for_end(ctx);
    return ctx.Err();
  };
  handler->check_health = [&](const base::Context& ctx, const CheckHealthRequest&) {
    wait_for_end(ctx);
    return base::Result<CheckHealthResult>(ctx.Err());
  };
  Start(handler);

  struct Case {
    const char* name;
    std::function<grpc::Status(grpc::ClientContext*)> call;
  };
  const Case cases[] = {
      {"server stream", [&](grpc::ClientContext* ctx) { return CallResource({}, ctx).status; }},
      {"unary",
       [&](grpc::ClientContext* ctx) {
         pluginv2::CheckHealthResponse resp;
         return diagnostics_->CheckHealth(ctx, pluginv2::CheckHealthRequest(), &resp);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A promise can be fulfilled only once, so each case needs new ones. They are replaced before
    // the call starts, while no handler uses them.
    started = {};
    observed = {};
    grpc::ClientContext ctx;
    // The call blocks until it ends, so it needs a thread of its own while this one cancels it.
    std::future<grpc::Status> call = std::async(std::launch::async, [&] { return c.call(&ctx); });
    // Cancelling before the handler has started could end the call without running it, and the
    // observed promise would then stay empty.
    ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
    ctx.TryCancel();
    EXPECT_EQ(call.get().error_code(), grpc::StatusCode::CANCELLED);
    std::future<base::Error> err = observed.get_future();
    ASSERT_EQ(err.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(base::Is(err.get(), base::Code::kCanceled));
  }
}

// One call carries a deadline, metadata and a trace; a second carries none of them and must not
// see leftovers of the first.
TEST_F(AdaptersTest, DeadlineAndMetadataReachTheHandler) {
  auto handler = std::make_shared<FuncHandler>();
  std::optional<base::SteadyTime> deadline;
  std::vector<std::string> tenant;
  base::tracing::SpanContext trace;
  handler->call_resource = [&](const base::Context& ctx, const CallResourceRequest&,
                               CallResourceResponseSender& sender) {
    deadline = ctx.Deadline();
    trace = base::tracing::SpanFromContext(ctx).context();
    const IncomingMetadata* md = ctx.Value<IncomingMetadata>();
    // Tells a context without metadata from metadata that lacks the key. The second call expects
    // an empty list, so the metadata value has to be there even when the client adds nothing.
    tenant = md ? md->Get("tenantid") : std::vector<std::string>{"<no metadata>"};
    return sender.Send({200, {}, ""});
  };
  Start(handler);

  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    ctx.AddMetadata("tenantid", "t-1");
    ctx.AddMetadata("traceparent", "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(CallResource({}, &ctx).status.ok());
    EXPECT_TRUE(trace.IsValid());
    EXPECT_TRUE(trace.remote);
    // Formatting the context back and getting the header that was sent covers trace id, span id
    // and flags in one comparison.
    EXPECT_EQ(base::tracing::FormatTraceparent(trace),
              "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01");
    ASSERT_TRUE(deadline.has_value());
    // The client's wall-clock deadline reaches the handler as a steady-clock one, so it cannot be
    // compared exactly. The window from 25 to 31 seconds around the 30 requested allows for
    // conversion and transit.
    EXPECT_GT(*deadline, sent + 25s);
    EXPECT_LE(*deadline, sent + 31s);
    EXPECT_EQ(tenant, (std::vector<std::string>{"t-1"}));
  }
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(CallResource({}, &ctx).status.ok());
    // Without a client deadline gRPC reports the far end of the clock, and the context has to be
    // left without a deadline instead of getting that value.
    EXPECT_FALSE(deadline.has_value());
    EXPECT_FALSE(trace.IsValid());
    EXPECT_TRUE(tenant.empty());
  }
}

TEST_F(AdaptersTest, ConcurrentCallsDoNotWaitBehindBlockedHandlers) {
  // More than the two polling threads and the one warm pool thread, so the pool has to grow for
  // the test to pass.
  constexpr int kCalls = 12;
  auto handler = std::make_shared<FuncHandler>();
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;  // guarded by mu
  handler->call_resource = [&](const base::Context&, const CallResourceRequest&,
                               CallResourceResponseSender& sender) {
    // Each handler blocks until every call has reached its handler.
    std::unique_lock<std::mutex> lk(mu);
    ++entered;
    cv.notify_all();
    // If even one call were queued behind the others, the count would stay below 12 and the
    // handlers would give up after 20 seconds with an error.
    if (!cv.wait_for(lk, 20s, [&] { return entered == kCalls; })) {
      return base::Error::New("not every call reached its handler");
    }
    // Released before sending, so that the other handlers can wake and leave their waits
    // meanwhile.
    lk.unlock();
    return sender.Send({200, {}, "ok"});
  };
  Start(handler);
  std::vector<std::future<StreamResult>> calls;
  calls.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return CallResource({}); }));
  }
  for (auto& f : calls) {
    StreamResult r = f.get();
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  }
}

// Every polling thread is held in a "gate" call answered on it, so that the calls that arrive
// meanwhile wait in the queue; once the gate opens, they start "hold" handlers that wait on
// the pool until the server stops. The stop must cancel them all, end every call and drain the
// queue with all its threads polling.
TEST_F(AdaptersTest, StopWhileCallsAreInFlightWithEveryThreadPolling) {
  constexpr size_t kThreads = 4;
  // Six times the polling threads, and still within the pool's 64, because all 24 holds must be
  // running at once.
  constexpr size_t kHolds = 24;
  // Repeated with a new server each time, since the order in which a stop meets the calls differs
  // from run to run.
  constexpr int kRounds = 5;
  // Equal minimum and maximum keep the number of polling threads at four throughout.
  queue_options_ = {.max_threads = kThreads, .min_threads = kThreads};
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::thread::id> gate_threads;  // guarded by mu
  bool gate_open = false;                  // guarded by mu
  size_t holding = 0;                      // guarded by mu
  size_t cancelled = 0;                    // guarded by mu
  auto handler = std::make_shared<FuncHandler>();
  handler->call_resource = [&](const base::Context& ctx, const CallResourceRequest& req,
                               CallResourceResponseSender& sender) -> base::Error {
    std::unique_lock<std::mutex> lk(mu);
    // "/gate" is listed as inline, so this branch runs on a polling thread and holds it. "hold" is
    // not listed and runs on the pool.
    if (req.path == "gate") {
      gate_threads.insert(std::this_thread::get_id());
      cv.notify_all();
      if (!cv.wait_for(lk, 20s, [&] { return gate_open; })) {
        return base::Error::New("the gate never opened");
      }
      lk.unlock();
      return sender.Send({200, {}, "gate"});
    }
    ++holding;
    cv.notify_all();
    lk.unlock();
    {
      // A lock of its own: the cancellation's wake-up takes the waiter's lock.
      std::mutex own_mu;
      std::condition_variable own_cv;
      std::unique_lock<std::mutex> own(own_mu);
      ctx.Wait(
          own, own_cv, [] { return false; }, std::chrono::steady_clock::now() + 20s);
    }
    lk.lock();
    // Counts only real cancellations; a wait that ran into its 20 seconds is left out and shows up
    // as a wrong total.
    if (base::Is(ctx.Err(), base::Code::kCanceled)) ++cancelled;
    return ctx.Err();
  };
  auto call = [this](const char* path) {
    return std::async(std::launch::async, [this, path] {
      pluginv2::CallResourceRequest req;
      req.set_path(path);
      return CallResource(req);
    });
  };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    {
      std::lock_guard<std::mutex> lk(mu);
      gate_threads.clear();
      gate_open = false;
      holding = cancelled = 0;
    }
    Start(handler, 4 << 20, {}, InlineCalls{.resource_paths = {"/gate"}});
    std::vector<std::future<StreamResult>> gates;
    gates.reserve(kThreads);
    for (size_t i = 0; i < kThreads; ++i) gates.push_back(call("gate"));
    {
      // A thread held in one gate call cannot take another, so each lands on its own thread.
      std::unique_lock<std::mutex> lk(mu);
      // Four different thread ids mean that each polling thread is held, so nothing is left to
      // take the calls sent next.
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return gate_threads.size() == kThreads; }));
    }
    EXPECT_EQ(server_->queue().PollingThreads(), kThreads);
    std::vector<std::future<StreamResult>> holds;
    holds.reserve(kHolds);
    for (size_t i = 0; i < kHolds; ++i) holds.push_back(call("hold"));
    {
      std::unique_lock<std::mutex> lk(mu);
      gate_open = true;
      cv.notify_all();
      // The stop must meet all 24 handlers in their waits; a call that had not reached its handler
      // would never be counted as cancelled.
      ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return holding == kHolds; }));
    }
    for (auto& g : gates) {
      ASSERT_EQ(g.wait_for(20s), std::future_status::ready);
      StreamResult r = g.get();
      EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    }
    // A gate call's client may see its end just before the server deletes the call.
    for (int i = 0; i < 500 && server_->queue().LiveCalls() != kHolds; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The gate calls are gone and only the holds remain, so the stop below has exactly these to
    // end.
    EXPECT_EQ(server_->queue().LiveCalls(), kHolds);

    // The deadline is already here, so the holds get no time to finish by themselves.
    server_->Stop(std::chrono::system_clock::now());
    for (auto& h : holds) EXPECT_FALSE(h.get().status.ok());
    {
      std::lock_guard<std::mutex> lk(mu);
      // Read after Stop has returned, by which time the handlers must have seen the cancellation
      // and added themselves.
      EXPECT_EQ(cancelled, kHolds);
    }
    EXPECT_EQ(server_->queue().LiveCalls(), 0u);
    server_.reset();
  }
}

// A call's end can be announced on one polling thread while another still handles its
// arrival: calls cancelled by the client as soon as they start must all end, with none left
// over and nothing freed twice.
TEST_F(AdaptersTest, CallsCancelledAsTheyArriveAllEnd) {
  // Split by i % 3 into 100 inline health checks, 100 inline streams and 100 streams on the pool,
  // so that cancellation meets each way of running a call.
  constexpr int kCalls = 300;
  queue_options_ = {.max_threads = 4, .min_threads = 4};
  auto handler = std::make_shared<FuncHandler>();
  handler->call_resource = [](const base::Context& ctx, const CallResourceRequest& req,
                              CallResourceResponseSender& sender) -> base::Error {
    if (req.path == "inline") return sender.Send({200, {}, "at once"});
    // The short sleep makes it likely that the cancellation arrives while the handler is still
    // running on the pool.
    ctx.SleepFor(1ms);
    return sender.Send({200, {}, "later"});
  };
  handler->check_health = [](const base::Context&, const CheckHealthRequest&) {
    return base::Result<CheckHealthResult>(CheckHealthResult{HealthStatus::kOk, "", ""});
  };
  Start(handler, 4 << 20, {}, InlineCalls{.check_health = true, .resource_paths = {"/inline"}});
  auto channel = server_->Channel();
  auto resource = pluginv2::Resource::NewStub(channel);
  auto diagnostics = pluginv2::Diagnostics::NewStub(channel);
  grpc::CompletionQueue cq;
  // gRPC writes into these fields until the call's last event, and the object's address serves as
  // the tag. Each is therefore allocated on its own, so that moving its pointer into the vector
  // leaves it in place.
  struct Pending {
    grpc::ClientContext ctx;
    pluginv2::CheckHealthResponse health;
    std::unique_ptr<grpc::ClientAsyncResponseReader<pluginv2::CheckHealthResponse>> unary;
    std::unique_ptr<grpc::ClientAsyncReader<pluginv2::CallResourceResponse>> stream;
    grpc::Status status;
    bool finishing = false;  // a stream's Finish was asked for
  };
  std::vector<std::unique_ptr<Pending>> calls;
  calls.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto p = std::make_unique<Pending>();
    if (i % 3 == 0) {
      p->unary = diagnostics->AsyncCheckHealth(&p->ctx, pluginv2::CheckHealthRequest(), &cq);
      p->unary->Finish(&p->health, &p->status, p.get());
    } else {
      pluginv2::CallResourceRequest req;
      req.set_path(i % 3 == 1 ? "inline" : "pool");
      p->stream = resource->AsyncCallResource(&p->ctx, req, &cq, p.get());
    }
    // Cancelled without waiting for anything, so the server may see the end before, during or
    // after it handles the arrival.
    p->ctx.TryCancel();
    calls.push_back(std::move(p));
  }
  // Streams report their start first, then their end once Finish is asked for.
  size_t ended = 0;
  // Unary calls give one event and streams two, so 100 + 2 * 200 = 500 events pass before all 300
  // calls have ended. Their statuses are not checked, as an answer may win the race against the
  // cancellation.
  while (ended < calls.size()) {
    void* tag = nullptr;
    bool ok = false;
    ASSERT_TRUE(cq.Next(&tag, &ok));
    auto* p = static_cast<Pending*>(tag);
    // The first event of a stream is its start, whether or not it succeeded. Its messages are not
    // read; only the end matters here.
    if (p->stream && !p->finishing) {
      p->finishing = true;
      p->stream->Finish(&p->status, p);
      continue;
    }
    ++ended;
  }
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  // Every call is over on the server once it has answered or seen the cancellation.
  for (int i = 0; i < 200 && server_->queue().LiveCalls() != 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // A call left over here would mean that its end was missed on the server.
  EXPECT_EQ(server_->queue().LiveCalls(), 0u);
  // And the server still answers.
  pluginv2::CallResourceRequest req;
  req.set_path("inline");
  StreamResult r = CallResource(req);
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
}

// The first thread serves alone while the load is light; helpers join while it is busy (here
// with calls that keep it running for a millisecond each) and leave once the load is gone.
TEST_F(AdaptersTest, HelpersPollWhileTheFirstThreadIsBusyOnly) {
  // A low bar, so that a shared machine that lends the spinning thread only part of a CPU
  // still counts it as busy.
  queue_options_ = {.max_threads = 4, .min_threads = 1, .busy_share = 0.25};
  auto handler = std::make_shared<FuncHandler>();
  handler->call_resource = [](const base::Context&, const CallResourceRequest&,
                              CallResourceResponseSender& sender) -> base::Error {
    // Spins instead of sleeping, because the polling thread has to use CPU time to count as busy.
    // The path is listed as inline, so the time is spent on that thread.
    const auto until = std::chrono::steady_clock::now() + 1ms;
    while (std::chrono::steady_clock::now() < until) {
    }
    return sender.Send({200, {}, "busy"});
  };
  Start(handler, 4 << 20, {}, InlineCalls{.resource_paths = {"/busy"}});
  // Before the load starts only the first thread polls, the minimum set above.
  EXPECT_EQ(server_->queue().PollingThreads(), 1u);
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  clients.reserve(8);
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&] {
      pluginv2::CallResourceRequest req;
      req.set_path("busy");
      while (!stop.load()) {
        StreamResult r = CallResource(req);
        // Recorded without leaving the loop, so one failed call does not take this client's load
        // away.
        if (!r.status.ok()) ADD_FAILURE() << r.status.error_message();
      }
    });
  }
  size_t most = 1;
  // Looks every 25 ms for up to 10 seconds and stops at the first helper seen, so the test takes
  // long only when it is about to fail.
  for (int i = 0; i < 400 && most == 1; ++i) {
    std::this_thread::sleep_for(25ms);
    most = std::max(most, server_->queue().PollingThreads());
  }
  stop.store(true);
  // The clients use stop and the stubs by reference, so they are joined before those can go away.
  // It also ends the load that the next wait needs gone.
  for (std::thread& t : clients) t.join();
  EXPECT_GT(most, 1u);
  size_t now = server_->queue().PollingThreads();
  // Helpers leave some time after the load does, so the count gets up to 10 seconds to fall back
  // to one.
  for (int i = 0; i < 400 && now != 1; ++i) {
    std::this_thread::sleep_for(25ms);
    now = server_->queue().PollingThreads();
  }
  EXPECT_EQ(now, 1u);
}

// A handler that sends 64 MiB to a client that does not read must be held back in Send; once the
// client reads, each record has to arrive, in order.
TEST_F(AdaptersTest, SendWaitsWhileTooMuchIsUnwrittenAndLosesNothing) {
  constexpr int kRecords = 64;
  const size_t record_bytes = 1 << 20;
  auto handler = std::make_shared<FuncHandler>();
  std::atomic<int> sent{0};
  handler->call_resource = [&](const base::Context&, const CallResourceRequest&,
                               CallResourceResponseSender& sender) {
    for (int i = 0; i < kRecords; ++i) {
      std::string body(record_bytes, 'b');
      // Writes the index over the first eight bytes, record 5 starting with "00000005", so the
      // size stays the same and a lost or swapped record is noticed.
      body.replace(0, 8, fmt::format("{:08}", i));
      RETURN_IF_ERROR(sender.Send({i == 0 ? 200 : 0, {}, std::move(body)}));
      // Raised only after Send has returned, so a record whose Send is waiting is not counted.
      sent.fetch_add(1);
    }
    return base::Error();
  };
  // Without window growth on the client, the transport buffers little, so an unread stream
  // soon stops taking writes.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // With 1 MiB records the limit of 2 MiB lets only a few go ahead of the writer.
  Start(handler, /*max_pending_bytes=*/2 * record_bytes, args);

  grpc::ClientContext ctx;
  auto reader = resource_->CallResource(&ctx, pluginv2::CallResourceRequest());
  // Give an unbounded queue every chance to swallow all records while nothing is read.
  int last = -1;
  // Ends once the count has stood still for 20 ms, or after 50 rounds, about a second. Starting
  // last at -1 makes sure of at least one wait.
  for (int i = 0; i < 50 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(20ms);
  }
  // Fewer than 32 of the 64 records: the pending limit and the transport's buffers take some, but
  // nowhere near half.
  EXPECT_LT(sent.load(), kRecords / 2);

  pluginv2::CallResourceResponse msg;
  int n = 0;
  while (reader->Read(&msg)) {
    EXPECT_EQ(msg.body().substr(0, 8), fmt::format("{:08}", n));
    EXPECT_EQ(msg.body().size(), record_bytes);
    ++n;
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_EQ(n, kRecords);
}

// Checks the mapping directly, including failures whose status code cannot be used as it stands.
TEST(ToGrpcStatusTest, MapsErrorsToStatuses) {
  struct Case {
    const char* name;
    base::Error err;
    grpc::StatusCode code;
    std::string message;
  };
  // A plain error is UNKNOWN even when it has a code of its own, here kNotFound, because only a
  // gRPC status detail decides. Code OK inside a failure and 99, beyond the last known code 16,
  // also become UNKNOWN with the text kept.
  const Case cases[] = {
      {"success", base::Error(), grpc::StatusCode::OK, ""},
      {"plain", base::Error::New(base::Code::kNotFound, "missing"), grpc::StatusCode::UNKNOWN,
       "missing"},
      {"unimplemented", Unimplemented(), grpc::StatusCode::UNIMPLEMENTED, "unimplemented"},
      {"wrapped status", base::Errorf("outer: {}", StatusError(grpc::StatusCode::ABORTED, "inner")),
       grpc::StatusCode::ABORTED, "outer: inner"},
      {"status OK carried by a failure", StatusError(grpc::StatusCode::OK, "odd"),
       grpc::StatusCode::UNKNOWN, "odd"},
      {"unknown code", StatusError(99, "odd"), grpc::StatusCode::UNKNOWN, "odd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = ToGrpcStatus(c.err);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
  }
}

// Unset and empty mean the default of 256; otherwise the whole text has to be a positive decimal
// number.
TEST(MaxConcurrentCallsTest, ParsesTheSetting) {
  struct Case {
    const char* value;
    size_t want;  // 0: an error
  };
  // "12x" reads as 12 but leaves a rest, " 8" fails because the parser skips no blanks, "-3"
  // because the type is unsigned, and "0" parses but is refused as a count of threads.
  const Case cases[] = {
      {nullptr, 256}, {"", 256},  {"64", 64}, {"1", 1},   {"0", 0},
      {"-3", 0},      {"12x", 0}, {" 8", 0},  {"abc", 0},
  };
  for (const Case& c : cases) {
    // A null pointer cannot be printed as a string, so the unset case gets a name.
    SCOPED_TRACE(c.value ? c.value : "<unset>");
    base::Result<size_t> got = MaxConcurrentCalls(c.value);
    if (c.want == 0) {
      ASSERT_FALSE(got.ok());
      // Whoever starts the program sees only this text, so it has to name the variable to correct.
      EXPECT_NE(got.error().Message().find("STRIDEWELL_MAX_CONCURRENT_CALLS"), std::string::npos);
      EXPECT_TRUE(base::Is(got.error(), base::Code::kInvalidArgument));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace sdk::backend
