// Trace export end to end: the plugin, started with "QZ_INSTANCE_OTLP_ADDRESS" pointing at
// devhost's OTLP receiver, sends the spans of each resource call in the host's trace with the
// resource attributes, as the sampler variables decide; with the variable unset, or the
// receiver down or slow, calls are answered as always and the plugin stops in time.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/harness.h"
#include "tools/devhost/otlp_receiver.h"

namespace e2e {
namespace {

constexpr char kHostTrace[] = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr char kHostSpan[] = "00f067aa0ba902b7";

class TraceExportTest : public PluginTest {
 protected:
  // The tracing variables besides the address.
  virtual devhost::EnvChanges TracingEnv() { return {}; }
  virtual bool SetAddress() { return true; }

  void Configure(devhost::UpstreamsOptions&, devhost::LaunchOptions& launch) override {
    auto rx = devhost::OtlpReceiver::Start({});
    ASSERT_TRUE(rx.ok()) << rx.error().Message();
    receiver_ = std::move(*rx);
    if (SetAddress()) launch.env.emplace_back("QZ_INSTANCE_OTLP_ADDRESS", receiver_->address());
    for (auto& e : TracingEnv()) launch.env.push_back(e);
  }

  devhost::OtlpReceiver& receiver() { return *receiver_; }

  // A health route call in the host's trace `trace_id` (its span `kHostSpan`), sampled or not.
  devhost::ResourceAnswer CallInTrace(const std::string& trace_id, bool sampled = true) {
    devhost::CallOptions opts;
    opts.metadata.emplace_back(
        "traceparent", fmt::format("00-{}-{}-{}", trace_id, kHostSpan, sampled ? "01" : "00"));
    return Call("GET", "/health", {}, opts);
  }

  // Stops the plugin as the host does; its final flush sends what is queued. The host kills a
  // plugin that has not exited 2 seconds after Shutdown, so a clean exit shows the flush is
  // bounded.
  void StopPlugin() {
    auto st = plugin().Stop();
    ASSERT_TRUE(st.ok()) << st.error().Message();
    EXPECT_EQ(st->Text(), "exit status 0");
  }

