/*
 * Creates trace spans, decides which are recorded, hands finished ones to processors and carries
 * span identity between processes in headers. Starting a span takes the parent from the Context,
 * consults the sampler and returns a new Context holding the child; an unsampled child still gets
 * identifiers, so it can be propagated. A sampled span keeps its data in shared state behind a
 * mutex until End moves it out. Copies of a Tracer share one state, so shutting one down stops
 * recording for all of them. Incoming headers become a remote parent in the Context, and outgoing
 * ones are written from its current span.
 */
#include "base/tracing.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

namespace base::tracing {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; });
}

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& bytes) {
  std::string out(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0f];
  }
  return out;
}

// Lower-case hexadecimal only: the trace-context format forbids upper case.
int LowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly 2 * N digits. A bad digit makes it return false with the earlier bytes already
// written, so callers must drop the output on failure.
template <size_t N>
bool ParseHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexValue(text[2 * i]);
    int lo = LowerHexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Identifiers come from a per-thread generator seeded once from the system's entropy source:
// no lock, no allocation, and unique enough for tracing (not for secrets).
uint64_t NextRandom() {
  thread_local uint64_t state = [] {
    // Runs once per thread, at its first draw. The thread id is mixed in because
    // std::random_device is allowed to be deterministic, which could otherwise give threads equal
    // sequences.
    std::random_device rd;
    uint64_t seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return seed ^ std::hash<std::thread::id>()(std::this_thread::get_id());
  }();
  // splitmix64
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Each draw supplies eight bytes, lowest first, so a 16-byte trace ID takes two draws and an
// 8-byte span ID one. The inner bound stops a length that is not a multiple of eight from
// overrunning.
void FillRandom(uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    uint64_t r = NextRandom();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<uint8_t>(r >> (8 * j));
  }
}

TraceID NewTraceID() {
  TraceID id;
  // An all-zero identifier counts as invalid, so such a draw is thrown away and repeated.
  do {
    FillRandom(id.bytes.data(), id.bytes.size());
  } while (!id.IsValid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do {
    FillRandom(id.bytes.data(), id.bytes.size());
  } while (!id.IsValid());
  return id;
}

// Keeps keys unique by a linear scan. A repeated key keeps its first position and takes the latest
// value.
void SetOrReplace(Attributes& attrs, std::string_view key, AttributeValue value) {
  for (Attribute& a : attrs) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  attrs.push_back(Attribute{std::string(key), std::move(value)});
}

// The context value that holds the current span.
struct CurrentSpan {
  Span span;
};

class FixedSampler final : public Sampler {
 public:
  explicit FixedSampler(bool on) : on_(on) {}
  bool ShouldSample(const SpanContext&, const TraceID&, std::string_view) const override {
    return on_;
  }

 private:
  bool on_;
};

// Follows a valid parent's sampled flag, local or remote, and applies the ratio only to traces
// that start here.
class ParentBasedRatio final : public Sampler {
 public:
  explicit ParentBasedRatio(double ratio) {
    if (!(ratio > 0)) {  // also catches NaN
      bound_ = 0;
    } else if (ratio >= 1) {
      // Marks "always". A ratio below 1 gives a bound of at most 2^63, so the marker cannot be
      // reached by the multiplication below.
      bound_ = UINT64_MAX;
    } else {
      bound_ = static_cast<uint64_t>(ratio * 9223372036854775808.0);  // ratio * 2^63
    }
  }
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id,
                    std::string_view) const override {
    if (parent.IsValid()) return parent.IsSampled();
    if (bound_ == UINT64_MAX) return true;
    // The last 8 bytes of the trace ID, big-endian, shifted to 63 bits: the same ID gives the
    // same decision in every process that uses the same ratio.
    uint64_t x = 0;
    for (size_t i = 8; i < 16; ++i) x = x << 8 | trace_id.bytes[i];
    // With ratio 0.25 the bound is 2^61: an ID whose last eight bytes start with 0x3f is sampled,
    // while 0x40 followed by zeros shifts to exactly 2^61 and is not. A bound of 0 samples
    // nothing.
    return (x >> 1) < bound_;
  }

 private:
  uint64_t bound_;
};

