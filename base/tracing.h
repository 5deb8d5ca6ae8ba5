// File: tracing.h
//
// A small tracing layer: spans with attributes, status and recorded errors; a `Tracer` that
// starts spans as children of the span carried by a `Context`; samplers; W3C trace-context
// propagation ("traceparent", "tracestate"); and a processor/exporter seam for shipping finished
// spans (an in-memory exporter serves tests; a network exporter plugs in the same way).
//
//   auto exporter = std::make_shared<tracing::InMemoryExporter>();
//   tracing::Tracer tracer({.processors = {tracing::SimpleProcessor(exporter)}});
//   auto [ctx, span] = tracer.Start(parent_ctx, "sdk.callResource");
//   span.SetAttribute("org_id", int64_t{1});
//   if (err) { span.SetStatus(tracing::StatusCode::kError, err.Message()); span.RecordError(err); }
//   span.End();
//   exporter->Spans()[0].name;  // "sdk.callResource"
//
// The process-wide `DefaultTracer()` records nothing until `SetDefaultTracer` replaces it at
// start. Its spans are non-recording: they carry the parent's span context (valid or not) so that
// propagation keeps working, and starting one allocates nothing when the context already carries
// a non-recording span or none.
//
// A span handle is cheap to copy; copies refer to the same span. Span operations are safe from
// several threads; `End` takes effect once.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/function_ref.h"

namespace base::tracing {

// A 16-byte trace identifier; all zeros is invalid.
struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool IsValid() const;
  // 32 lower-case hexadecimal digits.
  std::string Hex() const;
  bool operator==(const TraceID&) const = default;
};

// An 8-byte span identifier; all zeros is invalid.
struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool IsValid() const;
  // 16 lower-case hexadecimal digits.
  std::string Hex() const;
  bool operator==(const SpanID&) const = default;
};

inline constexpr uint8_t kSampledFlag = 0x01;

// What identifies a span across process boundaries.
struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t trace_flags = 0;
  std::string trace_state;  // the validated "tracestate" list, as received
  bool remote = false;      // extracted from an incoming request

  // Both identifiers valid.
  bool IsValid() const { return trace_id.IsValid() && span_id.IsValid(); }
  bool IsSampled() const { return (trace_flags & kSampledFlag) != 0; }
};

// An attribute value: text, integer or boolean.
class AttributeValue {
 public:
  using Rep = std::variant<std::string, int64_t, bool>;
  AttributeValue(std::string v) : rep_(std::move(v)) {}         // NOLINT
  AttributeValue(std::string_view v) : rep_(std::string(v)) {}  // NOLINT
  AttributeValue(const char* v) : rep_(std::string(v)) {}       // NOLINT
  AttributeValue(bool v) : rep_(v) {}                           // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  AttributeValue(T v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT

  const Rep& rep() const { return rep_; }
  bool operator==(const AttributeValue&) const = default;

 private:
  Rep rep_;
};

struct Attribute {
  std::string key;
  AttributeValue value;
  bool operator==(const Attribute&) const = default;
};
using Attributes = std::vector<Attribute>;

enum class StatusCode { kUnset, kOk, kError };

struct SpanEvent {
  std::string name;
  SystemTime time;
  Attributes attributes;
};

// A finished span, as handed to processors and exporters.
struct SpanData {
  std::string name;
  SpanContext context;
  SpanID parent_span_id;  // invalid for a root span
  SystemTime start_time;
  SystemTime end_time;
  Attributes attributes;  // in the order first set; a later value replaces an earlier one
  StatusCode status = StatusCode::kUnset;
  std::string status_description;  // only with kError
  std::vector<SpanEvent> events;

  // The attribute's value, or null.
  const AttributeValue* Attribute(std::string_view key) const;
};

namespace internal {
struct TracerState;
struct SpanState;
}  // namespace internal

// A handle on a span. A default-constructed or non-recording span ignores every change.
class Span {
 public:
  Span() = default;
  // A non-recording span that only carries `context` (for propagation).
  explicit Span(SpanContext context) : context_(std::move(context)) {}

  const SpanContext& context() const { return context_; }
  bool IsRecording() const { return state_ != nullptr; }

  void SetAttribute(std::string_view key, AttributeValue value) const;
  // Ok is final once set; error replaces unset or an earlier error; unset changes nothing. The
  // description is kept only with kError.
  void SetStatus(StatusCode code, std::string_view description = {}) const;
  // Adds an "exception" event with the error's message ("exception.message") and kind
  // ("exception.type"). Does not change the status.
  void RecordError(const Error& err) const;
  void AddEvent(std::string_view name, Attributes attributes = {}) const;
  // Records the end time and hands the span to the processors; later calls do nothing.
  void End() const;

 private:
  friend class Tracer;
  SpanContext context_;
  std::shared_ptr<internal::SpanState> state_;  // null when not recording
};

// The span carried by `ctx` (a default, invalid span when there is none).
Span SpanFromContext(const Context& ctx);
// `ctx` with `span` as its current span.
Context ContextWithSpan(const Context& ctx, Span span);
// `ctx` with a non-recording span for a context received from elsewhere.
Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext remote);

// Decides whether a new span is recorded and exported.
class Sampler {
 public:
  virtual ~Sampler() = default;
  // `parent` is invalid for a root span.
  virtual bool ShouldSample(const SpanContext& parent, const TraceID& trace_id,
                            std::string_view name) const = 0;
};
std::shared_ptr<const Sampler> AlwaysOnSampler();
std::shared_ptr<const Sampler> AlwaysOffSampler();
// Follows the parent's sampled flag; a root span is sampled for the fraction `ratio` (clamped
// to [0, 1]) of trace IDs, decided from the trace ID so every service agrees.
std::shared_ptr<const Sampler> ParentBasedRatioSampler(double ratio);
// Samples the fraction `ratio` (clamped to [0, 1]) of trace IDs whatever the parent says,
// decided from the trace ID as above.
std::shared_ptr<const Sampler> TraceIDRatioSampler(double ratio);
// Follows a parent span of this process (so a trace is never torn inside the process) and asks
// `decider` for a root span or one whose parent came from another process.
std::shared_ptr<const Sampler> LocalParentOrSampler(std::shared_ptr<const Sampler> decider);