  // The received spans named `name`.
  std::vector<devhost::ReceivedSpan> SpansNamed(std::string_view name) {
    std::vector<devhost::ReceivedSpan> out;
    for (auto& s : receiver().Spans()) {
      if (s.name == name) out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::unique_ptr<devhost::OtlpReceiver> receiver_;
};

std::string RandomTraceID(std::mt19937_64& rng) {
  return fmt::format("{:016x}{:016x}", rng() | 1, rng() | 1);
}

TEST_F(TraceExportTest, CallSpansContinueTheHostTraceWithTheResource) {
  devhost::ResourceAnswer a = CallInTrace(kHostTrace);
  EXPECT_EQ(a.status, 200);
  StopPlugin();
  std::vector<devhost::ReceivedSpan> spans = SpansNamed("sdk.callResource");
  ASSERT_EQ(spans.size(), 1u) << receiver().Spans().size() << " spans received";
  const devhost::ReceivedSpan& s = spans[0];
  EXPECT_EQ(s.trace_id, kHostTrace);
  EXPECT_EQ(s.parent_span_id, kHostSpan);
  EXPECT_NE(s.span_id, kHostSpan);
  EXPECT_GE(s.end_unix_nano, s.start_unix_nano);
  EXPECT_EQ(s.Attribute("plugin_id"), "norvale-stridewell-app");
  EXPECT_EQ(s.Attribute("request_status"), "ok");
  EXPECT_EQ(s.Attribute("service.name"), "norvale-stridewell-app");
  EXPECT_EQ(s.Attribute("service.version"), "2.25.0");
  EXPECT_EQ(devhost::SpanLine(s).rfind("sdk.callResource ", 0), 0u);
  EXPECT_NE(devhost::SpanLine(s).find(std::string("parent=") + kHostSpan), std::string::npos);
}

class TraceJaegerVersionTest : public TraceExportTest {
  devhost::EnvChanges TracingEnv() override {
    return {{"QZ_INSTANCE_OTLP_PROPAGATION", "jaeger, carrier-pigeon"},
            {"QZ_PLUGIN_VERSION", "9.9.9-ops"}};
  }
};

TEST_F(TraceJaegerVersionTest, UberTraceIDIsReadAndThePluginVersionNamesTheService) {
  devhost::CallOptions opts;
  opts.metadata.emplace_back("uber-trace-id", fmt::format("{}:{}:0:1", kHostTrace, kHostSpan));
  EXPECT_EQ(Call("GET", "/health", {}, opts).status, 200);
  // With jaeger alone a traceparent is not read: that call starts a trace of its own.
  EXPECT_EQ(CallInTrace("0af7651916cd43dd8448eb211c80319c").status, 200);
  StopPlugin();
  std::vector<devhost::ReceivedSpan> spans = SpansNamed("sdk.callResource");
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].trace_id, kHostTrace);
  EXPECT_EQ(spans[0].parent_span_id, kHostSpan);
  EXPECT_NE(spans[1].trace_id, "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(spans[1].parent_span_id, "");
  EXPECT_EQ(spans[0].Attribute("service.version"), "9.9.9-ops");
  EXPECT_TRUE(WaitForLog("Unknown trace propagation ignored", [](const base::Json& j) {
    return j.StringAt("propagation") == "carrier-pigeon";
  }));
}

class TraceConstZeroTest : public TraceExportTest {
  devhost::EnvChanges TracingEnv() override {
    return {{"QZ_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"QZ_INSTANCE_OTLP_SAMPLER_PARAM", "0"}};
  }
};

TEST_F(TraceConstZeroTest, SendsNothingEvenForASampledCaller) {
  for (int i = 0; i < 10; ++i) EXPECT_EQ(CallInTrace(kHostTrace, /*sampled=*/true).status, 200);
  StopPlugin();
  EXPECT_EQ(receiver().Requests(), 0);
}

class TraceConstOneTest : public TraceExportTest {
  devhost::EnvChanges TracingEnv() override {
    return {{"QZ_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"QZ_INSTANCE_OTLP_SAMPLER_PARAM", "1"}};
  }
};

TEST_F(TraceConstOneTest, SendsEveryCallEvenForAnUnsampledCaller) {
  constexpr int kCalls = 20;
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(CallInTrace(kHostTrace, /*sampled=*/false).status, 200);
  StopPlugin();
  EXPECT_EQ(SpansNamed("sdk.callResource").size(), size_t{kCalls});
}

class TraceProbabilisticTest : public TraceExportTest {
  devhost::EnvChanges TracingEnv() override {
    return {{"QZ_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic"},
            {"QZ_INSTANCE_OTLP_SAMPLER_PARAM", "0.5"}};
  }
};

TEST_F(TraceProbabilisticTest, SendsAboutHalfOfTheTraces) {
  // The decision is taken from each trace ID; with 200 random IDs the count of sampled ones
  // has a standard deviation of about 7, so [50, 150] (over 7 deviations each way) cannot
  // fail by chance in practice.
  constexpr int kCalls = 200;
  std::mt19937_64 rng(std::random_device{}());
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_EQ(CallInTrace(RandomTraceID(rng), /*sampled=*/i % 2 == 0).status, 200);
  }
  StopPlugin();
  const size_t sent = SpansNamed("sdk.callResource").size();
  EXPECT_GE(sent, 50u);
  EXPECT_LE(sent, 150u);
}

class TraceUnsetTest : public TraceExportTest {
  bool SetAddress() override { return false; }
  devhost::EnvChanges TracingEnv() override {
    // Every other tracing variable is set: without the address none of them sends anything.
    return {{"QZ_INSTANCE_OTLP_SAMPLER_TYPE", "const"},
            {"QZ_INSTANCE_OTLP_SAMPLER_PARAM", "1"},
            {"QZ_INSTANCE_OTLP_SAMPLER_REMOTE_URL", "http://127.0.0.1:1/sampling"}};
  }
};

TEST_F(TraceUnsetTest, SendsNothingWithoutTheAddress) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CallInTrace(kHostTrace).status, 200);
  StopPlugin();
  EXPECT_EQ(receiver().Requests(), 0);
  for (const std::string& line : LogLines()) {
    EXPECT_EQ(line.find("Trace export enabled"), std::string::npos) << line;
  }
}

class TraceBadSamplerTest : public TraceExportTest {
  devhost::EnvChanges TracingEnv() override {
    return {{"QZ_INSTANCE_OTLP_SAMPLER_TYPE", "probabilistic"},
            {"QZ_INSTANCE_OTLP_SAMPLER_PARAM", "lots"}};
  }
};

TEST_F(TraceBadSamplerTest, ABadParameterIsLoggedAndTheCallerDecides) {
  EXPECT_EQ(CallInTrace(kHostTrace, /*sampled=*/true).status, 200);
  EXPECT_EQ(CallInTrace(kHostTrace, /*sampled=*/false).status, 200);
  StopPlugin();
  EXPECT_EQ(SpansNamed("sdk.callResource").size(), 1u);
  EXPECT_TRUE(WaitForLog("Invalid tracing sampler parameter, sampling as the caller does",
                         [](const base::Json& j) { return j.StringAt("samplerParam") == "lots"; }));
}

class TraceSlowReceiverTest : public TraceExportTest {
  devhost::EnvChanges TracingEnv() override {
    return {{"QZ_INSTANCE_OTLP_SAMPLER_TYPE", "const"}, {"QZ_INSTANCE_OTLP_SAMPLER_PARAM", "1"}};
  }
};

TEST_F(TraceSlowReceiverTest, ASlowReceiverNeitherFailsCallsNorHoldsTheStop) {
  // Slow: every export waits far longer than the host allows a stop to take.
  receiver().SetDelay(std::chrono::seconds(30));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CallInTrace(kHostTrace).status, 200);
  StopPlugin();
}

TEST_F(TraceSlowReceiverTest, ADownReceiverNeitherFailsCallsNorHoldsTheStop) {
  receiver().Stop();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CallInTrace(kHostTrace).status, 200);
  StopPlugin();
}

}  // namespace
}  // namespace e2e
