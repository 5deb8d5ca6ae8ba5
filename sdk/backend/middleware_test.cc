// Runs under ThreadSanitizer.
#include "sdk/backend/middleware.h"

#include <gtest/gtest.h>
#include <prometheus/registry.h>
#include <simdjson.h>

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "base/http_client.h"
#include "base/metrics.h"
#include "sdk/backend/status.h"
#include "sdk/config/config.h"

namespace sdk::backend {
namespace {

using namespace std::chrono_literals;
using base::tracing::AttributeValue;
using base::tracing::SpanData;

// What the final handler saw of the call's context.
struct Seen {
  std::string tenant;
  std::optional<Endpoint> endpoint;
  std::string error_source;
  // Stays at -1 unless the context carries a PluginContext. Observe leaves the old value in place
  // when it finds none, so a handler that has already served a call keeps the earlier id.
  int64_t org_id = -1;
  std::string app_url;
  std::string user_login;
  std::string norvale_version;
  Headers forwarded;      // outgoing rules applied by a client that forwards headers
  Headers not_forwarded;  // the same for a client that does not
};

// The final handler: every operation records what it saw, logs one line through the
// context's logger, advances the clock by 1.5 ms and answers with `err`.
class FakeHandler final : public Handler {
 public:
  // A default Error counts as success, so a test that leaves this alone gets the normal answer of
  // each operation. Any other value is returned unchanged in place of a result.
  base::Error err;
  int response_status = 200;
  QueryDataResponse query_response;
  std::function<void()> during;  // runs inside the operation
  // May be null, in which case the handler logs nothing. The test of the default chain relies on
  // that when it counts two log lines, while the fixture sets a sink and counts three.
  std::shared_ptr<log::MemorySink> sink;
  // Not owned. In the fixture it points at a member declared before the handler, so the clock is
  // destroyed after it.
  base::FakeClock* clock = nullptr;
  Seen seen;
  int calls = 0;

  base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                              const CheckHealthRequest&) override {
    // Observe runs before the error check, so `seen` and `calls` are updated even when the
    // operation is set up to fail.
    Observe(ctx);
    if (!err.ok()) return err;
    // The unhealthy status travels inside a successful Result. The chain must report such a call
    // as "ok", which the "health ERROR result is ok" case checks.
    return CheckHealthResult{HealthStatus::kError, "unhealthy", ""};
  }
  base::Error CallResource(const base::Context& ctx, const CallResourceRequest&,
                           CallResourceResponseSender& sender) override {
    Observe(ctx);
    if (!err.ok()) return err;
    // The status code is only payload here: with 500 the send still succeeds, so the operation
    // returns no error.
    return sender.Send(CallResourceResponse{response_status, {}, "{}"});
  }
  base::Result<QueryDataResponse> QueryData(const base::Context& ctx,
                                            const QueryDataRequest&) override {
    Observe(ctx);
    if (!err.ok()) return err;
    return query_response;
  }
  base::Error QueryChunkedData(const base::Context& ctx, const QueryDataRequest&,
                               PacketSender&) override {
    Observe(ctx);
    return err;
  }
  base::Result<StreamResponse> SubscribeStream(const base::Context& ctx,
                                               const StreamRequest&) override {
    Observe(ctx);
    if (!err.ok()) return err;
    return StreamResponse{};
  }
  base::Result<StreamResponse> PublishStream(const base::Context& ctx,
                                             const StreamRequest&) override {
    Observe(ctx);
    if (!err.ok()) return err;
    return StreamResponse{};
  }
  base::Error RunStream(const base::Context& ctx, const StreamRequest&, PacketSender&) override {
    Observe(ctx);
    return err;
  }
  unsigned Capabilities() const override { return kCheckHealth | kCallResource; }

