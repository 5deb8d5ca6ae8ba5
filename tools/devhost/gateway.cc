/*
 * Turns plain HTTP requests into calls to the plugin through the host client and writes the
 * results back as HTTP answers. Serve picks the route from the path, times the work and writes the
 * access log line; the resource route carries the caller's user, role, headers and trace context,
 * while the health route runs as the default user. Failures of the call itself become 400 or 502
 * with a text body, which keeps them apart from a status the plugin chose. Handlers run on several
 * threads at once, so the access log callback must allow that.
 */
#include "tools/devhost/gateway.h"

#include <strings.h>

#include "base/json_writer.h"

namespace devhost {
namespace {

constexpr char kText[] = "text/plain; charset=utf-8";

// Compares names without regard to case, as HTTP header names require. The sizes are compared
// first because strncasecmp is given one length for both views, and a view need not end in a zero
// byte.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Headers of the browser's request that are about the hop to the gateway (or that the
// emulator sets itself) and so are not passed to the plugin.
bool IsHopHeader(std::string_view name) {
  static constexpr std::string_view kHop[] = {
      "Host",
      "Connection",
      "Keep-Alive",
      "Content-Length",
      "Transfer-Encoding",
      "Upgrade",
      "Proxy-Connection",
      "TE",
      "X-Norvale-Id",
      kUserHeader,
      kRoleHeader,
      // Added by cpp-httplib to every request it receives.
      "REMOTE_ADDR",
      "REMOTE_PORT",
      "LOCAL_ADDR",
      "LOCAL_PORT",
  };
  for (std::string_view h : kHop) {
    if (SameName(h, name)) return true;
  }
  return false;
}

void Text(httplib::Response& res, int status, std::string_view body) {
  res.status = status;
  res.set_content(std::string(body), kText);
}

std::string IndexPage(const GatewayOptions& opts) {
  return fmt::format(
      "devhost gateway\n"
      "  {0}/<route>   a resource call of the plugin (try {0}/health)\n"
      "  /health       CheckHealth\n"
      "  /metrics      CollectMetrics\n"
      "Calls run as the dev user \"{1}\"; the header {2}: <user> picks another one and {3}: "
      "<role> changes the role.\n",
      kResourcesPrefix, opts.default_user, kUserHeader, kRoleHeader);
}

}  // namespace

Gateway::Gateway(const HostClient& host, GatewayOptions opts)
    : host_(host), opts_(std::move(opts)) {}

// Stops here and not just in the base destructor, because handler threads call Serve and read
// `host_` and `opts_`, which are gone by the time the base destructor runs.
Gateway::~Gateway() { Stop(); }

base::Error Gateway::Start() {
  return FakeServer::Start(std::make_unique<httplib::Server>(), "http", "127.0.0.1", opts_.port);
}

void Gateway::Serve(const httplib::Request& req, httplib::Response& res) {
  const auto started = std::chrono::steady_clock::now();
  std::string user;
  std::string_view target = req.target;
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view prefix = kResourcesPrefix;
  // The character after the prefix must be a slash or the end, so that a longer name that merely
  // begins with the prefix is not taken for a resource call. The remainder is cut from the whole
  // target and keeps its query: "<prefix>/a?x=1" gives "/a?x=1".
  if (path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/')) {
    ServeResource(req, target.substr(prefix.size()), res, &user);
  } else if (path == "/health") {
    ServeHealth(res);
  } else if (path == "/metrics") {
    ServeMetrics(res);
  } else if (path == "/" || path == "/api/plugins/norvale-stridewell-app") {
    Text(res, 200, IndexPage(opts_));
  } else {
    Text(res, 404, "not a devhost route; see /\n");
  }
  if (opts_.access_log) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - started)
                  .count();
    // `user` is filled by the resource route alone, so lines for the other routes carry no user
    // part.
    opts_.access_log(fmt::format("{} {} -> {} ({} ms){}", req.method, path, res.status, ms,
                                 user.empty() ? "" : " user=" + user));
  }
}