// Applies the ratio to each span's trace ID whatever the parent decided, by passing the inner
// sampler an invalid parent so that its parent rule does not apply.
class TraceIDRatio final : public Sampler {
 public:
  explicit TraceIDRatio(double ratio) : inner_(ratio) {}
  bool ShouldSample(const SpanContext&, const TraceID& trace_id,
                    std::string_view name) const override {
    static const SpanContext kNoParent;
    return inner_.ShouldSample(kNoParent, trace_id, name);
  }

 private:
  ParentBasedRatio inner_;
};

class LocalParentOr final : public Sampler {
 public:
  explicit LocalParentOr(std::shared_ptr<const Sampler> decider) : decider_(std::move(decider)) {}
  bool ShouldSample(const SpanContext& parent, const TraceID& trace_id,
                    std::string_view name) const override {
    // Only a parent from this process is followed outright. A remote parent goes to the decider
    // unchanged, which may still honour or ignore its flag.
    if (parent.IsValid() && !parent.remote) return parent.IsSampled();
    return decider_->ShouldSample(parent, trace_id, name);
  }

 private:
  std::shared_ptr<const Sampler> decider_;
};

// Exports each span by itself, synchronously on the thread that ends it, so a slow exporter delays
// that thread. Export errors go to the callback, or are dropped when there is none.
class SimpleSpanProcessor final : public SpanProcessor {
 public:
  SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                      std::function<void(const Error&)> on_error)
      : exporter_(std::move(exporter)), on_error_(std::move(on_error)) {}

  void OnEnd(const SpanData& span) override {
    Error err = exporter_->Export(std::span<const SpanData>(&span, 1));
    if (!err.ok() && on_error_) on_error_(err);
  }
  Error Shutdown(const Context& ctx) override { return exporter_->Shutdown(ctx); }

 private:
  std::shared_ptr<SpanExporter> exporter_;
  std::function<void(const Error&)> on_error_;
};

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' ||
         c == '/';
}

// Accepts a plain key, which must start with a letter, or the form tenant@system, where the tenant
// may also start with a digit: "0a@b" passes and "0a" does not. The split is at the first "@"; a
// second one fails the character check.
bool ValidTracestateKey(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || key[0] < 'a' || key[0] > 'z') return false;
    return std::all_of(key.begin(), key.end(), IsKeyChar);
  }
  std::string_view tenant = key.substr(0, at);
  std::string_view system = key.substr(at + 1);
  if (tenant.empty() || tenant.size() > 241 || system.empty() || system.size() > 14) return false;
  if (!((tenant[0] >= 'a' && tenant[0] <= 'z') || (tenant[0] >= '0' && tenant[0] <= '9'))) {
    return false;
  }
  if (system[0] < 'a' || system[0] > 'z') return false;
  return std::all_of(tenant.begin(), tenant.end(), IsKeyChar) &&
         std::all_of(system.begin(), system.end(), IsKeyChar);
}

