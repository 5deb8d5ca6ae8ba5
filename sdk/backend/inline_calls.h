// Which calls the service adapters may answer on the call queue's own thread. Kept apart from
// the serve options so that an app can name its inline calls without the gRPC headers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sdk::backend {

// Calls that the handler answers from memory without ever waiting: no network, no file, no
// lock held across I/O. The service adapters run them on the thread polling the call queue that
// took them, which saves handing each call to the worker pool and the answer back (two thread
// wake-ups per call); every other call runs on the pool. A call listed here that blocks would
// stall the calls behind it.
struct InlineCalls {
  bool check_health = false;
  // CallResource paths answered inline, each written with its leading "/"; a request's Path
  // matches with or without it.
  std::vector<std::string> resource_paths;

  bool MatchesResourcePath(std::string_view path) const;
};

}  // namespace sdk::backend
