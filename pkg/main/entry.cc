#include "pkg/main/entry.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/background.h"
#include "base/posix.h"
#include "pkg/main/flags.h"
#include "pkg/plugin/app.h"
#include "pkg/plugin/assignment_satisfaction.h"
#include "pkg/plugin/learning_paths.h"
#include "pkg/plugin/resources.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/app/manage.h"
#include "sdk/backend/log/log.h"
#include "sdk/build/buildinfo/buildinfo.h"
#include "sdk/internal/standalone/timestamped_line.h"

namespace pkgmain {
namespace {

void WriteStderr(std::string_view text) { (void)base::WriteAll(STDERR_FILENO, text); }

}  // namespace

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagParse parsed = ParseFlags(args, argc > 0 ? argv[0] : "stridewell-backend");
  if (parsed.exit_code >= 0) {
    WriteStderr(parsed.message);
    return parsed.exit_code;
  }
  if (parsed.flags.buildinfo || parsed.flags.version) {
    if (base::Error err = sdk::buildinfo::RunInfoMode(parsed.flags.version)) {
      sdk::standalone::PrintTimestamped(err.Message());
      return 1;
    }
    return 0;
  }

  // Deployment settings are read once, before anything serves; a malformed value stops the
  // start here instead of misbehaving on the first call.
  if (base::Error err = plugin::InitSettings()) {
    sdk::log::DefaultLogger().Error("Failed to start plugin", "error", err);
    return 1;
  }
  // The learning-path catalogue (the replacement file, when one is set) is decoded here, once.
  // One that does not decode leaves the built-in paths unavailable; it never stops the start.
  if (const plugin::bundledCatalogue& catalogue = plugin::loadLocalCatalogue(); !catalogue.ok()) {
    plugin::pluginLogger().Info("bundled path catalogue unavailable", "error", catalogue.error());
  }

  // A crash inside a background task is a log line of the process logger, which keeps writing
  // to the host-parsed standard error after the framework redirects descriptor 2.
  base::DefaultBackgroundTasks().SetCrashReporter([](std::string_view task, std::string_view what) {
    sdk::log::DefaultLogger().Error("Background task crashed", "task", task, "error", what);
  });

  sdk::app::ManageOpts opts;
  opts.standalone = parsed.flags.standalone;
  opts.inline_calls = plugin::inlineCalls();
  if (base::Error err = sdk::app::Manage(kPluginID, plugin::NewApp, opts)) {
    sdk::log::DefaultLogger().Error("Failed to start plugin", "error", err);
    return 1;
  }
  // Status writes still running get a moment to finish; the host's patience after Shutdown is
  // short, and a write left unfinished is found again by the next read.
  plugin::StopAssignmentWrites(std::chrono::milliseconds(500));
  return 0;
}

}  // namespace pkgmain