bool ValidTracestateValue(std::string_view value) {
  if (value.empty() || value.size() > 256) return false;
  for (char c : value) {
    // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
    // below 0x20, or above 0x7e.
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return value.back() != ' ';
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool TraceID::IsValid() const { return !AllZero(bytes); }
std::string TraceID::Hex() const { return HexOf(bytes); }
bool SpanID::IsValid() const { return !AllZero(bytes); }
std::string SpanID::Hex() const { return HexOf(bytes); }

// The pointer leads into this span's attribute list, so it is good only until that list changes or
// the span data goes away. Null means the key is absent.
const AttributeValue* SpanData::Attribute(std::string_view key) const {
  for (const auto& a : attributes) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

namespace internal {

// Shared by copies of a Tracer and by the spans it records, so processors stay alive until the
// last such span is gone. Apart from the atomic flag, the members are set in the Tracer
// constructor and only read afterwards, which is why they need no lock. The clock is not owned and
// must outlive this state.
struct TracerState {
  std::shared_ptr<const Sampler> sampler;
  std::vector<std::shared_ptr<SpanProcessor>> processors;
  const Clock* clock;
  std::atomic<bool> shut_down{false};
};

// Exists only for sampled spans and is shared by copies of the Span, so a change through one copy
// shows in the others. Spans without it ignore the recording calls.
struct SpanState {
  std::shared_ptr<TracerState> tracer;
  std::mutex mu;
  SpanData data;       // guarded by mu
  bool ended = false;  // guarded by mu
};

}  // namespace internal

void Span::SetAttribute(std::string_view key, AttributeValue value) const {
  if (!state_) return;
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->ended) return;
  SetOrReplace(state_->data.attributes, key, std::move(value));
}

void Span::SetStatus(StatusCode code, std::string_view description) const {
  if (!state_ || code == StatusCode::kUnset) return;
  std::lock_guard<std::mutex> g(state_->mu);
  SpanData& d = state_->data;
  // OK is final, while an error can still be replaced by a later error or by OK. Setting OK also
  // clears an earlier error's description.
  if (state_->ended || d.status == StatusCode::kOk) return;
  d.status = code;
  d.status_description = code == StatusCode::kError ? std::string(description) : std::string();
}

// Only adds an event; the span's status stays as it was, so a caller that wants the span marked
// failed must call SetStatus too.
void Span::RecordError(const Error& err) const {
  if (!state_ || err.ok()) return;
  AddEvent("exception", {{"exception.type", std::string(CodeName(err.code()))},
                         {"exception.message", err.Message()}});
}

void Span::AddEvent(std::string_view name, Attributes attributes) const {
  if (!state_) return;
  SystemTime now = state_->tracer->clock->Now();
  std::lock_guard<std::mutex> g(state_->mu);
  if (state_->ended) return;
  state_->data.events.push_back(SpanEvent{std::string(name), now, std::move(attributes)});
}

void Span::End() const {
  if (!state_) return;
  SystemTime now = state_->tracer->clock->Now();
  SpanData finished;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // Makes a second End do nothing, even from another thread, so processors are given the span at
    // most once.
    if (state_->ended) return;
    state_->ended = true;
    state_->data.end_time = now;
    // Leaves the shared data moved-from. The ended flag, set under the same lock, keeps later
    // setters from touching it.
    finished = std::move(state_->data);
  }
  // Processors run outside the span's lock: an exporter may take its time.
  const internal::TracerState& t = *state_->tracer;
  // Spans still open at shutdown are dropped when they end, since their processors have already
  // been told to stop.
  if (t.shut_down.load(std::memory_order_acquire)) return;
  for (const auto& p : t.processors) p->OnEnd(finished);
}

Span SpanFromContext(const Context& ctx) {
  const CurrentSpan* cur = ctx.Value<CurrentSpan>();
  return cur ? cur->span : Span();
}

Context ContextWithSpan(const Context& ctx, Span span) {
  return ctx.WithValue(CurrentSpan{std::move(span)});
}

Context ContextWithRemoteSpanContext(const Context& ctx, SpanContext remote) {
  // Set here whatever the caller passed, because LocalParentOr tells local parents from remote
  // ones by this flag.
  remote.remote = true;
  return ContextWithSpan(ctx, Span(std::move(remote)));
}

std::shared_ptr<const Sampler> AlwaysOnSampler() {
  static const auto s = std::make_shared<const FixedSampler>(true);
  return s;
}

std::shared_ptr<const Sampler> AlwaysOffSampler() {
  static const auto s = std::make_shared<const FixedSampler>(false);
  return s;
}

std::shared_ptr<const Sampler> ParentBasedRatioSampler(double ratio) {
  return std::make_shared<const ParentBasedRatio>(ratio);
}

std::shared_ptr<const Sampler> TraceIDRatioSampler(double ratio) {
  return std::make_shared<const TraceIDRatio>(ratio);
}

std::shared_ptr<const Sampler> LocalParentOrSampler(std::shared_ptr<const Sampler> decider) {
  return std::make_shared<const LocalParentOr>(std::move(decider));
}

std::shared_ptr<SpanProcessor> SimpleProcessor(std::shared_ptr<SpanExporter> exporter,
                                               std::function<void(const Error&)> on_error) {
  return std::make_shared<SimpleSpanProcessor>(std::move(exporter), std::move(on_error));
}

Error InMemoryExporter::Export(std::span<const SpanData> spans) {
  std::lock_guard<std::mutex> g(mu_);
  spans_.insert(spans_.end(), spans.begin(), spans.end());
  return {};
}

std::vector<SpanData> InMemoryExporter::Spans() const {
  std::lock_guard<std::mutex> g(mu_);
  return spans_;
}

void InMemoryExporter::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  spans_.clear();
}

