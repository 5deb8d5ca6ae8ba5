// The build information of the executable (build time, plugin ID, version), fixed when it was
// compiled, and the mode that prints it (-buildinfo, -version).
//
//   ASSIGN_OR_RETURN(Info info, GetBuildInfo());
//   MarshalInfo(info);  // {"time":1793307042463,"pluginID":"norvale-stridewell-app",...}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace sdk::buildinfo {

struct Info {
  int64_t time = 0;  // milliseconds since the Unix epoch
  std::string plugin_id;
  std::string version;
  bool operator==(const Info&) const = default;
};

// The JSON text compiled into this build; empty when the build left it unset.
std::string_view BuildInfoJSON();

// Reads an `Info` from its JSON text: "time" an integer, "pluginID" and "version" texts, other
// keys ignored. An empty text fails with "build info was not set when this was compiled".
base::Result<Info> ParseInfo(std::string_view json);
// ParseInfo(BuildInfoJSON()).
base::Result<Info> GetBuildInfo();

// Compact JSON with the keys "time", "pluginID", "version" in this order, each omitted when
// empty.
base::Result<std::string> MarshalInfo(const Info& info);

// What the info mode prints for `json` (with its newline): the version alone when
// `version_only`, else the JSON text. Fails with "get build info: %w" or "marshal build info: %w".
base::Result<std::string> InfoModeOutput(std::string_view json, bool version_only);

// Prints InfoModeOutput(BuildInfoJSON(), version_only) on standard output.
base::Error RunInfoMode(bool version_only);

}  // namespace sdk::buildinfo
