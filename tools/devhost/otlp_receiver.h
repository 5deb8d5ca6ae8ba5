// A small OTLP trace receiver on 127.0.0.1 (TraceService/Export over plaintext gRPC) that
// records every span it is sent, for `devhost serve --trace` and the end-to-end tests. It can
// play a receiver that is slow or failing.
//
//   ASSIGN_OR_RETURN(auto rx, devhost::OtlpReceiver::Start({}));
//   launch.env.emplace_back("QZ_INSTANCE_OTLP_ADDRESS", rx->address());
//   rx->WaitForSpans(1, std::chrono::seconds(10));
//   rx->Spans()[0].name;  // "sdk.callResource"
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace devhost {

struct ReceivedSpan {
  std::string name;
  std::string trace_id;        // 32 hex digits
  std::string span_id;         // 16 hex digits
  std::string parent_span_id;  // empty for a root span
  uint64_t start_unix_nano = 0;
  uint64_t end_unix_nano = 0;
  // Span and resource attributes, values as text (strings bare, numbers in decimal, booleans
  // "true"/"false").
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<std::pair<std::string, std::string>> resource;
  int status_code = 0;  // 0 unset, 1 ok, 2 error

  // The attribute's value (span first, then resource), or empty.
  std::string Attribute(std::string_view key) const;
};

// "sdk.callResource 1.234ms parent=00f067aa0ba902b7" ("parent=none" for a root).
std::string SpanLine(const ReceivedSpan& span);

class OtlpReceiver {
 public:
  struct Options {
    // Called for each span as it arrives (on a gRPC thread).
    std::function<void(const ReceivedSpan&)> on_span;
  };

  static base::Result<std::unique_ptr<OtlpReceiver>> Start(Options options);
  ~OtlpReceiver();
  OtlpReceiver(const OtlpReceiver&) = delete;
  OtlpReceiver& operator=(const OtlpReceiver&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const { return address_; }

  std::vector<ReceivedSpan> Spans() const;
  // Export requests received (including failed and delayed ones).
  int Requests() const;
  // True once at least `n` spans have arrived within `timeout`.
  bool WaitForSpans(size_t n, std::chrono::milliseconds timeout) const;
  // From now on each Export waits `delay` before answering (a slow receiver).
  void SetDelay(std::chrono::milliseconds delay);
  // From now on each Export answers `code` without recording (OK records again).
  void SetFailure(grpc::StatusCode code);
  void Stop();

 private:
  class Service;
  OtlpReceiver() = default;

  std::string address_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace devhost
