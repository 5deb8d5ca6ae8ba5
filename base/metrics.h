// File: metrics.h
//
// The process-wide metrics registry (prometheus-cpp) and its text exposition. The standard
// "process_" metrics, read from /proc at each gathering, are added to every exposition.
//
//   auto& family = prometheus::BuildCounter()
//                      .Name("norvale_plugin_request_total")
//                      .Help("The total amount of plugin requests")
//                      .Register(base::metrics::Registry());
//   family.Add({{"endpoint", "callResource"}, {"status", "ok"}}).Increment();
//   Result<std::string> text = base::metrics::Gather();  // Prometheus text format
//
// A labelled series appears only after it is first added (`family.Add(...)`). Cache the
// returned series reference on hot paths: `Add` takes the family's lock. Both the registry
// and `Gather` are safe to use from several threads at once.
#pragma once

#include <prometheus/registry.h>

#include <string>

#include "base/result.h"

namespace base::metrics {

prometheus::Registry& Registry();

// Every family of the registry that has a series, plus the process metrics, in the Prometheus
// text format, families in name order. Fails when /proc cannot be read.
Result<std::string> Gather();

}  // namespace base::metrics
