#include "tools/devhost/tour.h"

#include <cctype>

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

TourOutcome Failed(const base::Error& err) { return {false, "error: " + err.Message()}; }

std::string AnswerSummary(const ResourceAnswer& a, const Upstreams& up) {
  if (!a.rpc.ok()) {
    return fmt::format("gRPC status {}: {}", static_cast<int>(a.rpc.error_code()),
                       CompactForPrint(a.rpc.error_message(), up));
  }
  return fmt::format("{} {}", a.status, CompactForPrint(a.body, up));
}

// A step that makes one resource call and checks its answer.
TourStep ResourceStep(const std::string& method, const std::string& target,
                      std::function<bool(const ResourceAnswer&)> expect,
                      std::function<std::string(const ResourceAnswer&)> describe = {}) {
  std::string name = method + " " + target;
  return TourStep{name,
                  [method, target, expect = std::move(expect),
                   describe = std::move(describe)](TourContext& t) -> TourOutcome {
                    auto answer = t.host.Call(method, target);
                    if (!answer.ok()) return Failed(answer.error());
                    std::string summary =
                        describe ? describe(*answer) : AnswerSummary(*answer, t.upstreams);
                    return {answer->rpc.ok() && expect(*answer), std::move(summary)};
                  }};
}

bool IsBase64UrlChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Replaces every run shaped like a compact signed token (a JSON header "eyJ...", then two more
// dot-separated base64url parts) with "<token>".
std::string RedactTokens(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 3) == "eyJ") {
      size_t j = i;
      int dots = 0;
      while (j < s.size()) {
        if (IsBase64UrlChar(s[j])) {
          ++j;
        } else if (s[j] == '.' && dots < 2) {
          ++dots;
          ++j;
        } else {
          break;
        }
      }
      if (dots == 2) {
        out += "<token>";
        i = j;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

}  // namespace

std::string CompactForPrint(std::string_view text, const Upstreams& upstreams, size_t max) {
  return CompactForPrint(text, upstreams.credential(), max);
}

std::string CompactForPrint(std::string_view text, std::string_view secret, size_t max) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (size_t pos = out.find(secret); !secret.empty() && pos != std::string::npos;
       pos = out.find(secret, pos)) {
    out.replace(pos, secret.size(), "<secret>");
  }
  out = RedactTokens(out);
  if (out.size() > max) {
    size_t cut = max;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::vector<TourStep> TourSteps() {
  std::vector<TourStep> steps;
  steps.push_back(
      {"CheckHealth", [](TourContext& t) -> TourOutcome {
         auto health = t.host.CheckHealth();
         if (!health.ok()) return Failed(health.error());
         return {health->status() == pluginv2::CheckHealthResponse::OK &&
                     health->message() == "Plugin is running",
                 fmt::format("{} {:?}",
                             pluginv2::CheckHealthResponse::HealthStatus_Name(health->status()),
                             health->message())};
       }});
  steps.push_back({"CollectMetrics", [](TourContext& t) -> TourOutcome {
                     auto metrics = t.host.CollectMetrics();
                     if (!metrics.ok()) return Failed(metrics.error());
                     bool has = metrics->find("grpc_server_handled_total") != std::string::npos;
                     return {has, fmt::format("{} bytes, {} grpc_server_handled_total",
                                              metrics->size(), has ? "with" : "WITHOUT")};
                   }});
  steps.push_back(ResourceStep("GET", "/health", [](const ResourceAnswer& a) {
    return a.status == 200 && a.body == "{\"status\":\"ok\"}\n" &&
           a.Header("Content-Type") == "application/json";
  }));
  steps.push_back(ResourceStep("GET", "/no-such-route", [](const ResourceAnswer& a) {
    return a.status == 404 && a.body == "404 page not found\n";
  }));
  steps.push_back(ResourceStep(
      "GET", "//health",
      [](const ResourceAnswer& a) { return a.status == 301 && a.Header("Location") == "/health"; },
      [](const ResourceAnswer& a) {
        return fmt::format("{} Location: {}", a.status, a.Header("Location"));
      }));
  // The settings route: never configured, then configured once the store holds the object.
  steps.push_back(
      ResourceStep("GET", "/stridewell-settings?absence=explicit", [](const ResourceAnswer& a) {
        return a.status == 200 && a.body == "{\"state\":\"not-configured\"}\n" &&
               a.Header("Cache-Control") == "no-store";
      }));
  steps.push_back({"GET /stridewell-settings (seeded)", [](TourContext& t) -> TourOutcome {
                     auto object =
                         ParseJson(R"({"kind":"StridewellSettings","metadata":{"name":"default"},)"
                                   R"("spec":{"welcomeGuide":"explore-logs"}})");
                     if (!object.ok()) return Failed(object.error());
                     object->Set("apiVersion", Json::String(t.upstreams.app_group() + "/v1alpha1"));
                     auto stored = t.upstreams.store().Put(
                         t.upstreams.Collection("stridewellsettings"), *object);
                     if (!stored.ok()) return Failed(stored.error());
                     auto answer = t.host.Call("GET", "/stridewell-settings?absence=explicit");
                     if (!answer.ok()) return Failed(answer.error());
                     auto body = ParseJson(answer->body);
                     const Json* spec = body.ok() ? body->Find("spec") : nullptr;
                     return {answer->rpc.ok() && answer->status == 200 && spec != nullptr &&
                                 spec->StringAt("welcomeGuide") == "explore-logs",
                             AnswerSummary(*answer, t.upstreams)};
                   }});
  // Package recommendations: the first call refreshes the cache from the content server, the
  // next is served from it without a fetch.
  auto package_step = [](std::string name, const std::string& want_cache) {
    return TourStep{
        std::move(name), [want_cache](TourContext& t) -> TourOutcome {
          const size_t fetched =
              t.upstreams.content().RequestsTo("GET", "/packages/repository.json").size();
          auto answer = t.host.Call("GET", "/package-recommendations");
          if (!answer.ok()) return Failed(answer.error());
          auto body = ParseJson(answer->body);
          const Json* d = body.ok() ? body->Find("diagnostics") : nullptr;
          const Json* packages = body.ok() ? body->Find("packages") : nullptr;
          const size_t fetches =
              t.upstreams.content().RequestsTo("GET", "/packages/repository.json").size() - fetched;
          const bool ok = answer->rpc.ok() && answer->status == 200 && d != nullptr &&
                          d->StringAt("cache") == want_cache && packages != nullptr &&
                          packages->is_array() && !packages->items().empty() &&
                          fetches == (want_cache == "refresh" ? 1u : 0u);
          return {ok, fmt::format("{} cache {}, {} packages, {} index fetch(es)", answer->status,
                                  d ? d->StringAt("cache") : "?",
                                  packages ? packages->items().size() : 0, fetches)};
        }};
  };
  steps.push_back(package_step("GET /package-recommendations (refresh)", "refresh"));
  steps.push_back(package_step("GET /package-recommendations (hit)", "hit"));
  steps.push_back(ResourceStep("POST", "/package-recommendations", [](const ResourceAnswer& a) {
    return a.status == 405 && a.body == "Method not allowed\n";
  }));
  return steps;
}

int RunTour(const TourOptions& opts, std::ostream& out) {
  auto upstreams = Upstreams::Start({.content_dir = opts.content_dir});
  if (!upstreams.ok()) {
    out << "tour: " << upstreams.error().Message() << "\n";
    return 1;
  }
  Upstreams& up = **upstreams;
  LaunchOptions launch;
  launch.executable = opts.plugin.string();
  launch.mutual_tls = opts.mutual_tls;
  for (auto& [name, value] : up.PluginEnvironment()) launch.env.emplace_back(name, value);
  auto plugin = PluginProcess::Launch(launch);
  if (!plugin.ok()) {
    out << "tour: cannot start the plugin " << opts.plugin.string() << ": "
        << CompactForPrint(plugin.error().Message(), up, 2000) << "\n";
    return 1;
  }
  out << fmt::format("tour: plugin {} (pid {}), resource API {}, auth {}, content {}\n",
                     opts.plugin.string(), (*plugin)->pid(), up.app_url(), up.auth().base_url(),
                     up.content().base_url());
  HostClient host(up, **plugin);
  TourContext ctx{up, **plugin, host};
  int passed = 0;
  int failed = 0;
  const std::vector<TourStep> steps = TourSteps();
  size_t width = 0;
  for (const TourStep& step : steps) width = std::max(width, step.name.size());
  for (const TourStep& step : steps) {
    TourOutcome outcome = step.run(ctx);
    (outcome.ok ? passed : failed)++;
    out << fmt::format("  {:<4}  {:<{}}  {}\n", outcome.ok ? "ok" : "FAIL", step.name, width,
                       outcome.summary);
  }
  auto stopped = (*plugin)->Stop();
  out << fmt::format("tour: plugin stopped ({})\n",
                     stopped.ok() ? stopped->Text() : stopped.error().Message());
  out << fmt::format("tour: {} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace devhost
