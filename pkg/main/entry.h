// The process entry: flags, the build-information mode, then the app entry with this plugin's
// ID and app factory.
#pragma once

namespace pkgmain {

inline constexpr const char* kPluginID = "norvale-stridewell-app";

// Runs the process and returns its exit status.
int Run(int argc, char** argv);

}  // namespace pkgmain
