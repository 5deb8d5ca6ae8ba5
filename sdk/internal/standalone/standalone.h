// The standalone developer modes. Server mode (flag -standalone): the plugin serves gRPC on TCP
// by itself and leaves its address and process ID in its plugin directory. Client mode: a
// later start finds that address and prints a handshake line that points the host at the
// running standalone server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sdk/backend/serve.h"

namespace sdk::standalone {

// Reads one environment variable (nullopt when unset).
using Getenv = std::function<std::optional<std::string>(const std::string&)>;
std::optional<std::string> ProcessEnv(const std::string& name);

// "QZ_PLUGIN_GRPC_ADDRESS_" and the plugin ID in upper case with "-" replaced by "_".
std::string AddressVariable(std::string_view plugin_id);

// The directory of the running executable.
base::Result<std::string> ExecutableDir();

// The address variable's value, else ":<free TCP port>".
base::Result<std::string> StandaloneAddress(std::string_view plugin_id, const Getenv& getenv);

// The plugin directory for `plugin_id`, searched from the executable's directory: its parent
// when the directory is named "pkg", then its "dist" subdirectory when there is one, then the
// first directory (in lexical walk order) holding a regular file "plugin.json" whose "id" is
// the plugin ID. Unreadable parts of the tree are reported and skipped.
base::Result<std::string> FindPluginDir(const std::string& exe_dir, std::string_view plugin_id);

struct ServerSettings {
  std::string address;
  std::string dir;
};
base::Result<ServerSettings> ServerModeSettings(std::string_view plugin_id,
                                                const std::string& exe_dir, const Getenv& getenv);
// The server settings when `flag` is set and they resolve; a failure is printed as
// "Error: %s" and leaves the mode off.
std::optional<ServerSettings> ServerModeEnabled(bool flag, std::string_view plugin_id,
                                                const std::string& exe_dir, const Getenv& getenv);

struct ClientSettings {
  std::string address;
  int64_t pid = 0;  // of the standalone server; 0 when it left none
};
// nullopt when no address is known (no variable, no "standalone.txt").
base::Result<std::optional<ClientSettings>> ClientModeSettings(std::string_view plugin_id,
                                                               const std::string& exe_dir,
                                                               const Getenv& getenv);
// The client settings when they resolve; a failure is printed as "Error: %s".
std::optional<ClientSettings> ClientModeEnabled(std::string_view plugin_id,
                                                const std::string& exe_dir, const Getenv& getenv);

// Refuses executable names that could be taken as a path or an option: a plain file name of
// letters, digits, ".", "_" and "-", not starting with "-", not "." or "..".
base::Error ValidateExecutableName(std::string_view name);
// The executable named by "plugin.json" in `dir` (key "executable"), else by
// "datasource/plugin.json", whose value must start with "../" (removed); validated.
base::Result<std::string> ExecutableFromPluginJson(const std::string& dir);
// Kills (signal 9) every other process whose command line matches the plugin's executable,
// found with "pgrep -f"; failures are printed and never stop the start.
void StopOtherPluginProcesses(const std::string& dir);

// Serves the options' services on TCP at `address` (no handshake), with the address and process
// ID written to "standalone.txt" and "pid.txt" in `dir` (mode 0600) while it runs, until
// SIGINT or SIGTERM.
base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                                    const backend::ServeOpts& opts);

// "1|2|tcp|<address>|grpc\n".
std::string LocatorHandshakeLine(std::string_view address);
// "[2031-04-05 06:07:08] using address: <address>\n" in local time.
std::string LocatorProgressLine(std::chrono::system_clock::time_point now,
                                std::string_view address);
// Prints the locator's handshake line, then its progress line every 10 seconds, for ever.
[[noreturn]] void RunDummyPluginLocator(const std::string& address);

}  // namespace sdk::standalone