Tracer::Tracer(TracerOptions options) : state_(std::make_shared<internal::TracerState>()) {
  // The default samples every trace that starts here and otherwise follows the parent's decision.
  state_->sampler = options.sampler ? std::move(options.sampler) : ParentBasedRatioSampler(1.0);
  state_->processors = std::move(options.processors);
  state_->clock = options.clock ? options.clock : &Clock::Real();
}

Tracer Tracer::WithContextAttributes(ContextAttributesFn fn) const {
  Tracer t = *this;
  // The list is copied before it grows, so the tracer this was called on, and any other copies
  // sharing the list, keep their own set of functions. The tracer state itself stays shared.
  auto fns = context_attributes_
                 ? std::make_shared<std::vector<ContextAttributesFn>>(*context_attributes_)
                 : std::make_shared<std::vector<ContextAttributesFn>>();
  fns->push_back(std::move(fn));
  t.context_attributes_ = std::move(fns);
  return t;
}

Tracer::Started Tracer::Start(const Context& parent, std::string_view name,
                              std::span<const Attribute> attributes) const {
  const CurrentSpan* cur = parent.Value<CurrentSpan>();
  if (!state_) {
    // Nothing is recorded: the child carries the parent's span context. When the parent is
    // itself non-recording (or absent) the context already says all there is.
    if (cur == nullptr) return {parent, Span()};
    if (!cur->span.IsRecording()) return {parent, cur->span};
    // Built from the span context alone, so ending the child or setting attributes on it does not
    // reach the parent's recorded span.
    Span child(cur->span.context());
    return {ContextWithSpan(parent, child), child};
  }

  static const SpanContext kNoParent;
  const SpanContext& parent_sc = cur ? cur->span.context() : kNoParent;
  SpanContext sc;
  // A child stays in its parent's trace and gets a span ID of its own; without a valid parent a
  // new trace begins.
  sc.trace_id = parent_sc.IsValid() ? parent_sc.trace_id : NewTraceID();
  sc.span_id = NewSpanID();
  if (parent_sc.IsValid()) sc.trace_state = parent_sc.trace_state;
  // After shutdown the sampler is not asked and nothing is recorded, but the span still gets valid
  // identifiers, so trace headers keep flowing with the sampled flag off.
  bool sampled = !state_->shut_down.load(std::memory_order_acquire) &&
                 state_->sampler->ShouldSample(parent_sc, sc.trace_id, name);
  sc.trace_flags = sampled ? kSampledFlag : 0;

  Span span;
  // Copied rather than moved, because the recorded data below takes sc itself. This copy is what
  // children and Inject read.
  span.context_ = sc;
  if (sampled) {
    auto st = std::make_shared<internal::SpanState>();
    st->tracer = state_;
    SpanData& d = st->data;
    d.name = std::string(name);
    d.context = std::move(sc);
    if (parent_sc.IsValid()) d.parent_span_id = parent_sc.span_id;
    d.start_time = state_->clock->Now();
    d.attributes.reserve(attributes.size() + 2);
    for (const Attribute& a : attributes) SetOrReplace(d.attributes, a.key, a.value);
    if (context_attributes_) {
      Attributes extra;
      // The functions see the parent's context, not the new one, and run in the order they were
      // added. Their attributes are applied last, so they replace those the caller passed under
      // the same key.
      for (const auto& fn : *context_attributes_) fn(parent, extra);
      for (Attribute& a : extra) SetOrReplace(d.attributes, a.key, std::move(a.value));
    }
    span.state_ = std::move(st);
  }
  // An unsampled span goes into the context as well, so that samplers which follow the parent see
  // its decision further down.
  return {ContextWithSpan(parent, span), span};
}

Error Tracer::ForceFlush(const Context& ctx) const {
  if (!state_) return {};
  std::vector<Error> errs;
  // Each processor is flushed even when an earlier one failed, and the failures are returned
  // together.
  for (const auto& p : state_->processors) errs.push_back(p->ForceFlush(ctx));
  return Join(std::move(errs));
}