void Gateway::ServeResource(const httplib::Request& req, std::string_view rest,
                            httplib::Response& res, std::string* user_out) {
  CallOptions opts;
  opts.user = req.has_header(kUserHeader) ? req.get_header_value(kUserHeader) : opts_.default_user;
  if (req.has_header(kRoleHeader)) {
    opts.role = req.get_header_value(kRoleHeader);
  } else if (opts.user == opts_.default_user) {
    opts.role = opts_.default_role;
  }
  opts.timeout = opts_.call_timeout;
  *user_out = opts.user;
  for (const auto& [name, value] : req.headers) {
    if (!IsHopHeader(name)) opts.headers.emplace_back(name, value);
  }
  // The host passes its trace context in the call's metadata, as the host does for its own
  // spans: a curl with "traceparent" shows the plugin's spans under it (serve --trace).
  for (const char* name : {"traceparent", "tracestate", "uber-trace-id"}) {
    if (req.has_header(name)) opts.metadata.emplace_back(name, req.get_header_value(name));
  }
  // The route keeps its exact form ("//health" stays as it is); an empty one is the root.
  std::string target(rest.empty() || rest.front() == '?' ? "/" + std::string(rest) : rest);
  auto answer = host_.Call(req.method, target, req.body, opts);
  // Here the call gave no answer at all, whereas the next check handles an answer that carries a
  // gRPC error. Both return before the plugin's status and headers are copied.
  if (!answer.ok()) return Text(res, 400, answer.error().Message() + "\n");
  if (!answer->rpc.ok()) {
    return Text(
        res, 502,
        fmt::format("plugin call failed: gRPC status {}: {}\n",
                    static_cast<int>(answer->rpc.error_code()), answer->rpc.error_message()));
  }
  res.status = answer->status;
  for (const auto& [name, values] : answer->headers) {
    // The server works out the length from the body it sends, so copying the plugin's header could
    // give two lengths. Other names are added value by value, which keeps repeated headers such as
    // Set-Cookie apart.
    if (SameName(name, "Content-Length")) continue;
    for (const std::string& v : values) res.headers.emplace(name, v);
  }
  res.body = std::move(answer->body);
}

void Gateway::ServeHealth(httplib::Response& res) {
  CallOptions opts;
  opts.user = opts_.default_user;
  opts.role = opts_.default_role;
  opts.timeout = opts_.call_timeout;
  auto health = host_.CheckHealth(opts);
  if (!health.ok()) return Text(res, 502, health.error().Message() + "\n");
  std::string body;
  base::JsonWriter w(&body);
  w.BeginObject();
  w.Key("status");
  w.String(pluginv2::CheckHealthResponse::HealthStatus_Name(health->status()));
  w.Key("message");
  w.String(health->message());
  if (!health->jsondetails().empty()) {
    w.Key("details");
    // The details are JSON text already and go in unquoted. If the writer is not ok at the end,
    // the whole body is replaced below, so the client still gets valid JSON.
    w.Raw(health->jsondetails());
  }
  w.EndObject();
  if (!w.ok()) body = R"({"status":"ERROR","message":"health details are not JSON"})";
  // Statuses other than OK give 503, so a script can rely on the HTTP status without reading the
  // body.
  res.status = health->status() == pluginv2::CheckHealthResponse::OK ? 200 : 503;
  res.set_content(body + "\n", "application/json");
}

void Gateway::ServeMetrics(httplib::Response& res) {
  auto metrics = host_.CollectMetrics(opts_.call_timeout);
  if (!metrics.ok()) return Text(res, 502, metrics.error().Message() + "\n");
  res.status = 200;
  // The plugin's metrics text is passed on unchanged, under the content type of the Prometheus
  // text format.
  res.set_content(*metrics, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace devhost