// Receives finished spans. Called from whichever thread ends a span.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(const SpanData& span) = 0;
  // Sends whatever is buffered, within the context's deadline.
  virtual Error ForceFlush(const Context& ctx) {
    (void)ctx;
    return {};
  }
  virtual Error Shutdown(const Context& ctx) {
    (void)ctx;
    return {};
  }
};

// Ships finished spans somewhere (memory for tests; the network later).
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Error Export(std::span<const SpanData> spans) = 0;
  // Export within the context's deadline; an exporter that does I/O overrides it.
  virtual Error ExportWithin(const Context& ctx, std::span<const SpanData> spans) {
    (void)ctx;
    return Export(spans);
  }
  virtual Error Shutdown(const Context& ctx) {
    (void)ctx;
    return {};
  }
};

// A processor that exports each span synchronously when it ends. Export failures go to
// `on_error` when given (spans are not retried).
std::shared_ptr<SpanProcessor> SimpleProcessor(std::shared_ptr<SpanExporter> exporter,
                                               std::function<void(const Error&)> on_error = {});

// Keeps exported spans in memory; for tests.
class InMemoryExporter final : public SpanExporter {
 public:
  Error Export(std::span<const SpanData> spans) override;
  std::vector<SpanData> Spans() const;
  void Reset();

 private:
  mutable std::mutex mu_;
  std::vector<SpanData> spans_;  // guarded by mu_
};

// Adds attributes derived from the context (for example the call's tenant) to a span that is
// being started. Runs only for recording spans.
using ContextAttributesFn = std::function<void(const Context& ctx, Attributes& out)>;

struct TracerOptions {
  std::shared_ptr<const Sampler> sampler;  // null: parent-based, always on for roots
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  const Clock* clock = nullptr;  // null: the real clock
};

class Tracer {
 public:
  struct Started {
    Context ctx;  // the parent context with `span` as its current span
    Span span;
  };

  // A tracer that records nothing.
  Tracer() = default;
  explicit Tracer(TracerOptions options);

  // A tracer that shares this one's sampler and processors and also runs `fn` on every
  // recording span it starts.
  Tracer WithContextAttributes(ContextAttributesFn fn) const;

  // Starts a span as a child of the span in `parent` (a root span when it has none).
  Started Start(const Context& parent, std::string_view name,
                std::span<const Attribute> attributes = {}) const;

  // True when spans may be recorded (a tracer with a sampler and processors).
  bool Enabled() const { return state_ != nullptr; }

  Error ForceFlush(const Context& ctx) const;
  // Shuts the processors down; spans ended afterwards are dropped.
  Error Shutdown(const Context& ctx) const;

 private:
  std::shared_ptr<internal::TracerState> state_;  // null: records nothing
  std::shared_ptr<const std::vector<ContextAttributesFn>> context_attributes_;
};

// The process-wide tracer: records nothing until replaced. Replace it at start, before the
// first call is served; later readers see the new tracer.
Tracer DefaultTracer();
void SetDefaultTracer(Tracer tracer);

// W3C trace context. A carrier reads a header by name (the empty text when absent; several
// values of "tracestate" joined with ",") and writes one by name.
using HeaderGetter = FunctionRef<std::string(std::string_view name)>;
using HeaderSetter = FunctionRef<void(std::string_view name, std::string_view value)>;

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";
inline constexpr std::string_view kUberTraceIDHeader = "uber-trace-id";

// The header formats that `Extract` reads and `Inject` writes, as a bit set. Process-wide;
// W3C trace context alone until `SetPropagators` changes it at start.
enum Propagator : unsigned { kPropagateW3C = 1, kPropagateJaeger = 2 };
void SetPropagators(unsigned mask);
unsigned Propagators();

// Parses an "uber-trace-id" value "<trace id>:<span id>:<parent id>:<flags>" (hexadecimal
// identifiers of up to 32 and 16 digits, any case, shorter ones left-padded with zeros; ":" may
// arrive URL-encoded as "%3A"). Bit 1 of the flags is the sampled flag.
std::optional<SpanContext> ParseUberTraceID(std::string_view value);
// "<32 hex>:<16 hex>:0:<flags as hex>".
std::string FormatUberTraceID(const SpanContext& sc);

// Parses a "traceparent" value: version 00 exactly "00-<32 hex>-<16 hex>-<2 hex>" in lower case;
// a later version is read from its first 55 characters. Version ff, upper-case digits and
// all-zero identifiers are rejected.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceparent(const SpanContext& sc);
// True when `value` is a well-formed "tracestate" list (at most 32 members).
bool ValidTracestate(std::string_view value);

// The remote span context of the carrier's headers, or nullopt, from the formats `Propagators`
// names (W3C first). An invalid "tracestate" is dropped and the "traceparent" kept.
std::optional<SpanContext> Extract(HeaderGetter get);
// `ctx` with the carrier's remote span context as its current span (`ctx` unchanged when the
// carrier has none).
Context ExtractToContext(const Context& ctx, HeaderGetter get);
// Writes the context's current span context, when valid, in every format `Propagators` names.
void Inject(const Context& ctx, HeaderSetter set);

}  // namespace base::tracing
