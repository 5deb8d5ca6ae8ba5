// Runs under ThreadSanitizer.
#include "base/tracing.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace base::tracing {
namespace {

using std::chrono::seconds;

// Nonzero IDs of 32 and 16 lower-case hexadecimal digits, the widths that traceparent requires.
// Tests compare against them to see whether a trace was continued.
constexpr std::string_view kTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

// The result is 55 characters long: 2 + 32 + 16 + 2 digits and three dashes. The parsing cases
// below cut and extend it by position.
std::string Traceparent(std::string_view flags = "01") {
  return fmt::format("00-{}-{}-{}", kTrace, kSpan, flags);
}

// A header carrier over a plain map, as an HTTP client or the gRPC metadata would offer.
struct MapCarrier {
  // std::less<> lets find take a string_view without building a string. The map also keeps header
  // names sorted, which the propagator test relies on when it compares lists of names.
  std::map<std::string, std::string, std::less<>> headers;
  // An absent header reads as an empty string. Names are matched exactly, case included.
  std::string Get(std::string_view name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  void Set(std::string_view name, std::string_view value) {
    headers[std::string(name)] = std::string(value);
  }
};

// Goes through the real extraction, so a malformed value still gives a context, only one without a
// valid span. It reads traceparent, so the W3C format must be among the propagators in force.
Context WithRemoteParent(std::string_view traceparent) {
  MapCarrier c;
  c.headers["traceparent"] = std::string(traceparent);
  return ExtractToContext(Context::Background(), [&](std::string_view n) { return c.Get(n); });
}

// Gives each test a fresh exporter and a clock that moves only through Advance, so durations can
// be compared exactly. The tracers point to the clock and are locals of the test bodies, so they
// are gone before the fixture's members.
struct TracerFixture : ::testing::Test {
  FakeClock clock{std::chrono::system_clock::from_time_t(1'800'000'000)};
  std::shared_ptr<InMemoryExporter> exporter = std::make_shared<InMemoryExporter>();
  // A null sampler leaves the tracer's default in place. SimpleProcessor passes a span on as it
  // ends, so a test can read the exporter right after End without flushing.
  Tracer Make(std::shared_ptr<const Sampler> sampler = nullptr) {
    return Tracer(TracerOptions{
        .sampler = std::move(sampler), .processors = {SimpleProcessor(exporter)}, .clock = &clock});
  }
};

TEST(TraceparentTest, ParsesOnlyWellFormedValues) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    uint8_t flags = 0;
  };
  // These have the right length and digits, so only the rule against all-zero identifiers can
  // reject them.
  const std::string all_zero_trace = fmt::format("00-{}-{}-01", std::string(32, '0'), kSpan);
  const std::string all_zero_span = fmt::format("00-{}-{}-01", kTrace, std::string(16, '0'));
  // Most rows break one rule and keep the rest. Replacing the first two characters changes only
  // the version: version 00 must end after the flags, while a later one may go on, but only after
  // a dash. The leading blank is put before 54 characters, so the total is still 55 and a check of
  // the length alone would not catch it.
  const Case cases[] = {
      {"sampled", Traceparent("01"), true, 0x01},
      {"not sampled", Traceparent("00"), true, 0x00},
      {"upper-case digits", fmt::format("00-4BF92F3577B34DA6A3CE929D0E0E4736-{}-01", kSpan), false},
      {"all-zero trace id", all_zero_trace, false},
      {"all-zero span id", all_zero_span, false},
      {"version ff", "ff" + Traceparent().substr(2), false},
      {"version 00 with a suffix", Traceparent() + "-extra", false},
      {"later version with fields after a dash", "01" + Traceparent().substr(2) + "-what", true,
       0x01},
      {"later version with a glued suffix", "01" + Traceparent().substr(2) + "x", false},
      {"one character short", Traceparent().substr(0, 54), false},
      {"wrong separator", fmt::format("00_{}-{}-01", kTrace, kSpan), false},
      {"not hex", fmt::format("00-{}-{}-0g", kTrace, kSpan), false},
      {"leading blank", " " + Traceparent().substr(0, 54), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SpanContext> sc = ParseTraceparent(c.value);
    // An ASSERT, because the lines after it dereference the optional.
    ASSERT_EQ(sc.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(sc->trace_id.Hex(), kTrace);
    EXPECT_EQ(sc->span_id.Hex(), kSpan);
    EXPECT_EQ(sc->trace_flags, c.flags);
    // A context read from a header is marked remote, which samplers such as LocalParentOrSampler
    // use to tell it from a parent in the same process.
    EXPECT_TRUE(sc->remote);
  }
}

TEST(TracestateTest, AcceptsTheListGrammarOnly) {
  struct Case {
    const char* name;
    std::string value;
    bool ok;
  };
  // Builds "k0=v, k1=v, ..." with 33 distinct keys, one more than the 32 members the W3C format
  // allows. The trailing comma leaves an empty member, which the "a=1,,b=2," row shows to be
  // harmless, so the count alone causes the rejection.
  std::string thirty_three;
  for (int i = 0; i < 33; ++i) thirty_three += fmt::format("{}k{}=v,", i == 0 ? "" : " ", i);
  // Blanks around a comma and empty members are accepted; a repeated key spoils the whole list,
  // even though each member is well formed.
  const Case cases[] = {
      {"one member", "congo=t61rcWkgMzE", true},
      {"two members with blanks", "rojo=00f067aa0ba902b7 , congo=t61rcWkgMzE", true},
      {"tenant key", "fw529a3039@dt=abc", true},
      {"empty members ignored", "a=1,,b=2,", true},
      {"upper-case key", "Rojo=1", false},
      {"no equals sign", "rojo", false},
      {"empty value", "rojo=", false},
      {"value with equals sign", "rojo=a=b", false},
      {"duplicate key", "a=1,a=2", false},
      {"thirty-three members", thirty_three, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValidTracestate(c.value), c.ok);
  }
}

// A process that only passes a trace on must send the same headers that it received.
TEST(PropagationTest, InjectWritesWhatExtractReads) {
  MapCarrier in;
  in.headers["traceparent"] = Traceparent("01");
  in.headers["tracestate"] = "rojo=00f067aa0ba902b7";
  Context ctx =
      ExtractToContext(Context::Background(), [&](std::string_view n) { return in.Get(n); });
  // The extracted parent is held in the context as a span that has identifiers but records
  // nothing.
  SpanContext sc = SpanFromContext(ctx).context();
  EXPECT_TRUE(sc.IsValid());
  EXPECT_TRUE(sc.remote);
  EXPECT_FALSE(SpanFromContext(ctx).IsRecording());

  MapCarrier out;
  Inject(ctx, [&](std::string_view n, std::string_view v) { out.Set(n, v); });
  // Comparing the whole maps also catches an extra header. This needs the W3C format alone to be
  // in force, which is why the propagator test puts it back at its end.
  EXPECT_EQ(out.headers, in.headers);
}

// A bad tracestate costs only itself: losing the traceparent as well would break the trace.
TEST(PropagationTest, InvalidTracestateIsDroppedAndTraceparentKept) {
  MapCarrier in;
  in.headers["traceparent"] = Traceparent();
  in.headers["tracestate"] = "BAD KEY=1";
  std::optional<SpanContext> sc = Extract([&](std::string_view n) { return in.Get(n); });
  ASSERT_TRUE(sc.has_value());
  EXPECT_EQ(sc->trace_state, "");
}

// Covers a context that never had a span and one whose header could not be parsed.
TEST(PropagationTest, NothingIsInjectedWithoutAValidSpan) {
  MapCarrier out;
  Inject(Context::Background(), [&](std::string_view n, std::string_view v) { out.Set(n, v); });
  Inject(WithRemoteParent("garbage"),
         [&](std::string_view n, std::string_view v) { out.Set(n, v); });
  EXPECT_TRUE(out.headers.empty());
}

// The format is trace:span:parent:flags. The third field is not part of the result, and the colons
// may arrive percent-encoded in either case.
TEST(UberTraceIDTest, ParsesTheColonFormatOnly) {
  struct Case {
    std::string value;
    std::optional<std::string> traceparent;  // what it reads as, or nullopt
  };
  // Flags are bits, 1 for sampled and 2 for debug: 3 has both and reads as 01, while 2 alone reads
  // as 00. "ABC" becomes 29 zeros and "abc", which fills the 32 digits.
  const Case cases[] = {
      {std::string(kTrace) + ":" + std::string(kSpan) + ":0:1", Traceparent("01")},
      {std::string(kTrace) + "%3A" + std::string(kSpan) + "%3a0%3A0", Traceparent("00")},
      // Short identifiers are left-padded; upper case is read; the debug bit is not sampling.
      {"ABC:DEF:0:3", "00-00000000000000000000000000000abc-0000000000000def-01"},
      {"abc:def:0:2", "00-00000000000000000000000000000abc-0000000000000def-00"},
      {"0:def:0:1", std::nullopt},                             // zero trace ID
      {"abc:0:0:1", std::nullopt},                             // zero span ID
      {"abc:def:0", std::nullopt},                             // three fields
      {"abc:def:0:1:9", std::nullopt},                         // five fields
      {"xyz:def:0:1", std::nullopt},                           // not hexadecimal
      {std::string(33, 'a') + ":def:0:1", std::nullopt},       // trace ID too long
      {"abc:" + std::string(17, 'a') + ":0:1", std::nullopt},  // span ID too long
      {"abc:def:0:", std::nullopt},                            // no flags
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<SpanContext> sc = ParseUberTraceID(c.value);
    ASSERT_EQ(sc.has_value(), c.traceparent.has_value());
    if (sc) {
      // One comparison covers the padding, both identifiers and the sampled flag.
      EXPECT_EQ(FormatTraceparent(*sc), *c.traceparent);
      EXPECT_TRUE(sc->remote);
      // Formatting and parsing again must give the same trace ID, so the two functions agree on
      // the format.
      EXPECT_EQ(ParseUberTraceID(FormatUberTraceID(*sc))->trace_id, sc->trace_id);
    }
  }
}

// The mask governs both directions: a format left out is neither read nor written. With both set,
// a trace that came in under one header goes out under both.
TEST(PropagationTest, PropagatorsChooseTheHeaderFormats) {
  const std::string uber = std::string(kTrace) + ":" + std::string(kSpan) + ":0:1";
  struct Case {
    const char* name;
    unsigned mask;
    std::map<std::string, std::string, std::less<>> in;
    bool extracted;
    std::vector<std::string> injected;  // header names written back
  };
  // Expected names are listed in alphabetical order, the order in which the output map yields
  // them.
  const Case cases[] = {
      {"w3c ignores uber-trace-id", kPropagateW3C, {{"uber-trace-id", uber}}, false, {}},
      {"w3c reads traceparent",
       kPropagateW3C,
       {{"traceparent", Traceparent()}},
       true,
       {"traceparent"}},
      {"jaeger reads uber-trace-id",
       kPropagateJaeger,
       {{"uber-trace-id", uber}},
       true,
       {"uber-trace-id"}},
      {"jaeger ignores traceparent", kPropagateJaeger, {{"traceparent", Traceparent()}}, false, {}},
      {"both read either",
       kPropagateW3C | kPropagateJaeger,
       {{"uber-trace-id", uber}},
       true,
       {"traceparent", "uber-trace-id"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the setting for the whole process, not just for this test.
    SetPropagators(c.mask);
    MapCarrier in{c.in};
    Context ctx =
        ExtractToContext(Context::Background(), [&](std::string_view n) { return in.Get(n); });
    SpanContext sc = SpanFromContext(ctx).context();
    EXPECT_EQ(sc.IsValid(), c.extracted);
    if (c.extracted) {
      EXPECT_EQ(sc.trace_id.Hex(), kTrace);
    }
    MapCarrier out;
    Inject(ctx, [&](std::string_view n, std::string_view v) { out.Set(n, v); });
    std::vector<std::string> names;
    names.reserve(out.headers.size());
    for (const auto& [k, v] : out.headers) names.push_back(k);
    // For the ignored formats this also checks that nothing is written without a valid span.
    EXPECT_EQ(names, c.injected);
  }
  // Later tests in this process expect W3C alone. The loop uses EXPECT and not ASSERT, so a failed
  // case cannot return before this line.
  SetPropagators(kPropagateW3C);
}

// Follows one trace over two steps: from a remote parent to a local span, and from that span to
// its child.
TEST_F(TracerFixture, ChildSpanContinuesTheParentTrace) {
  Tracer tracer = Make();
  Context remote = WithRemoteParent(Traceparent("01"));
  auto [ctx, span] = tracer.Start(remote, "sdk.callResource", {{{"plugin_id", "p"}}});
  ASSERT_TRUE(span.IsRecording());
  EXPECT_EQ(span.context().trace_id.Hex(), kTrace);
  // The trace is continued but the span is new, so its ID must differ from the parent's.
  EXPECT_NE(span.context().span_id.Hex(), kSpan);
  EXPECT_TRUE(span.context().IsSampled());
  // Remote describes where a context came from, so it is not inherited from the parent.
  EXPECT_FALSE(span.context().remote);

  // Uses the context returned by Start, which carries the new span; starting from `remote` would
  // make a sibling instead of a child.
  auto child = tracer.Start(ctx, "inner");
  EXPECT_EQ(child.span.context().trace_id, span.context().trace_id);
  child.span.End();
  // The child has already ended, so only the outer span lasts the two seconds.
  clock.Advance(seconds(2));
  span.End();

  std::vector<SpanData> spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 2u);
  // Spans are exported in the order they end, so the child comes first.
  EXPECT_EQ(spans[0].name, "inner");
  EXPECT_EQ(spans[0].parent_span_id, span.context().span_id);
  EXPECT_EQ(spans[1].name, "sdk.callResource");
  // The outer span's parent is the one named in the header, although that span was never seen by
  // this exporter.
  EXPECT_EQ(spans[1].parent_span_id.Hex(), kSpan);
  EXPECT_EQ(spans[1].end_time - spans[1].start_time, seconds(2));
  EXPECT_EQ(spans[1].attributes, (Attributes{{"plugin_id", "p"}}));
}

// Without a parent each span starts a trace of its own.
TEST_F(TracerFixture, RootSpansGetFreshDistinctTraces) {
  Tracer tracer = Make();
  auto a = tracer.Start(Context::Background(), "a");
  auto b = tracer.Start(Context::Background(), "b");
  EXPECT_TRUE(a.span.context().IsValid());
  EXPECT_NE(a.span.context().trace_id, b.span.context().trace_id);
  a.span.End();
  b.span.End();
  // A root is exported with an invalid parent ID, which marks it as having no parent.
  for (const SpanData& s : exporter->Spans()) EXPECT_FALSE(s.parent_span_id.IsValid());
}

// Walks one span through each kind of change and then checks a single exported record, so calls
// made after End must leave no trace in it.
TEST_F(TracerFixture, SpanRecordsAttributesStatusAndErrorsUntilEnded) {
  Tracer tracer = Make();
  Span span = tracer.Start(Context::Background(), "op").span;
  span.SetAttribute("org_id", 1);
  span.SetAttribute("user", "alice");
  // Also a second type for the same key: the int given first and this int64_t must end up as one
  // attribute.
  span.SetAttribute("org_id", int64_t{2});  // replaces, keeps the position
  span.SetAttribute("flag", true);
  span.SetStatus(StatusCode::kError, "boom");
  span.SetStatus(StatusCode::kUnset);  // ignored
  // Adds an event and leaves the status alone: the description checked below is still "boom", not
  // the text of this error.
  span.RecordError(Error::New(Code::kUnavailable, "upstream down"));
  span.End();
  span.SetAttribute("late", "ignored");
  span.End();  // a second end exports nothing

  std::vector<SpanData> spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 1u);
  const SpanData& d = spans[0];
  // The order counts in this comparison: org_id stays first although it was set again after user.
  EXPECT_EQ(d.attributes, (Attributes{{"org_id", 2}, {"user", "alice"}, {"flag", true}}));
  EXPECT_EQ(d.status, StatusCode::kError);
  EXPECT_EQ(d.status_description, "boom");
  // An ASSERT, because the next lines index into the events.
  ASSERT_EQ(d.events.size(), 1u);
  EXPECT_EQ(d.events[0].name, "exception");
  EXPECT_EQ(d.events[0].attributes,
            (Attributes{{"exception.type", std::string(CodeName(Code::kUnavailable))},
                        {"exception.message", "upstream down"}}));
}

// Once kOk is set, a later kError cannot replace it, and a description is kept only for errors.
TEST_F(TracerFixture, OkStatusIsFinalAndCarriesNoDescription) {
  Tracer tracer = Make();
  Span span = tracer.Start(Context::Background(), "op").span;
  span.SetStatus(StatusCode::kOk, "ignored text");
  span.SetStatus(StatusCode::kError, "too late");
  span.End();
  // at() throws when nothing was exported, so the test fails instead of reading past the end.
  SpanData d = exporter->Spans().at(0);
  EXPECT_EQ(d.status, StatusCode::kOk);
  EXPECT_EQ(d.status_description, "");
}

// Checks the samplers in three parts: through a tracer with each kind of parent, directly with
// chosen trace IDs, and with parents and children made by two tracers that disagree.
TEST_F(TracerFixture, SamplersDecideWhatIsRecorded) {
  struct Case {
    const char* name;
    std::shared_ptr<const Sampler> sampler;
    Context parent;
    bool recorded;
  };
  // Root trace IDs are random, so the rows use only the ratios 0 and 1, where the ID does not
  // matter. The parent-based samplers follow the flag of a remote parent, the plain ratio samplers
  // look past it, and LocalParentOrSampler asks its inner sampler.
  const Case cases[] = {
      {"always on", AlwaysOnSampler(), Context::Background(), true},
      {"always off", AlwaysOffSampler(), Context::Background(), false},
      {"default follows a sampled parent", nullptr, WithRemoteParent(Traceparent("01")), true},
      {"default follows an unsampled parent", nullptr, WithRemoteParent(Traceparent("00")), false},
      {"ratio 0 root", ParentBasedRatioSampler(0), Context::Background(), false},
      {"ratio 1 root", ParentBasedRatioSampler(1), Context::Background(), true},
      {"ratio 0 still follows a sampled parent", ParentBasedRatioSampler(0),
       WithRemoteParent(Traceparent("01")), true},
      {"trace ID ratio 0 ignores a sampled parent", TraceIDRatioSampler(0),
       WithRemoteParent(Traceparent("01")), false},
      {"trace ID ratio 1 ignores an unsampled parent", TraceIDRatioSampler(1),
       WithRemoteParent(Traceparent("00")), true},
      {"local-parent-or decides for a remote parent", LocalParentOrSampler(AlwaysOffSampler()),
       WithRemoteParent(Traceparent("01")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The exporter is shared by all rows, so the spans of the previous row have to go before
    // counting.
    exporter->Reset();
    // The tracer is a temporary that is gone before End is called, so the span has to hold on to
    // what it needs for its export.
    Span span = Make(c.sampler).Start(c.parent, "op").span;
    EXPECT_EQ(span.IsRecording(), c.recorded);
    EXPECT_EQ(span.context().IsSampled(), c.recorded);
    EXPECT_TRUE(span.context().IsValid());  // dropped spans still propagate a context
    span.End();
    EXPECT_EQ(exporter->Spans().size(), c.recorded ? 1u : 0u);
  }

  // A root's ratio decision reads the low half of the trace ID, so every process agrees.
  auto half = ParentBasedRatioSampler(0.5);
  // The two IDs are equal in bytes 0 to 7 and differ only in 8 to 15, so a sampler reading the
  // high half would give both the same answer. All zeros lie below the 0.5 threshold and all ones
  // above it.
  TraceID low, high;
  low.bytes.fill(0x11);
  high.bytes.fill(0x11);
  for (size_t i = 8; i < 16; ++i) {
    low.bytes[i] = 0x00;
    high.bytes[i] = 0xff;
  }
  // The empty parent makes the parent-based sampler treat this as a root and use its ratio.
  EXPECT_TRUE(half->ShouldSample(SpanContext{}, low, "op"));
  EXPECT_FALSE(half->ShouldSample(SpanContext{}, high, "op"));
  EXPECT_TRUE(TraceIDRatioSampler(0.5)->ShouldSample(SpanContext{}, low, "op"));
  EXPECT_FALSE(TraceIDRatioSampler(0.5)->ShouldSample(SpanContext{}, high, "op"));

  // In-process children follow their parent whatever the decider says, so no trace is torn.
  Tracer off = Make(LocalParentOrSampler(AlwaysOffSampler()));
  // The two tracers would decide oppositely for a root, so a child that agrees with its parent can
  // only have followed it.
  Tracer on = Make(LocalParentOrSampler(AlwaysOnSampler()));
  Tracer::Started root = on.Start(Context::Background(), "root");
  EXPECT_TRUE(off.Start(root.ctx, "child").span.IsRecording());
  Tracer::Started unsampled_root = off.Start(Context::Background(), "root");
  // The other direction: a parent that was not sampled keeps its child from recording, even with
  // an inner sampler that accepts everything.
  EXPECT_FALSE(on.Start(unsampled_root.ctx, "child").span.IsRecording());
}

// WithContextAttributes returns a new tracer and leaves the one it was called on as it was; both
// export to the same place.
TEST_F(TracerFixture, ContextAttributesAreAddedOnlyByTheDerivedTracer) {
  struct Tenant {
    std::string id;
  };
  Tracer base = Make();
  // Context values are looked up by type, and a missing one gives null, so a context without a
  // tenant adds no attribute.
  Tracer with_tenant = base.WithContextAttributes([](const Context& ctx, Attributes& out) {
    if (const Tenant* t = ctx.Value<Tenant>()) out.push_back({"tenant_id", t->id});
  });
  Context ctx = Context::Background().WithValue(Tenant{"t-1"});
  with_tenant.Start(ctx, "with").span.End();
  with_tenant.Start(Context::Background(), "without tenant").span.End();
  // Same context as the first span, so the missing attribute can only be due to the tracer.
  base.Start(ctx, "base").span.End();

  std::vector<SpanData> spans = exporter->Spans();
  ASSERT_EQ(spans.size(), 3u);
  // The lookup returns a pointer that is null when the attribute is absent, so this has to stop
  // the test before the next line dereferences it.
  ASSERT_NE(spans[0].Attribute("tenant_id"), nullptr);
  EXPECT_EQ(*spans[0].Attribute("tenant_id"), AttributeValue("t-1"));
  EXPECT_EQ(spans[1].Attribute("tenant_id"), nullptr);
  EXPECT_EQ(spans[2].Attribute("tenant_id"), nullptr);
}

// A tracer made without options records nothing but must not break a trace that passes through it.
TEST(NoopTracerTest, CarriesTheParentContextAndRecordsNothing) {
  Tracer noop;
  EXPECT_FALSE(noop.Enabled());

  // No parent: the context is handed back as it is and the span is invalid.
  Context bg = Context::Background();
  auto root = noop.Start(bg, "op");
  EXPECT_FALSE(root.span.IsRecording());
  EXPECT_FALSE(root.span.context().IsValid());

  // A remote parent: the child carries the same trace and span.
  auto child = noop.Start(WithRemoteParent(Traceparent()), "op");
  EXPECT_FALSE(child.span.IsRecording());
  EXPECT_EQ(child.span.context().trace_id.Hex(), kTrace);
  // The identifiers must also be reachable through the returned context, since that is what
  // injection into outgoing headers reads.
  EXPECT_EQ(SpanFromContext(child.ctx).context().span_id.Hex(), kSpan);

  // A recording parent is hidden behind a non-recording child, so changes made through the
  // child's context do not land on the parent.
  auto exporter = std::make_shared<InMemoryExporter>();
  // Has no sampler set and is given a root, so the parent span records.
  Tracer real(TracerOptions{.processors = {SimpleProcessor(exporter)}});
  auto parent = real.Start(bg, "parent");
  auto hidden = noop.Start(parent.ctx, "op");
  EXPECT_FALSE(SpanFromContext(hidden.ctx).IsRecording());
  // Hiding the parent must not change the identifiers, or spans started further down would lose
  // their place in the trace.
  EXPECT_EQ(hidden.span.context().span_id, parent.span.context().span_id);
  SpanFromContext(hidden.ctx).SetAttribute("x", 1);
  parent.span.End();
  // The attribute set through the child's context must not show up here.
  EXPECT_TRUE(exporter->Spans().at(0).attributes.empty());
}

// The default tracer belongs to the whole process, so the first check holds only while no other
// test leaves one installed.
TEST(DefaultTracerTest, RecordsNothingUntilReplaced) {
  EXPECT_FALSE(DefaultTracer().Enabled());
  auto exporter = std::make_shared<InMemoryExporter>();
  SetDefaultTracer(Tracer(TracerOptions{.processors = {SimpleProcessor(exporter)}}));
  DefaultTracer().Start(Context::Background(), "op").span.End();
  // Puts the silent tracer back, both for the check below and for the tests that run after this
  // one.
  SetDefaultTracer(Tracer());
  DefaultTracer().Start(Context::Background(), "dropped").span.End();
  ASSERT_EQ(exporter->Spans().size(), 1u);
  EXPECT_EQ(exporter->Spans()[0].name, "op");
}

TEST_F(TracerFixture, ShutdownDropsLaterSpansAndReachesTheExporter) {
  // Its exports succeed and its shutdown fails, so the error seen below can only come from
  // Shutdown.
  struct ShutdownCounter final : SpanExporter {
    int shutdowns = 0;
    Error Export(std::span<const SpanData>) override { return {}; }
    Error Shutdown(const Context&) override {
      ++shutdowns;
      return Error::New("flush failed");
    }
  };
  auto counter = std::make_shared<ShutdownCounter>();
  // The failing exporter comes second, so its error has to be returned even though the first
  // processor shuts down without one.
  Tracer tracer(TracerOptions{.processors = {SimpleProcessor(exporter), SimpleProcessor(counter)},
                              .clock = &clock});
  // Started before the shutdown and ended after it, to show that being open already does not get a
  // span exported.
  Span open = tracer.Start(Context::Background(), "open").span;
  Error err = tracer.Shutdown(Context::Background());
  EXPECT_EQ(err.Message(), "flush failed");
  // The second call returns success without reaching the exporters again, so the count stays at 1
  // and the first error is not repeated.
  EXPECT_TRUE(tracer.Shutdown(Context::Background()).ok());  // once only
  EXPECT_EQ(counter->shutdowns, 1);
  open.End();
  // A span started after the shutdown does not record, although the default sampler would accept
  // this root.
  EXPECT_FALSE(tracer.Start(Context::Background(), "late").span.IsRecording());
  EXPECT_TRUE(exporter->Spans().empty());
}

// Ending a span returns no error, so the callback is where a failed export becomes visible.
TEST_F(TracerFixture, ExportFailuresReachTheErrorCallback) {
  struct Failing final : SpanExporter {
    Error Export(std::span<const SpanData>) override { return Error::New("collector down"); }
  };
  // Read without a lock right after End, so the callback must have run by the time End returns.
  std::vector<std::string> seen;
  Tracer tracer(TracerOptions{
      .processors = {SimpleProcessor(std::make_shared<Failing>(),
                                     [&](const Error& e) { seen.push_back(e.Message()); })}});
  tracer.Start(Context::Background(), "op").span.End();
  EXPECT_EQ(seen, std::vector<std::string>{"collector down"});
}

// Mixes spans owned by one thread with a single span changed by all of them, so both the export
// path and the locking inside a span are exercised.
TEST_F(TracerFixture, ConcurrentSpansAndChangesAreSafe) {
  Tracer tracer = Make();
  Span shared = tracer.Start(Context::Background(), "shared").span;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the rest
    // can be captured by reference since the threads are joined before it goes away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        auto s = tracer.Start(Context::Background(), "op");
        s.span.SetAttribute("i", i);
        s.span.End();
        // Each thread writes its own key, so the final value does not depend on how the threads
        // interleave.
        shared.SetAttribute(fmt::format("t{}", t), i);
        shared.AddEvent("tick");
      }
    });
  }
  for (auto& th : threads) th.join();
  // Ended after the joins, which makes it the last span exported and lets spans.back() find it.
  shared.End();
  std::vector<SpanData> spans = exporter->Spans();
  // 4 x 200 spans from the threads and the shared one make 801.
  ASSERT_EQ(spans.size(), static_cast<size_t>(kThreads) * kPerThread + 1);
  const SpanData& last = spans.back();
  EXPECT_EQ(last.name, "shared");
  // All 800 events must be there: a lost update between threads would show up as a smaller number.
  EXPECT_EQ(last.events.size(), static_cast<size_t>(kThreads) * kPerThread);
  for (int t = 0; t < kThreads; ++t) {
    // Each key was set 200 times, from 0 up to 199, and must hold the last value.
    EXPECT_EQ(*last.Attribute(fmt::format("t{}", t)), AttributeValue(kPerThread - 1));
  }
}

}  // namespace
}  // namespace base::tracing
