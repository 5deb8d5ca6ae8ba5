/*
 * Chooses which spans to sample, either with a token bucket or by following a strategy fetched
 * over HTTP as JSON. Refresh fetches the document, SamplerFromStrategy turns it into a sampler,
 * and SetCurrent swaps that in under current_mu_, where ShouldSample picks it up. The loop started
 * by Start repeats this until Stop sets stop_ and cancels life_.
 */
#include "base/tracing_samplers.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/http_client.h"
#include "base/json_tree.h"

namespace base::tracing {

namespace {

class RateLimiting final : public Sampler {
 public:
  // A rate that is zero, negative, NaN or infinite becomes 0, which never samples. The bucket
  // holds at least one token because a span costs a whole one: at 0.5 a second, a cap of 0.5 would
  // never let a span through. The initializers read earlier members, so the declaration order
  // matters.
  RateLimiting(double per_second, const Clock* clock)
      : per_second_(per_second > 0 && std::isfinite(per_second) ? per_second : 0),
        max_(std::max(1.0, per_second_)),
        clock_(clock ? clock : &Clock::Real()),
        tokens_(max_),
        last_(clock_->SteadyNow()) {}

  bool ShouldSample(const SpanContext&, const TraceID&, std::string_view) const override {
    if (per_second_ <= 0) return false;
    const SteadyTime now = clock_->SteadyNow();
    std::lock_guard<std::mutex> g(mu_);
    const double elapsed = std::chrono::duration<double>(now - last_).count();
    // The clock is read before the lock, so a thread may get here with a time older than last_.
    // Skipping it keeps last_ from moving back and crediting the same interval twice.
    if (elapsed > 0) {
      tokens_ = std::min(max_, tokens_ + elapsed * per_second_);
      last_ = now;
    }
    // Fractions stay in the bucket: at 2 a second, 250 ms adds 0.5 to an empty bucket, which is
    // refused now but counts towards a later call.
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  const double per_second_;
  const double max_;
  const Clock* clock_;
  mutable std::mutex mu_;
  mutable double tokens_;    // guarded by mu_
  mutable SteadyTime last_;  // guarded by mu_
};

// Parses the number's own text, which must be consumed whole; a value too large for a double, such
// as 1e999, is an error and not infinity.
Result<double> NumberAt(const Json& obj, std::string_view key, std::string_view where) {
  const Json* v = obj.Find(key);
  if (v == nullptr || !v->is_number()) {
    return Error::New(Code::kInvalidArgument,
                      fmt::format("sampling strategy: {} needs the number \"{}\"", where, key));
  }
  double d = 0;
  const std::string& t = v->text();
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(d) || d < 0) {
    return Error::New(Code::kInvalidArgument,
                      fmt::format("sampling strategy: \"{}\" must be a number of 0 or more", key));
  }
  return d;
}

// Percent-encodes the service, so "my app" gives service=my%20app, joined with & when the URL
// already has a query. Bytes are unsigned because isalnum must not be given a negative value.
std::string WithServiceQuery(const std::string& url, const std::string& service) {
  std::string out = url;
  out += url.find('?') == std::string::npos ? '?' : '&';
  out += "service=";
  for (unsigned char c : service) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const Sampler> RateLimitingSampler(double per_second, const Clock* clock) {
  return std::make_shared<const RateLimiting>(per_second, clock);
}

Result<std::shared_ptr<const Sampler>> SamplerFromStrategy(std::string_view json,
                                                           const Clock* clock) {
  ASSIGN_OR_RETURN(Json doc, ParseJson(json, 16));
  if (!doc.is_object()) {
    return Error::New(Code::kInvalidArgument, "sampling strategy: not a JSON object");
  }
  // Checked first, so it wins over strategyType; a value that is not an object is passed over.
  // Probabilities above 1 are capped at 1.
  if (const Json* ops = doc.Find("operationSampling"); ops && ops->is_object()) {
    ASSIGN_OR_RETURN(double p, NumberAt(*ops, "defaultSamplingProbability", "operationSampling"));
    return TraceIDRatioSampler(std::min(p, 1.0));
  }
  const std::string type = doc.StringAt("strategyType");
  // Without a strategyType the section that is present decides, and the probabilistic one wins if
  // both are there.
  if (type == "PROBABILISTIC" || (type.empty() && doc.Find("probabilisticSampling"))) {
    const Json* p = doc.Find("probabilisticSampling");
    if (p == nullptr || !p->is_object()) {
      return Error::New(Code::kInvalidArgument,
                        "sampling strategy: PROBABILISTIC needs \"probabilisticSampling\"");
    }
    ASSIGN_OR_RETURN(double rate, NumberAt(*p, "samplingRate", "probabilisticSampling"));
    return TraceIDRatioSampler(std::min(rate, 1.0));
  }
  if (type == "RATE_LIMITING" || (type.empty() && doc.Find("rateLimitingSampling"))) {
    const Json* r = doc.Find("rateLimitingSampling");
    if (r == nullptr || !r->is_object()) {
      return Error::New(Code::kInvalidArgument,
                        "sampling strategy: RATE_LIMITING needs \"rateLimitingSampling\"");
    }
    ASSIGN_OR_RETURN(double n, NumberAt(*r, "maxTracesPerSecond", "rateLimitingSampling"));
    return RateLimitingSampler(n, clock);
  }
  return Error::New(Code::kInvalidArgument,
                    fmt::format("sampling strategy: unknown strategyType \"{}\"", type));
}

// options_ is declared first, so the URL and the fallback are built from the options already moved
// in.
RemoteSampler::RemoteSampler(RemoteSamplerOptions options)
    : options_(std::move(options)),
      strategy_url_(WithServiceQuery(options_.url, options_.service)),
      fallback_(TraceIDRatioSampler(options_.fallback_ratio)),
      current_(fallback_) {
  life_ = Context::Background().WithCancel(&cancel_);
}

RemoteSampler::~RemoteSampler() { Stop(); }

bool RemoteSampler::ShouldSample(const SpanContext& parent, const TraceID& trace_id,
                                 std::string_view name) const {
  // The copied pointer keeps the sampler alive if a refresh swaps it meanwhile, and the decision
  // itself runs outside the lock.
  std::shared_ptr<const Sampler> s;
  {
    std::lock_guard<std::mutex> g(current_mu_);
    s = current_;
  }
  return s->ShouldSample(parent, trace_id, name);
}

void RemoteSampler::SetCurrent(std::shared_ptr<const Sampler> s) {
  std::lock_guard<std::mutex> g(current_mu_);
  current_ = std::move(s);
}

Error RemoteSampler::Refresh(const Context& ctx) {
  http::Client client(
      {.timeout = options_.fetch_timeout, .connect_timeout = options_.fetch_timeout});
  http::Request req;
  req.url = strategy_url_;
  req.headers.emplace_back("Accept", "application/json");
  req.max_body_bytes = options_.max_body_bytes;
  Error err;
  Result<http::Response> resp = client.Do(ctx, req);
  if (!resp.ok()) {
    err = Errorf("fetch sampling strategy: {}", resp.error());
  } else if (resp->body_exceeded) {
    err = Error::New(
        Code::kInvalidArgument,
        fmt::format("fetch sampling strategy: body larger than {} bytes", options_.max_body_bytes));
  } else if (resp->status != 200) {
    err = Error::New(Code::kUnavailable,
                     fmt::format("fetch sampling strategy: status {}", resp->status));
  } else {
    Result<std::shared_ptr<const Sampler>> s = SamplerFromStrategy(resp->body, options_.clock);
    if (s.ok()) {
      SetCurrent(*s);
      return {};
    }
    err = s.error();
  }
  // Every failure above ends here and replaces even a strategy that worked before.
  SetCurrent(fallback_);
  return err;
}

void RemoteSampler::Start() {
  thread_ = std::thread([this] {
    while (true) {
      // Runs without mu_, so Stop can set stop_ and cancel while a fetch is in flight.
      Error err = Refresh(life_);
      // Errors are not reported once life_ is cancelled, since stopping can itself cause them.
      if (!err.ok() && options_.on_error && !life_.Done()) options_.on_error(err);
      std::unique_lock<std::mutex> lock(mu_);
      // Returns true once stop_ is set, even if that happened during the fetch; false means the
      // interval passed and the loop fetches again.
      if (cv_.wait_for(lock, options_.refresh, [&] { return stop_; })) return;
    }
  });
}

// stop_ is set before the cancel, so a fetch that ends early finds it set and the loop exits
// instead of waiting. The joinable check allows a call without Start and a second call. Must not
// be called from on_error, which runs on the very thread joined here.
void RemoteSampler::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  cancel_();
  if (thread_.joinable()) thread_.join();
}

}  // namespace base::tracing
