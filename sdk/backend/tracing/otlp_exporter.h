// Sends finished spans to an OTLP receiver over gRPC (TraceService/Export), with the
// resource's attributes on every request.
//
//   auto exporter = std::make_shared<sdk::tracing::OtlpExporter>(sdk::tracing::OtlpOptions{
//       .address = "127.0.0.1:4317",
//       .resource = {{"service.name", "norvale-stridewell-app"}}});
//   exporter->ExportWithin(ctx.WithTimeout(10s), spans);
//
// An export that fails with a retryable status (unavailable, resource exhausted, aborted, out
// of range, data loss, or a deadline of one attempt) is tried again after a growing, jittered
// pause, as long as the context's deadline leaves time for it; cancelling the context ends an
// attempt in flight.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/tracing.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace sdk::tracing {

struct OtlpOptions {
  // "host:port"; a leading "http://" is dropped. The channel is plaintext.
  std::string address;
  base::tracing::Attributes resource;
  std::string scope_name = "norvale-stridewell-app";
  std::string scope_version;
  // The pause before the first retry; it doubles up to `max_backoff`.
  std::chrono::milliseconds initial_backoff{100};
  std::chrono::milliseconds max_backoff{2000};
  int max_attempts = 5;
};

// The request for `spans` as the exporter sends it.
opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest BuildExportRequest(
    const OtlpOptions& options, std::span<const base::tracing::SpanData> spans);

// True for the gRPC statuses after which the same export may succeed.
bool RetryableStatus(grpc::StatusCode code);

class OtlpExporter final : public base::tracing::SpanExporter {
 public:
  explicit OtlpExporter(OtlpOptions options);

  // Without a deadline of its own: 10 seconds.
  base::Error Export(std::span<const base::tracing::SpanData> spans) override;
  base::Error ExportWithin(const base::Context& ctx,
                           std::span<const base::tracing::SpanData> spans) override;

 private:
  grpc::Status CallExport(
      grpc::ClientContext& call,
      const opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest& req,
      opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse& resp);

  const OtlpOptions options_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<opentelemetry::proto::collector::trace::v1::TraceService::Stub> stub_;
};

}  // namespace sdk::tracing
