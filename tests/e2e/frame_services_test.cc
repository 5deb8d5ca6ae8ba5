// What every method of the plugin protocol answers through the real executable, and the
// message size limits of its server.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/e2e/harness.h"

namespace {

using devhost::PluginProcess;
using std::chrono::seconds;

void FillContext(pluginv2::PluginContext* pc) {
  pc->set_orgid(1);
  pc->set_pluginid("norvale-stridewell-app");
  pc->mutable_appinstancesettings()->set_lastupdatedms(1700000000000);
}

class FrameServicesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::Result<std::unique_ptr<PluginProcess>> p =
        PluginProcess::Launch({.executable = e2e::GetBuildPaths().backend_executable});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    plugin_ = std::move(p).value().release();
  }
  static void TearDownTestSuite() {
    delete plugin_;
    plugin_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(plugin_, nullptr); }

  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + seconds(10));
    return ctx;
  }

  static PluginProcess* plugin_;
};
PluginProcess* FrameServicesTest::plugin_ = nullptr;

TEST_F(FrameServicesTest, CheckHealthReachesTheApp) {
  pluginv2::CheckHealthRequest req;
  FillContext(req.mutable_plugincontext());
  pluginv2::CheckHealthResponse resp;
  grpc::Status s = plugin_->diagnostics().CheckHealth(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.status(), pluginv2::CheckHealthResponse::OK);
  EXPECT_EQ(resp.message(), "Plugin is running");
}

TEST_F(FrameServicesTest, CollectMetricsAnswersOutsideTheChain) {
  pluginv2::CollectMetricsRequest req;
  pluginv2::CollectMetricsResponse resp;
  grpc::Status s = plugin_->diagnostics().CollectMetrics(Ctx().get(), req, &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_NE(resp.metrics().prometheus().find("process_"), std::string::npos);
}

TEST_F(FrameServicesTest, OperationsTheAppLacksAreUnimplemented) {
  pluginv2::QueryDataRequest query;
  FillContext(query.mutable_plugincontext());
  query.add_queries()->set_refid("A");
  pluginv2::QueryChunkedDataRequest chunked;
  FillContext(chunked.mutable_plugincontext());
  pluginv2::SubscribeStreamRequest subscribe;
  FillContext(subscribe.mutable_plugincontext());
  pluginv2::PublishStreamRequest publish;
  FillContext(publish.mutable_plugincontext());
  pluginv2::RunStreamRequest run;
  FillContext(run.mutable_plugincontext());

  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
  };
  const Case cases[] = {
      {"QueryData",
       [&] {
         pluginv2::QueryDataResponse r;
         return plugin_->data().QueryData(Ctx().get(), query, &r);
       }},
      {"QueryChunkedData",
       [&] {
         auto ctx = Ctx();
         auto reader = plugin_->data().QueryChunkedData(ctx.get(), chunked);
         pluginv2::QueryChunkedDataResponse r;
         while (reader->Read(&r)) {
         }
         return reader->Finish();
       }},
      {"SubscribeStream",
       [&] {
         pluginv2::SubscribeStreamResponse r;
         return plugin_->stream().SubscribeStream(Ctx().get(), subscribe, &r);
       }},
      {"PublishStream",
       [&] {
         pluginv2::PublishStreamResponse r;
         return plugin_->stream().PublishStream(Ctx().get(), publish, &r);
       }},
      {"RunStream",
       [&] {
         auto ctx = Ctx();
         auto reader = plugin_->stream().RunStream(ctx.get(), run);
         pluginv2::StreamPacket r;
         while (reader->Read(&r)) {
         }
         return reader->Finish();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = c.call();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
    EXPECT_EQ(s.error_message(), "unimplemented");
  }
}

TEST_F(FrameServicesTest, UnregisteredServicesAreUnimplementedByTheServer) {
  auto admission = pluginv2::AdmissionControl::NewStub(plugin_->channel());
  auto conversion = pluginv2::ResourceConversion::NewStub(plugin_->channel());
  pluginv2::AdmissionRequest adm;
  FillContext(adm.mutable_plugincontext());
  pluginv2::ConversionRequest conv;
  FillContext(conv.mutable_plugincontext());
  struct Case {
    const char* name;
    std::function<grpc::Status()> call;
    std::string message;
  };
  const Case cases[] = {
      {"ValidateAdmission",
       [&] {
         pluginv2::ValidationResponse r;
         return admission->ValidateAdmission(Ctx().get(), adm, &r);
       },
       "unknown service pluginv2.AdmissionControl"},
      {"MutateAdmission",
       [&] {
         pluginv2::MutationResponse r;
         return admission->MutateAdmission(Ctx().get(), adm, &r);
       },
       "unknown service pluginv2.AdmissionControl"},
      {"ConvertObjects",
       [&] {
         pluginv2::ConversionResponse r;
         return conversion->ConvertObjects(Ctx().get(), conv, &r);
       },
       "unknown service pluginv2.ResourceConversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status s = c.call();
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNIMPLEMENTED) << s.error_message();
    EXPECT_EQ(s.error_message(), c.message);
  }
}

// 16 MiB is the receive limit; a refused message leaves the server serving.
TEST_F(FrameServicesTest, ReceiveLimitIs16MiB) {
  auto call = [](size_t body_size) {
    pluginv2::CallResourceRequest req;
    FillContext(req.mutable_plugincontext());
    req.set_method("POST");
    req.set_path("/no-such-route");
    req.set_body(std::string(body_size, 'x'));
    auto ctx = Ctx();
    auto reader = plugin_->resource().CallResource(ctx.get(), req);
    pluginv2::CallResourceResponse r;
    while (reader->Read(&r)) {
    }
    return reader->Finish();
  };
  const size_t kLimit = size_t{16} << 20;
  grpc::Status over = call(kLimit);  // the body alone, plus the other fields, passes the limit
  EXPECT_EQ(over.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << over.error_message();
  grpc::Status under = call(kLimit - 4096);
  EXPECT_NE(under.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << under.error_message();
  EXPECT_TRUE(under.ok()) << under.error_message();
}

}  // namespace