Error Tracer::Shutdown(const Context& ctx) const {
  // The exchange lets just one caller shut the processors down. Others get the empty error at
  // once, possibly while that first shutdown is still running.
  if (!state_ || state_->shut_down.exchange(true, std::memory_order_acq_rel)) return {};
  std::vector<Error> errs;
  for (const auto& p : state_->processors) errs.push_back(p->Shutdown(ctx));
  return Join(std::move(errs));
}

namespace {
std::mutex default_tracer_mu;
Tracer& DefaultTracerSlot() {
  static Tracer* t = new Tracer();  // never destroyed: spans may end during process exit
  return *t;
}
}  // namespace

Tracer DefaultTracer() {
  std::lock_guard<std::mutex> g(default_tracer_mu);
  // Returns a copy, so a later SetDefaultTracer does not affect callers that already hold a
  // tracer.
  return DefaultTracerSlot();  // guarded by default_tracer_mu
}

void SetDefaultTracer(Tracer tracer) {
  std::lock_guard<std::mutex> g(default_tracer_mu);
  DefaultTracerSlot() = std::move(tracer);
}

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2 characters.
  constexpr size_t kLen = 55;
  if (v.size() < kLen) return std::nullopt;
  std::array<uint8_t, 1> version{};
  if (!ParseHex(v.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  if (version[0] == 0) {
    if (v.size() != kLen) return std::nullopt;
  } else if (v.size() > kLen && v[kLen] != '-') {
    // A later version may append fields, always after a dash.
    return std::nullopt;
  }
  // The positions follow from the field widths: 2, then 2 + 1 + 32 = 35, then 35 + 1 + 16 = 52.
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  SpanContext sc;
  std::array<uint8_t, 1> flags{};
  if (!ParseHex(v.substr(3, 32), sc.trace_id.bytes) ||
      !ParseHex(v.substr(36, 16), sc.span_id.bytes) || !ParseHex(v.substr(53, 2), flags)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // The whole flags byte is kept, including bits other than the sampled one, and FormatTraceparent
  // writes it back in full.
  sc.trace_flags = flags[0];
  sc.remote = true;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  std::string out;
  out.reserve(55);
  out += "00-";
  out += sc.trace_id.Hex();
  out += '-';
  out += sc.span_id.Hex();
  out += '-';
  out += kHexDigits[sc.trace_flags >> 4];
  out += kHexDigits[sc.trace_flags & 0x0f];
  return out;
}

bool ValidTracestate(std::string_view value) {
  std::vector<std::string_view> keys;
  size_t pos = 0;
  // The bound includes value.size() so that a trailing comma yields one last empty member. After
  // the final member pos becomes size + 1 and the loop ends; an empty value is therefore valid.
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view member = TrimOws(value.substr(pos, comma - pos));
    pos = comma + 1;
    if (member.empty()) continue;  // empty members are allowed and ignored
    size_t eq = member.find('=');
    // The first "=" ends the key. Another one later falls into the value, which is then refused.
    if (eq == std::string_view::npos) return false;
    std::string_view key = member.substr(0, eq);
    if (!ValidTracestateKey(key) || !ValidTracestateValue(member.substr(eq + 1))) return false;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return false;
    keys.push_back(key);
    // Checked after adding, so 32 members pass and the 33rd fails. Empty members are not counted.
    if (keys.size() > 32) return false;
  }
  return true;
}

namespace {
// Relaxed order is enough because the mask stands alone: no other data is published through it.
std::atomic<unsigned> propagators{kPropagateW3C};

// A hexadecimal identifier of at most N bytes, left-padded with zeros; any case.
template <size_t N>
bool ParseShortHex(std::string_view text, std::array<uint8_t, N>& out) {
  if (text.empty() || text.size() > 2 * N) return false;
  out.fill(0);
  size_t digit = 2 * N - text.size();  // index of the first digit in the padded form
  for (char c : text) {
    int v = LowerHexValue(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    if (v < 0) return false;
    uint8_t& b = out[digit / 2];
    // An even position sets the high half and clears the low one; an odd position fills the low
    // half. For N = 2, "abc" starts at position 1 and gives 0x0a, then 0xb0, then 0xbc, so the
    // bytes are 0a bc.
    b = static_cast<uint8_t>(digit % 2 == 0 ? v << 4 : b | v);
    ++digit;
  }
  return true;
}
}  // namespace

void SetPropagators(unsigned mask) { propagators.store(mask, std::memory_order_relaxed); }
unsigned Propagators() { return propagators.load(std::memory_order_relaxed); }

std::optional<SpanContext> ParseUberTraceID(std::string_view value) {
  std::string decoded;
  decoded.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    // Only an escaped colon is decoded. Any other percent sign stays in the text and later fails
    // as a hexadecimal digit.
    if (value[i] == '%' && i + 2 < value.size() && value[i + 1] == '3' &&
        (value[i + 2] == 'A' || value[i + 2] == 'a')) {
      decoded.push_back(':');
      i += 2;
    } else {
      decoded.push_back(value[i]);
    }
  }
  std::array<std::string_view, 4> parts;
  std::string_view rest = decoded;
  for (size_t i = 0; i < 4; ++i) {
    size_t colon = rest.find(':');
    // Requires exactly four parts: the first three must end in a colon and the last must contain
    // none.
    if ((colon == std::string_view::npos) != (i == 3)) return std::nullopt;
    parts[i] = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  SpanContext sc;
  // The parent field is checked for form and then dropped. It may be zero but not empty, so
  // "1:2:0:1" parses and "1:2::1" does not.
  std::array<uint8_t, 8> parent{};
  std::array<uint8_t, 1> flags{};
  if (!ParseShortHex(parts[0], sc.trace_id.bytes) || !ParseShortHex(parts[1], sc.span_id.bytes) ||
      !ParseShortHex(parts[2], parent) || !ParseShortHex(parts[3], flags)) {
    return std::nullopt;
  }
  if (!sc.IsValid()) return std::nullopt;
  // Unlike ParseTraceparent, this keeps only the sampled bit and discards the other flags.
  sc.trace_flags = flags[0] & kSampledFlag;
  sc.remote = true;
  return sc;
}

std::string FormatUberTraceID(const SpanContext& sc) {
  std::string out = sc.trace_id.Hex();
  out += ':';
  out += sc.span_id.Hex();
  out += ":0:";
  out += (sc.trace_flags & kSampledFlag) ? '1' : '0';
  return out;
}

// The W3C header wins when both formats are enabled; the other is tried only if traceparent is
// missing or malformed. A malformed tracestate is dropped without losing the trace itself.
std::optional<SpanContext> Extract(HeaderGetter get) {
  const unsigned mask = Propagators();
  if (mask & kPropagateW3C) {
    std::optional<SpanContext> sc = ParseTraceparent(get(kTraceparentHeader));
    if (sc) {
      std::string state = get(kTracestateHeader);
      if (!state.empty() && ValidTracestate(state)) sc->trace_state = std::move(state);
      return sc;
    }
  }
  if (mask & kPropagateJaeger) return ParseUberTraceID(get(kUberTraceIDHeader));
  return std::nullopt;
}

Context ExtractToContext(const Context& ctx, HeaderGetter get) {
  std::optional<SpanContext> sc = Extract(get);
  // Without a usable header the context is returned as it was, including any span it already
  // holds.
  if (!sc) return ctx;
  return ContextWithRemoteSpanContext(ctx, std::move(*sc));
}

// Writes one header set per enabled format, so a request can carry both. Without a valid current
// span no header is set.
void Inject(const Context& ctx, HeaderSetter set) {
  const CurrentSpan* cur = ctx.Value<CurrentSpan>();
  if (cur == nullptr || !cur->span.context().IsValid()) return;
  const SpanContext& sc = cur->span.context();
  const unsigned mask = Propagators();
  if (mask & kPropagateW3C) {
    set(kTraceparentHeader, FormatTraceparent(sc));
    if (!sc.trace_state.empty()) set(kTracestateHeader, sc.trace_state);
  }
  if (mask & kPropagateJaeger) set(kUberTraceIDHeader, FormatUberTraceID(sc));
}

}  // namespace base::tracing