 private:
  // Copies values out of the context, because the context may not outlive the call while the test
  // reads `seen` afterwards. The log line and the clock step come last and happen inside the
  // chain, so the line falls between the started and completed lines and the step counts towards
  // the measured duration.
  void Observe(const base::Context& ctx) {
    ++calls;
    seen.tenant = TenantIDFromContext(ctx);
    seen.endpoint = EndpointFromContext(ctx);
    seen.error_source = std::string(ErrorSourceFromContext(ctx));
    if (const PluginContext* pc = PluginContextFromContext(ctx)) seen.org_id = pc->org_id;
    seen.app_url = config::NorvaleConfigFromContext(ctx).Get(config::kAppURL);
    if (const User* u = UserFromContext(ctx)) seen.user_login = u->login;
    if (const auto* ua = UserAgentFromContext(ctx)) seen.norvale_version = ua->NorvaleVersion();
    // Both seeds are deliberate and in lower case: an existing "authorization" must survive a
    // forwarded one, while an existing "fromalert" must be replaced by the alert rule. Assigning a
    // fresh list on each call keeps the results of one case out of the next.
    seen.forwarded = {{"authorization", {"mine"}}, {"fromalert", {"old"}}};
    ApplyOutgoingRules(ctx, seen.forwarded, true);
    // Starts empty, so whatever is in it after the call was put there by a rule that applies even
    // without header forwarding.
    seen.not_forwarded = {};
    ApplyOutgoingRules(ctx, seen.not_forwarded, false);
    // The logger is built on the bare sink and takes its contextual fields from `ctx`, so this
    // line shows whether the chain's fields reach code inside the handler.
    if (sink) log::Logger(sink).FromContext(ctx).Info("inside handler");
    if (clock) clock->Advance(1500us);
    if (during) during();
  }
};

struct CollectingSender final : CallResourceResponseSender {
  std::vector<CallResourceResponse> sent;
  base::Error Send(const CallResourceResponse& r) override {
    sent.push_back(r);
    return {};
  }
};
struct NullPacketSender final : PacketSender {
  base::Error Send(const std::string&) override { return {}; }
};

// Builds the identity that the expectations below repeat: org 7, the plugin id and version, the
// login seen by the handler, and the display name that appears in logs and spans. Changing a value
// here means changing those tests too.
PluginContext SamplePluginContext() {
  PluginContext pc;
  pc.org_id = 7;
  pc.plugin_id = "norvale-stridewell-app";
  pc.plugin_version = "2.25.0";
  pc.user = std::make_shared<const User>(User{"alice", "Alice A", "alice@example.com", "Admin"});
  pc.norvale_config = std::make_shared<const config::NorvaleCfg>(
      std::map<std::string, std::string>{{"QZ_APP_URL", "http://host:3000/"}});
  // If parsing fails, the user agent is simply left unset. CallValuesReachTheHandler would then
  // notice it, since `norvale_version` would stay empty instead of "10.2.0".
  auto ua = useragent::UserAgent::Parse("Norvale/10.2.0 (linux; amd64)");
  if (ua.ok()) pc.user_agent = std::make_shared<const useragent::UserAgent>(ua.value());
  return pc;
}

// The string members of one log line.
std::map<std::string, std::string> Members(const std::string& line) {
  std::map<std::string, std::string> out;
  // The parser owns the memory behind `obj` and its string views, so it has to live until the loop
  // ends. Names and values are copied into `out` for the same reason.
  simdjson::dom::parser parser;
  simdjson::dom::object obj;
  if (parser.parse(line).get(obj) != simdjson::SUCCESS) {
    // Records a failure without stopping the test. The caller gets an empty map, and its lookups
    // then yield empty strings.
    ADD_FAILURE() << "not a JSON object: " << line;
    return out;
  }
  for (auto [key, value] : obj) {
    std::string_view s;
    // Members that are not strings are skipped, so a numeric or nested field looks absent to
    // callers.
    if (value.get(s) == simdjson::SUCCESS) out[std::string(key)] = std::string(s);
  }
  return out;
}

// Finds the request counter whose label set equals `l` exactly; a partial set matches nothing. A
// series that does not exist yet gives 0, so "before + 1" also holds for the first call with a
// given set of labels.
double CounterValue(prometheus::Registry& registry, const std::map<std::string, std::string>& l) {
  for (const auto& family : registry.Collect()) {
    if (family.name != "norvale_plugin_request_total") continue;
    for (const auto& m : family.metric) {
      std::map<std::string, std::string> labels;
      for (const auto& lp : m.label) labels[lp.name] = lp.value;
      if (labels == l) return m.counter.value;
    }
  }
  return 0;
}

// The default chain's order, with test doubles for the shared sinks.
struct ChainFixture : ::testing::Test {
  // One clock serves the tracer, the logger middleware and the handler. Time moves only when the
  // handler advances it, which makes the duration in the log and the length of the span exact.
  base::FakeClock clock{std::chrono::system_clock::from_time_t(1'800'000'000)};
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  std::shared_ptr<base::tracing::InMemoryExporter> exporter =
      std::make_shared<base::tracing::InMemoryExporter>();
  prometheus::Registry registry;
  std::shared_ptr<FakeHandler> final_handler = std::make_shared<FakeHandler>();
  std::shared_ptr<Handler> chain;

  void SetUp() override {
    final_handler->sink = sink;
    final_handler->clock = &clock;
    base::tracing::Tracer tracer(
        {.processors = {base::tracing::SimpleProcessor(exporter)}, .clock = &clock});
    // The first entry is the outermost. The contextual logger therefore runs before tracing, and
    // the context it reads can hold only a trace that the caller brought in. On the way back the
    // error-source middleware returns first, so metrics, logging and tracing run their closing
    // steps after it.
    auto h = HandlerFromMiddlewares(
        final_handler,
        {NewTenantIDMiddleware(), NewContextualLoggerMiddleware(), NewTracingMiddleware(tracer),
         NewMetricsMiddleware(registry), NewLoggerMiddleware(log::Logger(sink), &clock),
         NewHeaderMiddleware(), NewAlertForwarderMiddleware(), NewRequestCaptureMiddleware(),
         NewErrorSourceMiddleware()});
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use a null
    // `chain`.
    ASSERT_TRUE(h.ok()) << h.error().Message();
    chain = h.value();
  }

  // Runs `endpoint` through the chain and returns the call's error.
  base::Error Call(Endpoint endpoint, const base::Context& ctx = base::Context::Background(),
                   const std::map<std::string, std::string>& string_headers = {},
                   Headers resource_headers = {}) {
    // Built anew for each call, so consecutive cases share no plugin context record.
    PluginContext pc = SamplePluginContext();
    NullPacketSender packets;
    switch (endpoint) {
      case Endpoint::kCallResource: {
        // The only operation that takes `resource_headers`; the others take `string_headers`. A
        // test that fills the wrong one for its endpoint sends no headers at all.
        CallResourceRequest req{pc, "/x", "GET", "/x", std::move(resource_headers), ""};
        CollectingSender sender;
        return chain->CallResource(ctx, req, sender);
      }
      case Endpoint::kCheckHealth:
        // The result value is dropped and just the error kept. For a successful call this is an
        // Error whose ok() is true, so operations with and without a result can be checked alike.
        return chain->CheckHealth(ctx, CheckHealthRequest{pc, string_headers}).error();
      case Endpoint::kQueryData:
        return chain->QueryData(ctx, QueryDataRequest{pc, string_headers, {}}).error();
      case Endpoint::kQueryChunkedData:
        return chain->QueryChunkedData(ctx, QueryDataRequest{pc, string_headers, {}}, packets);
      case Endpoint::kSubscribeStream:
        return chain->SubscribeStream(ctx, StreamRequest{pc, "p", "", string_headers}).error();
      case Endpoint::kPublishStream:
        return chain->PublishStream(ctx, StreamRequest{pc, "p", "", string_headers}).error();
      case Endpoint::kRunStream:
        return chain->RunStream(ctx, StreamRequest{pc, "p", "", string_headers}, packets);
      default:
        ADD_FAILURE() << "not an operation of the handler";
        return {};
    }
  }
};

// The default chain writes to the process-wide logger and registry: its order decides what
// the lines and the counter say (contextual fields before the log lines, the error-source
// verdict before the counter and the log lines).
TEST(DefaultMiddlewaresTest, LogsAndCountsThroughTheProcessWideSinks) {
  // mkstemp overwrites the X characters with the name it picked, so this must be a writable array
  // and not a pointer to a literal. The same array is later used to open and remove the file.
  char path[] = "/tmp/middleware_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto final_handler = std::make_shared<FakeHandler>();
  final_handler->err = DownstreamError(base::Error::New("upstream refused"));
  auto h = HandlerFromMiddlewares(final_handler, DefaultMiddlewares());
  ASSERT_TRUE(h.ok());
  // Matched as plain text against the gathered metrics, so the label order matters. The trailing
  // space is part of the match and leaves the number as the next thing to parse.
  const std::string series =
      "norvale_plugin_request_total{endpoint=\"callResource\",status=\"error\","
      "status_source=\"downstream\"} ";
  // Returns 0 when the series has no line yet and -1 when gathering fails. Two failed reads cannot
  // pass by accident, since -1 is not -1 + 1.
  auto count = [&]() -> double {
    auto text = base::metrics::Gather();
    if (!text.ok()) return -1;
    size_t at = text->find(series);
    return at == std::string::npos ? 0 : std::stod(text->substr(at + series.size()));
  };
  // The registry belongs to the process and may already hold samples from other tests, so the test
  // compares the difference and not an absolute count.
  const double before = count();

  // From here on the process-wide sink writes to the temporary file. No fatal assertion may be
  // placed between this line and the one that restores stderr, or later tests would log into the
  // file.
  log::DefaultSink().SetFd(fd);
  CallResourceRequest req{SamplePluginContext(), "/x", "GET", "/x", {}, ""};
  CollectingSender sender;
  // The metadata value packs a field name and its value around ":::", so "requestId:::abc" has to
  // come out as the log field requestId with the value "abc".
  base::Error err = h.value()->CallResource(base::Context::Background().WithValue(IncomingMetadata{
                                                {{"loggerparamsctxmetadata", "requestId:::abc"}}}),
                                            req, sender);
  // Restored before the close, so the sink never holds a closed descriptor that the system could
  // hand out again for another file.
  log::DefaultSink().SetFd(STDERR_FILENO);
  close(fd);
  EXPECT_EQ(err.Message(), "upstream refused");
  EXPECT_EQ(count(), before + 1);

  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Done before the fatal size check, so the file is removed even when the number of lines is
  // wrong.
  unlink(path);
  // The started and completed lines. This handler has no sink and adds none, which is why the
  // completed line is at index 1 here but at index 2 in the fixture's tests.
  ASSERT_EQ(lines.size(), 2u);
  auto done = Members(lines[1]);
  EXPECT_EQ(done["@message"], "Plugin Request Completed");
  EXPECT_EQ(done["@level"], "error");
  EXPECT_EQ(done["statusSource"], "downstream");
  EXPECT_EQ(done["requestId"], "abc");
  EXPECT_EQ(done["endpoint"], "callResource");
}

TEST(HandlerFromMiddlewaresTest, RejectsMissingParts) {
  auto no_final = HandlerFromMiddlewares(nullptr, {});
  ASSERT_FALSE(no_final.ok());
  EXPECT_EQ(no_final.error().Message(), "finalHandler cannot be nil");

  // The position in the message counts from zero: the tenant middleware is 0 and the null entry is
  // 1.
  auto hole =
      HandlerFromMiddlewares(std::make_shared<FakeHandler>(), {NewTenantIDMiddleware(), nullptr});
  ASSERT_FALSE(hole.ok());
  EXPECT_EQ(hole.error().Message(), "middleware 1 cannot be nil");
}

// A middleware that notes its name on the way in and out and tags the context.
struct Tag {
  std::string path;
};
class RecordingMiddleware final : public Middleware {
 public:
  // `trail` is borrowed and shared by several instances, so that their entries land in one list in
  // the order they happen. It must outlive the chain.
  RecordingMiddleware(std::string name, std::vector<std::string>* trail)
      : name_(std::move(name)), trail_(trail) {}
  base::Error Handle(const base::Context& ctx, const CallInfo&, Next next) const override {
    trail_->push_back(">" + name_);
    // The outermost middleware finds no Tag and starts from an empty path. With "a" outside "b",
    // the first passes on "a" and the second extends it to "ab", which shows that each one
    // receives the context made by the one before it.
    const Tag* prev = ctx.Value<Tag>();
    base::Error err = next(ctx.WithValue(Tag{(prev ? prev->path : "") + name_}));
    trail_->push_back("<" + name_);
    return err;
  }

 private:
  std::string name_;
  std::vector<std::string>* trail_;
};

TEST(HandlerFromMiddlewaresTest, FirstMiddlewareIsOutermostAndResultIsKept) {
  std::vector<std::string> trail;
  std::string seen_path;
  struct Final final : Handler {
    std::string* path;
    base::Result<CheckHealthResult> CheckHealth(const base::Context& ctx,
                                                const CheckHealthRequest&) override {
      *path = ctx.Value<Tag>()->path;
      return CheckHealthResult{HealthStatus::kOk, "Plugin is running", "{}"};
    }
    unsigned Capabilities() const override { return kCheckHealth; }
  };
  auto final_handler = std::make_shared<Final>();
  final_handler->path = &seen_path;
  auto h =
      HandlerFromMiddlewares(final_handler, {std::make_shared<RecordingMiddleware>("a", &trail),
                                             std::make_shared<RecordingMiddleware>("b", &trail)});
  ASSERT_TRUE(h.ok());
  auto res = h.value()->CheckHealth(base::Context::Background(), {});
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(res->message, "Plugin is running");
  EXPECT_EQ(res->status, HealthStatus::kOk);
  EXPECT_EQ(seen_path, "ab");
  // "a" enters first and leaves last, so work done after `next` runs in the reverse of the listed
  // order.
  EXPECT_EQ(trail, (std::vector<std::string>{">a", ">b", "<b", "<a"}));
  EXPECT_EQ(h.value()->Capabilities(), unsigned{Handler::kCheckHealth});
}

// Swallow reports success without calling `next`, so no CheckHealthResult was ever produced. The
// chain has to turn that into an internal error, because a successful Result would have no value
// to hold.
TEST(HandlerFromMiddlewaresTest, AMiddlewareThatAnswersWithoutTheHandlerIsAnError) {
  struct Swallow final : Middleware {
    base::Error Handle(const base::Context&, const CallInfo&, Next) const override { return {}; }
  };
  auto h = HandlerFromMiddlewares(std::make_shared<FakeHandler>(), {std::make_shared<Swallow>()});
  ASSERT_TRUE(h.ok());
  auto res = h.value()->CheckHealth(base::Context::Background(), {});
  ASSERT_FALSE(res.ok());
  EXPECT_TRUE(base::Is(res.error(), base::Code::kInternal));
}

// The call carries no metadata, so the tenant is empty. The error source already reads "plugin"
// inside the handler, before any error has been judged.
TEST_F(ChainFixture, CallValuesReachTheHandler) {
  ASSERT_TRUE(Call(Endpoint::kCheckHealth).ok());
  const Seen& s = final_handler->seen;
  EXPECT_EQ(s.endpoint, Endpoint::kCheckHealth);
  EXPECT_EQ(s.error_source, "plugin");
  EXPECT_EQ(s.org_id, 7);
  EXPECT_EQ(s.app_url, "http://host:3000/");
  EXPECT_EQ(s.user_login, "alice");
  EXPECT_EQ(s.norvale_version, "10.2.0");
  EXPECT_EQ(s.tenant, "");
}

TEST_F(ChainFixture, EachOperationIsNamedCountedLoggedAndTraced) {
  base::CancelFunc cancel;
  base::Context cancelled = base::Context::Background().WithCancel(&cancel);
  // Cancelled before any case runs, so the handler's deadline error arrives while the caller's
  // context is already done.
  cancel();
  QueryDataResponse downstream_query;
  downstream_query.responses["A"] = DataResponse{"upstream said no", "downstream", 502};
  QueryDataResponse mixed_query;
  // One response blaming the plugin is enough to make the whole query count as "plugin";
  // "downstream" needs the failed responses to agree. In both query cases the returned Error
  // itself is ok.
  mixed_query.responses["A"] = DataResponse{"upstream said no", "downstream", 502};
  mixed_query.responses["B"] = DataResponse{"bad query", "plugin", 400};

  struct Case {
    const char* name;
    Endpoint endpoint;
    base::Error err;
    std::string status;
    std::string source;
    // The defaults from here on let most cases end after `source`. The fields are filled by
    // position, so a case that needs a later one must spell out those before it.
    base::Context ctx = base::Context::Background();
    int response_status = 200;
    QueryDataResponse query_response = {};
  };
  // Three rules are easy to miss. A network failure is "downstream" only if it was a time-out, and
  // that is found even through Wrap. Cancellation gives the status "cancelled" and not "error". A
  // deadline error is normally an "error", but becomes "cancelled" when the caller's own context
  // was cancelled.
  const Case cases[] = {
      {"resource ok", Endpoint::kCallResource, {}, "ok", "plugin"},
      {"resource answering 500 is ok",
       Endpoint::kCallResource,
       {},
       "ok",
       "plugin",
       base::Context::Background(),
       500},
      {"resource failing in the plugin", Endpoint::kCallResource,
       base::Error::New("parse \"::\": missing protocol scheme"), "error", "plugin"},
      {"resource marked downstream", Endpoint::kCallResource,
       DownstreamError(base::Error::New("upstream refused")), "error", "downstream"},
      {"network time-out", Endpoint::kCallResource,
       base::Error::WithCauses(base::Code::kUnavailable, "dial: timed out", {},
                               std::make_shared<base::http::NetworkError>(true))
           .Wrap("list"),
       "error", "downstream"},
      {"network failure without time-out", Endpoint::kCallResource,
       base::Error::WithCauses(base::Code::kUnavailable, "connection refused", {},
                               std::make_shared<base::http::NetworkError>(false)),
       "error", "plugin"},
      {"deadline exceeded", Endpoint::kCallResource,
       base::ContextDeadlineExceeded().Wrap("app platform list"), "error", "downstream"},
      {"health ERROR result is ok", Endpoint::kCheckHealth, {}, "ok", "plugin"},
      {"gRPC Cancelled status", Endpoint::kCheckHealth, StatusError(1, "client went away"),
       "cancelled", "downstream"},
      {"canceled error", Endpoint::kQueryData, base::ContextCanceled().Wrap("query"), "cancelled",
       "downstream"},
      {"deadline while the caller cancelled", Endpoint::kCallResource,
       base::ContextDeadlineExceeded(), "cancelled", "downstream", cancelled},
      {"query failing only downstream",
       Endpoint::kQueryData,
       {},
       "error",
       "downstream",
       base::Context::Background(),
       200,
       downstream_query},
      {"query failing in both places",
       Endpoint::kQueryData,
       {},
       "error",
       "plugin",
       base::Context::Background(),
       200,
       mixed_query},
      {"unimplemented subscribe", Endpoint::kSubscribeStream, Unimplemented(), "error", "plugin"},
      {"publish ok", Endpoint::kPublishStream, {}, "ok", "plugin"},
      {"run stream ok", Endpoint::kRunStream, {}, "ok", "plugin"},
      {"chunked query ok", Endpoint::kQueryChunkedData, {}, "ok", "plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink and exporter are shared by the cases and checked by exact counts, so both are
    // emptied first. The registry is not reset, which is why the counter is compared with its
    // earlier value.
    sink->Clear();
    exporter->Reset();
    final_handler->err = c.err;
    final_handler->response_status = c.response_status;
    final_handler->query_response = c.query_response;
    const std::string endpoint(EndpointName(c.endpoint));
    const std::map<std::string, std::string> labels{
        {"endpoint", endpoint}, {"status", c.status}, {"status_source", c.source}};
    const double before = CounterValue(registry, labels);

    base::Error err = Call(c.endpoint, c.ctx);
    // The middlewares may classify the error but must hand it back with its message intact.
    EXPECT_EQ(err.Message(), c.err.Message());
    EXPECT_EQ(final_handler->seen.endpoint, c.endpoint);

    EXPECT_EQ(CounterValue(registry, labels), before + 1);

    std::vector<std::string> lines = sink->Lines();
    // Fatal, because the lines are read by index below.
    ASSERT_EQ(lines.size(), 3u);  // started, the handler's own line, completed
    auto started = Members(lines[0]);
    EXPECT_EQ(started["@level"], "debug");
    EXPECT_EQ(started["@message"], "Plugin Request Started");
    EXPECT_EQ(started["endpoint"], endpoint);
    auto done = Members(lines[2]);
    EXPECT_EQ(done["@message"], "Plugin Request Completed");
    // A cancelled call is logged at info level; only the status "error" raises the level.
    EXPECT_EQ(done["@level"], c.status == "error" ? "error" : "info");
    EXPECT_EQ(done["status"], c.status);
    EXPECT_EQ(done["statusSource"], c.source);
    EXPECT_EQ(done["duration"], "1.5ms");
    // Follows the returned Error and not the status: a query whose responses failed is logged at
    // error level with no "error" field. The count must come before done["error"], because
    // indexing a map inserts the missing key.
    EXPECT_EQ(done.count("error"), c.err.ok() ? 0u : 1u);
    if (!c.err.ok()) {
      EXPECT_EQ(done["error"], c.err.Message());
    }

    std::vector<SpanData> spans = exporter->Spans();
    ASSERT_EQ(spans.size(), 1u);
    const SpanData& span = spans[0];
    EXPECT_EQ(span.name, "sdk." + endpoint);
    EXPECT_EQ(*span.Attribute("request_status"), AttributeValue(c.status));
    EXPECT_EQ(*span.Attribute("status_source"), AttributeValue(c.source));
    EXPECT_EQ(span.end_time - span.start_time, 1500us);
    // The span's status also depends on the returned Error alone. The failed-query cases therefore
    // have request_status "error" but an unset span status and no exception event.
    if (c.err.ok()) {
      EXPECT_EQ(span.status, base::tracing::StatusCode::kUnset);
      EXPECT_TRUE(span.events.empty());
    } else {
      EXPECT_EQ(span.status, base::tracing::StatusCode::kError);
      EXPECT_EQ(span.status_description, c.err.Message());
      ASSERT_EQ(span.events.size(), 1u);
      EXPECT_EQ(span.events[0].name, "exception");
    }
  }
}

TEST_F(ChainFixture, HostMetadataAndTenantReachLogsAndSpans) {
  struct Case {
    const char* name;
    IncomingMetadata metadata;
    std::string tenant;
  };
  // When the tenant id occurs twice, the first one wins, so "t-1" is expected. An empty value
  // counts as no tenant and must not produce an empty span attribute.
  const Case cases[] = {
      {"tenant and request id",
       {{{"tenantid", "t-1"}, {"tenantid", "t-2"}, {"loggerparamsctxmetadata", "requestId:::abc"}}},
       "t-1"},
      {"empty tenant is none",
       {{{"tenantid", ""}, {"loggerparamsctxmetadata", "requestId:::abc"}}},
       ""},
      {"no metadata", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    exporter->Reset();
    base::Context ctx = base::Context::Background().WithValue(c.metadata);
    ASSERT_TRUE(Call(Endpoint::kCallResource, ctx).ok());
    EXPECT_EQ(final_handler->seen.tenant, c.tenant);

    // Works because both cases with metadata also carry the logger parameter. A case with just a
    // tenant id would need its own flag.
    const bool has_request_id = !c.metadata.entries.empty();
    std::vector<std::string> lines = sink->Lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
      auto m = Members(line);
      EXPECT_EQ(m["pluginId"], "norvale-stridewell-app");
      EXPECT_EQ(m["pluginVersion"], "2.25.0");
      EXPECT_EQ(m["endpoint"], "callResource");
      // Counted before the lookup below, since m["requestId"] would create the key. Every line is
      // checked, including the one the handler wrote.
      EXPECT_EQ(m.count("requestId"), has_request_id ? 1u : 0u) << line;
      if (has_request_id) {
        EXPECT_EQ(m["requestId"], "abc");
      }
      EXPECT_EQ(m.count("traceId"), 0u);  // no incoming trace
      EXPECT_EQ(m.count("dsName"), 0u);
    }

    const SpanData span = exporter->Spans().at(0);
    EXPECT_EQ(*span.Attribute("plugin_id"), AttributeValue("norvale-stridewell-app"));
    EXPECT_EQ(*span.Attribute("org_id"), AttributeValue(7));
    // Spans carry the user's display name, while the handler test above looks at the login.
    EXPECT_EQ(*span.Attribute("user"), AttributeValue("Alice A"));
    EXPECT_EQ(span.Attribute("datasource_name"), nullptr);
    if (c.tenant.empty()) {
      EXPECT_EQ(span.Attribute("tenant_id"), nullptr);
    } else {
      ASSERT_NE(span.Attribute("tenant_id"), nullptr);
      EXPECT_EQ(*span.Attribute("tenant_id"), AttributeValue(c.tenant));
    }
  }
}

TEST_F(ChainFixture, IncomingTraceIsLoggedAndContinued) {
  constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
  base::Context ctx =
      base::tracing::ExtractToContext(base::Context::Background(), [&](std::string_view name) {
        return name == "traceparent" ? fmt::format("00-{}-00f067aa0ba902b7-01", kTrace)
                                     : std::string();
      });
  ASSERT_TRUE(Call(Endpoint::kCheckHealth, ctx).ok());
  for (const std::string& line : sink->Lines()) EXPECT_EQ(Members(line)["traceId"], kTrace);
  // The call's span joins the incoming trace and becomes a child of the caller's span, instead of
  // starting a trace of its own.
  EXPECT_EQ(exporter->Spans().at(0).context.trace_id.Hex(), kTrace);
  EXPECT_EQ(exporter->Spans().at(0).parent_span_id.Hex(), "00f067aa0ba902b7");
}

TEST_F(ChainFixture, DataSourceSettingsAddTheirFields) {
  struct DsHandler final : Handler {
    base::Result<CheckHealthResult> CheckHealth(const base::Context&,
                                                const CheckHealthRequest&) override {
      return CheckHealthResult{HealthStatus::kOk, "", ""};
    }
  };
  // Builds a smaller chain instead of using the fixture's, but writes to the fixture's sink and
  // exporter. It sets no fake clock, as no duration is checked here.
  auto h = HandlerFromMiddlewares(std::make_shared<DsHandler>(),
                                  {NewContextualLoggerMiddleware(),
                                   NewTracingMiddleware(base::tracing::Tracer(
                                       {.processors = {base::tracing::SimpleProcessor(exporter)}})),
                                   NewLoggerMiddleware(log::Logger(sink))});
  ASSERT_TRUE(h.ok());
  CheckHealthRequest req{SamplePluginContext(), {}};
  auto ds = std::make_shared<DataSourceInstanceSettings>();
  ds->name = "Main DB";
  ds->uid = "ds-1";
  req.plugin_context.data_source_instance_settings = ds;
  ASSERT_TRUE(h.value()->CheckHealth(base::Context::Background(), req).ok());

  // DsHandler logs nothing, so the first line comes from the logger middleware. It already carries
  // the data source fields, which shows they were added before that line was written.
  auto m = Members(sink->Lines().at(0));
  EXPECT_EQ(m["dsName"], "Main DB");
  EXPECT_EQ(m["dsUid"], "ds-1");
  EXPECT_EQ(m["uname"], "Alice A");
  const SpanData span = exporter->Spans().at(0);
  EXPECT_EQ(*span.Attribute("datasource_name"), AttributeValue("Main DB"));
  EXPECT_EQ(*span.Attribute("datasource_uid"), AttributeValue("ds-1"));
}

TEST_F(ChainFixture, RequestHeadersBecomeOutgoingRules) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    // Read for operations other than CallResource, which uses `resource_headers` instead.
    std::map<std::string, std::string> string_headers;
    Headers resource_headers;
    Headers forwarded;      // applied to {"authorization": mine, "fromalert": old}
    Headers not_forwarded;  // applied to an empty request by a client without forwarding
  };
  // In the string-map case, "http_X-Trace" loses its prefix and is forwarded as "X-Trace", "Foo"
  // has no prefix and is dropped, and "Authorization" gives way to the one already present.
  // "FromAlert" is sent as "Fromalert" and replaces the old value even for a client that does not
  // forward headers. The first two cases must stay adjacent: they run on the same chain and prove
  // that a changed value is not answered with rules from the previous call.
  const Case cases[] = {
      {"resource headers and alert flag",
       Endpoint::kCallResource,
       {},
       {{"x-custom", {"a", "b"}}, {"Authorization", {"Bearer caller"}}, {"FromAlert", {"1"}}},
       {{"authorization", {"mine"}}, {"X-Custom", {"a", "b"}}, {"Fromalert", {"1"}}},
       {{"Fromalert", {"1"}}}},
      {"the next call with one value changed forwards the new value",
       Endpoint::kCallResource,
       {},
       {{"x-custom", {"a", "c"}}, {"Authorization", {"Bearer caller"}}, {"FromAlert", {"1"}}},
       {{"authorization", {"mine"}}, {"X-Custom", {"a", "c"}}, {"Fromalert", {"1"}}},
       {{"Fromalert", {"1"}}}},
      {"alert key in another spelling is ignored",
       Endpoint::kCallResource,
       {},
       {{"fromalert", {"1"}}},
       {{"authorization", {"mine"}}, {"fromalert", {"old"}}},
       {}},
      {"string-map headers",
       Endpoint::kCheckHealth,
       {{"http_X-Trace", "t"}, {"Authorization", "Basic x"}, {"Foo", "bar"}, {"FromAlert", "yes"}},
       {},
       {{"authorization", {"mine"}}, {"X-Trace", {"t"}}, {"Fromalert", {"yes"}}},
       {{"Fromalert", {"yes"}}}},
      {"no headers, no rules",
       Endpoint::kCheckHealth,
       {},
       {},
       {{"authorization", {"mine"}}, {"fromalert", {"old"}}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(
        Call(c.endpoint, base::Context::Background(), c.string_headers, c.resource_headers).ok());
    EXPECT_EQ(final_handler->seen.forwarded, c.forwarded);
    EXPECT_EQ(final_handler->seen.not_forwarded, c.not_forwarded);
  }
}

TEST(OutgoingRulesTest, ListCarrierMatchesNamesInAnyCase) {
  // X-Id is already present as "x-id" and keeps its value, while X-Custom is absent and gains one
  // entry for each of its two values.
  base::Context ctx = WithOutgoingRule(
      base::Context::Background(),
      {OutgoingHeaderRule::Mode::kForwardIfAbsent, {{"X-Custom", {"a", "b"}}, {"X-Id", {"1"}}}});
  // Adds to the rule already in the context and does not replace it. Setting "Fromalert" removes
  // both older spellings and appends a single entry, so the list ends with one alert header.
  ctx = WithOutgoingRule(ctx, {OutgoingHeaderRule::Mode::kSet, {{"Fromalert", {"1"}}}});
  std::vector<std::pair<std::string, std::string>> headers{
      {"x-id", "mine"}, {"FROMALERT", "old"}, {"fromalert", "older"}};
  ApplyOutgoingRules(ctx, headers, true);
  EXPECT_EQ(headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"x-id", "mine"}, {"X-Custom", "a"}, {"X-Custom", "b"}, {"Fromalert", "1"}}));
  // Without any rule the lookup gives null and not an empty list, so callers must check before
  // using it.
  EXPECT_EQ(OutgoingRulesFromContext(base::Context::Background()), nullptr);
}

TEST(ErrorSourceMiddlewareTest, MissingHolderJoinsBothErrors) {
  base::Error cause = DownstreamError(base::Error::New("upstream refused"));
  CallInfo call{.endpoint = Endpoint::kCallResource};
  // Handle is called directly with a bare context, so there is nowhere to store the downstream
  // verdict. The middleware must report that without losing the original error: the message holds
  // both, one per line, and Is still finds the cause.
  base::Error err = NewErrorSourceMiddleware()->Handle(base::Context::Background(), call,
                                                       [&](const base::Context&) { return cause; });
  EXPECT_EQ(err.Message(),
            "failed to set downstream error source: error source not found in context\n"
            "upstream refused");
  EXPECT_TRUE(base::Is(err, cause));

  // A plugin error needs no holder and passes unchanged.
  base::Error plain = base::Error::New("bad input");
  EXPECT_TRUE(
      NewErrorSourceMiddleware()
          ->Handle(base::Context::Background(), call, [&](const base::Context&) { return plain; })
          .SameAs(plain));
}

TEST(MetricsMiddlewareTest, ChainsOnOneRegistryShareTheSeriesAcrossThreads) {
  struct Healthy final : Handler {
    base::Result<CheckHealthResult> CheckHealth(const base::Context&,
                                                const CheckHealthRequest&) override {
      return CheckHealthResult{HealthStatus::kOk, "", ""};
    }
  };
  prometheus::Registry registry;
  auto final_handler = std::make_shared<Healthy>();
  std::vector<std::shared_ptr<Handler>> chains;
  // Each pass creates a new metrics middleware on the same registry, so the second must share the
  // existing counter family instead of failing or adding another.
  for (int i = 0; i < 2; ++i) {
    auto h = HandlerFromMiddlewares(final_handler, {NewMetricsMiddleware(registry)});
    ASSERT_TRUE(h.ok());
    chains.push_back(h.value());
  }
  constexpr int kThreads = 4;
  constexpr int kCalls = 250;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are running. The rest is
    // captured by reference and stays alive until the joins. Threads 0 and 2 use the first chain,
    // 1 and 3 the second, so both chains add to the series at the same time.
    threads.emplace_back([&, t] {
      CheckHealthRequest req;
      for (int i = 0; i < kCalls; ++i) {
        (void)chains[t % 2]->CheckHealth(base::Context::Background(), req);
      }
    });
  }
  // Joining first makes sure that all 4 * 250 = 1000 increments are in before the registry is
  // read.
  for (auto& th : threads) th.join();
  // This chain has no error-source middleware, yet the series is still labelled "plugin", the
  // value used when nothing has set another.
  EXPECT_EQ(
      CounterValue(registry,
                   {{"endpoint", "checkHealth"}, {"status", "ok"}, {"status_source", "plugin"}}),
      kThreads * kCalls);
  auto families = registry.Collect();
  ASSERT_EQ(families.size(), 1u);
  EXPECT_EQ(families[0].help, "The total amount of plugin requests");
  EXPECT_EQ(families[0].metric.size(), 1u);  // only the series that had samples
}

