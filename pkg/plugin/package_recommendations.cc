/*
 * Serves the package repository as JSON out of a cache with one entry, which is refilled by the
 * first caller who finds it missing or too old. A request passes the method check, then goes to
 * the cache, which answers from its entry, joins the refresh under way or runs one itself. The
 * three ways end in the same step, which puts a diagnostic of the caller's own in front of the
 * shared result. The packages are encoded at publication, so answering a hit costs one small
 * object and an append.
 */
#include "pkg/plugin/package_recommendations.h"

#include <utility>

#include "pkg/plugin/app.h"
#include "pkg/plugin/route_gate.h"

namespace plugin {
namespace {

// Takes the response over and freezes it. With null as its value the unwanted prefix has a fixed
// length: `{"diagnostics":null` is 19 characters, so the text kept starts at the comma before
// "baseUrl".
std::shared_ptr<const publishedPackageRepository> Publish(PackageRecommendationsResponse r) {
  auto out = std::make_shared<publishedPackageRepository>();
  base::JsonWriter w(&out->encoded_rest);
  // The members after "diagnostics", written inside an object of their own and then taken out
  // of it: `,"baseUrl":...,"packages":[...]}`.
  w.BeginObject();
  w.Key("diagnostics");
  w.Null();
  w.StringMember("baseUrl", r.baseUrl);
  EncodePackageList(w, r.packages);
  w.EndObject();
  out->encoded_rest.erase(0, std::string_view(R"({"diagnostics":null)").size());
  // Moved last, because the encoding above still reads the base URL and the packages from r.
  out->response = std::move(r);
  return out;
}

// A caller's answer for a result: decorated with the cache state and age.
base::Result<packageRecommendations> Decorate(
    const std::shared_ptr<const publishedPackageRepository>& response, const base::Error& err,
    std::string_view cache, int64_t age_ms) {
  // A failure has no response, so the answer stays empty and the error alone decides the result.
  packageRecommendations answer;
  if (response) {
    answer.diagnostics = response->response.diagnostics;
    answer.repository = response;
  }
  return packageResponseDiagnostics(answer, err, cache, age_ms);
}

}  // namespace

// Needs a repository, which an answer made from a failure does not have. The shared tail brings
// the leading comma and the closing brace with it.
std::string packageRecommendations::Encode() const {
  std::string out = R"({"diagnostics":)";
  guideProxyDiagnostic d;
  if (diagnostics) {
    d = *diagnostics;
  } else {
    d.outcome = "ok";
  }
  base::JsonWriter w(&out);
  d.WriteJson(w);
  out.append(repository->encoded_rest);
  return out;
}

packageCache::packageCache(refreshFunc refresh, const base::Clock& clock)
    : refresh_(std::move(refresh)), clock_(clock) {}

base::Result<packageRecommendations> packageCache::Get(const base::Context& ctx) {
  std::shared_ptr<packageRefreshFlight> flight;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (entry_) {
      const base::SteadyTime::duration age = clock_.SteadyNow() - entry_->fetchedAt;
      const base::SteadyTime::duration lifetime = entry_->partial
                                                      ? base::SteadyTime::duration(kPartialLifetime)
                                                      : base::SteadyTime::duration(kLifetime);
      if (age < lifetime) {
        // Copied under the lock, so that decorating can run without it while another caller
        // replaces the entry. The copy shares the response by pointer.
        const packageCacheEntry hit = *entry_;
        lock.unlock();
        return Decorate(hit.response, hit.err, "hit",
                        std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
      }
    }
    if (flight_) {
      flight = flight_;
      ++flight->waiters;
      // The wait gives up mu_ while it sleeps and holds it again afterwards, so the count and the
      // flight's fields are read under the lock.
      const bool done = ctx.Wait(lock, flight->cv, [&] { return flight->done; });
      --flight->waiters;
      if (!done) {
        base::Error err = ctx.Err();
        return err.ok() ? base::ContextDeadlineExceeded() : err;
      }
      std::shared_ptr<const publishedPackageRepository> response = flight->response;
      base::Error err = flight->err;
      lock.unlock();
      return Decorate(response, err, "shared", 0);
    }
    flight = std::make_shared<packageRefreshFlight>();
    // Set under the same lock that found no fresh entry and no flight, so two callers cannot both
    // start a refresh.
    flight_ = flight;
  }

  // Ends the flight on every way out. Without a result (the refresh threw) the waiters get a
  // failure and nothing is cached.
  struct endFlight {
    packageCache& cache;
    std::shared_ptr<packageRefreshFlight>& flight;
    bool published = false;
    ~endFlight() {
      if (published) return;
      {
        std::lock_guard<std::mutex> g(cache.mu_);
        flight->err = base::Error::New(base::Code::kInternal,
                                       "package repository refresh ended unexpectedly");
        flight->done = true;
        if (cache.flight_ == flight) cache.flight_.reset();
      }
      flight->cv.notify_all();
    }
  } end{*this, flight};

  // Without this, a leader who hangs up would fail the fetch for the waiters too, and that failure
  // would then be cached for six hours.
  base::Result<packageRepositoryFetch> fetched = refresh_(ctx.WithoutCancel());
  std::shared_ptr<const publishedPackageRepository> response;
  base::Error err;
  bool partial = false;
  if (fetched.ok()) {
    partial = fetched->partial;
    response = Publish(std::move(fetched->response));
  } else {
    err = fetched.error();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    // The age counts from the end of the fetch. The entry is stored and the flight removed under
    // one lock, so no caller can find neither and fetch again.
    entry_ = packageCacheEntry{response, err, clock_.SteadyNow(), partial};
    flight->response = response;
    flight->err = err;
    flight->done = true;
    flight_.reset();
    end.published = true;
  }
  flight->cv.notify_all();
  return Decorate(response, err, "refresh", 0);
}

int packageCache::Waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return flight_ ? flight_->waiters : 0;
}

bool packageCache::Refreshing() const {
  std::lock_guard<std::mutex> g(mu_);
  return flight_ != nullptr;
}

std::shared_ptr<packageCache> newPackageCache(std::shared_ptr<const Settings> settings,
                                              const base::Clock& clock) {
  // Built before the capture below moves settings away.
  auto source =
      std::make_shared<const packageRepositorySource>(packageRepositorySourceFor(*settings));
  return std::make_shared<packageCache>(
      [settings = std::move(settings), source](const base::Context& ctx) {
        return fetchAndParsePackageRepository(ctx, settings->package_repository_url, *source);
      },
      clock);
}

base::Result<packageRecommendations> getCachedPackageRecommendations(const App& app,
                                                                     const base::Context& ctx) {
  return app.process.packages->Get(ctx);
}

void handlePackageRecommendations(App& app, ResponseWriter& w, const Request& r) {
  servePackageRecommendations(*app.process.packages, app.ctxLogger(r.ctx), w, r);
}

void servePackageRecommendations(packageCache& cache, const sdk::log::Logger& logger,
                                 ResponseWriter& w, const Request& r) {
  if (!requireMethod(w, r, "GET")) return;
  base::Result<packageRecommendations> answer = cache.Get(r.ctx);
  if (!answer.ok()) {
    logger.Debug("package recommendations unavailable", "error", answer.error());
    writeErrorDiagnostics(w, 503, "package-index-unavailable",
                          classifyGuideProxyError(answer.error()), errorKeys::diagnosticsFirst);
    return;
  }
  std::string body = answer->Encode();
  body.push_back('\n');
  sdk::httpadapter::SetHeader(w.Header(), "Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

}  // namespace plugin
