// `devhost tour`: a scripted walk through the plugin's calls and routes against the embedded
// upstreams, one compact line per step, a summary line, and success only when every step got
// the answer it expects. Each new route adds its steps to `TourSteps()`.
#pragma once

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tools/devhost/host_client.h"
#include "tools/devhost/upstreams.h"

namespace devhost {

struct TourContext {
  Upstreams& upstreams;
  PluginProcess& plugin;
  HostClient& host;
  std::filesystem::path content_dir;  // the sample content; empty: looked up
};

struct TourOutcome {
  bool ok = false;
  // What came back, compact and without secrets: "200 {\"status\":\"ok\"}".
  std::string summary;
};

struct TourStep {
  std::string name;  // what is asked: "GET /health"
  std::function<TourOutcome(TourContext&)> run;
};

// The steps, in order.
std::vector<TourStep> TourSteps();

struct TourOptions {
  std::filesystem::path plugin;
  std::filesystem::path content_dir;
  bool mutual_tls = true;
};

// Runs the tour; prints to `out`. Returns the process exit status: 0 when every step passed,
// 1 otherwise (also when the upstreams or the plugin do not start).
int RunTour(const TourOptions& opts, std::ostream& out);

// `text` on one line, cut to `max` bytes, with `secret` and anything shaped like a signed token
// replaced by a placeholder.
std::string CompactForPrint(std::string_view text, std::string_view secret, size_t max = 72);
// The same with the upstreams' credential as the secret.
std::string CompactForPrint(std::string_view text, const Upstreams& upstreams, size_t max = 72);

}  // namespace devhost