TEST(PluginContextValueTest, SettingTheHeldContextAgainKeepsTheRecordAndAnyChangeReplacesIt) {
  PluginContext pc;
  pc.org_id = 3;
  pc.plugin_id = "norvale-stridewell-app";
  pc.user = std::make_shared<const User>(User{"ada", "Ada", "ada@example.com", "Admin"});
  const base::Context ctx = WithPluginContext(base::Context::Background(), pc);
  const PluginContext* held = PluginContextFromContext(ctx);
  ASSERT_NE(held, nullptr);

  const PluginContext copy = *held;  // what a handler below the chain gets
  // Compares addresses: setting an equal context must return the record already held instead of
  // storing a new one. The copy shares its user pointer with that record, which is what makes it
  // equal.
  EXPECT_EQ(PluginContextFromContext(WithPluginContext(ctx, copy)), held);

  struct Case {
    const char* name;
    std::function<void(PluginContext&)> edit;
  };
  // Each edit changes one field. The user is compared by pointer, so a new object with the same
  // values still counts as a change and gives a new record.
  const Case cases[] = {
      {"org", [](PluginContext& c) { c.org_id = 4; }},
      {"namespace", [](PluginContext& c) { c.namespace_ = "other"; }},
      {"user with the same values",
       [](PluginContext& c) { c.user = std::make_shared<const User>(*c.user); }},
      {"user removed", [](PluginContext& c) { c.user = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PluginContext changed = pc;
    c.edit(changed);
    // Kept in a named variable because `now` points into a record that the context keeps alive.
    // `ctx` is alive too, so the two records cannot share an address by chance.
    const base::Context now_ctx = WithPluginContext(ctx, changed);
    const PluginContext* now = PluginContextFromContext(now_ctx);
    ASSERT_NE(now, nullptr);
    EXPECT_NE(now, held);
    EXPECT_EQ(now->org_id, changed.org_id);
    EXPECT_EQ(now->namespace_, changed.namespace_);
    EXPECT_EQ(now->user, changed.user);
  }
}

}  // namespace
}  // namespace sdk::backend
