// Where the plugin's Unix-domain socket lives: a fresh, unpredictable name in the host's socket
// directory (or the system's temporary directory), optionally handed to a group.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/result.h"

namespace sdk::grpcplugin {

// The socket directory: `socket_dir` when set and not empty, else $TMPDIR when set and not
// empty, else "/tmp".
std::string SocketDirectory(const std::optional<std::string>& socket_dir,
                            const std::optional<std::string>& tmpdir);

// "<dir>/plugin<32 random hex digits>". Fails when no randomness is available or the path
// would not fit a socket address.
base::Result<std::string> NewSocketPath(const std::string& dir);

// A group given by name or by numeric ID.
base::Result<gid_t> ResolveGroup(const std::string& group);

// Hands the socket at `path` to `gid` and lets that group connect (mode 0660).
base::Error GiveSocketToGroup(const std::string& path, gid_t gid);

}  // namespace sdk::grpcplugin
