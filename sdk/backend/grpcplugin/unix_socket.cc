/*
 * Handles the file-system side of the plugin's socket: choosing its directory, making a random
 * path and giving the file to a group. Nothing here creates the socket, so GiveSocketToGroup must
 * run after the bind has put a file at the path.
 */
#include "sdk/backend/grpcplugin/unix_socket.h"

#include <grp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/posix.h"

namespace sdk::grpcplugin {

std::string SocketDirectory(const std::optional<std::string>& socket_dir,
                            const std::optional<std::string>& tmpdir) {
  if (socket_dir && !socket_dir->empty()) return *socket_dir;
  if (tmpdir && !tmpdir->empty()) return *tmpdir;
  return "/tmp";
}

base::Result<std::string> NewSocketPath(const std::string& dir) {
  // The kernel's generator directly: the socket is named before the handshake, and starting
  // OpenSSL's generator there would cost the start a few milliseconds.
  unsigned char random[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from what
  // it has.
  while (got < sizeof(random)) {
    ssize_t n = getrandom(random + got, sizeof(random) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return base::Error::New(base::Code::kInternal, "no randomness for the plugin socket name");
    }
    got += static_cast<size_t>(n);
  }
  std::string path = dir;
  if (path.empty() || path.back() != '/') path += '/';
  path += "plugin";
  for (unsigned char b : random) path += fmt::format("{:02x}", b);
  // Equality is refused too, to leave room for the terminating zero. "/tmp" gives 4 + 1 + 6 + 32 =
  // 43 bytes.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return base::Error::New(
        base::Code::kInvalidArgument,
        fmt::format("plugin socket path {} is too long for a Unix socket", path));
  }
  return path;
}

base::Result<gid_t> ResolveGroup(const std::string& group) {
  if (group.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "plugin socket group is empty");
  }
  unsigned long id = 0;
  auto [end, ec] = std::from_chars(group.data(), group.data() + group.size(), id);
  // Only a string that is a number to its last character counts as an ID: "100" does, while
  // "100abc" is looked up as a name.
  if (ec == std::errc() && end == group.data() + group.size()) {
    // The highest gid_t value is excluded because chown reads it as "leave the group unchanged".
    if (id > static_cast<unsigned long>(static_cast<gid_t>(-1)) - 1) {
      return base::Error::New(base::Code::kInvalidArgument,
                              fmt::format("plugin socket group ID {} is out of range", group));
    }
    return static_cast<gid_t>(id);
  }
  std::vector<char> buf(size_t{16} * 1024);
  struct group entry;
  struct group* found = nullptr;
  int rc;
  // The buffer grows from 16 KiB by fours to 1 MiB. If that is still too small, ERANGE is reported
  // as an internal error.
  while ((rc = getgrnam_r(group.c_str(), &entry, buf.data(), buf.size(), &found)) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 4);
  }
  if (rc != 0) {
    return base::Error::New(base::Code::kInternal,
                            fmt::format("look up group {}: {}", group, std::strerror(rc)));
  }
  // A missing entry isn't an error to getgrnam_r: it returns 0 and leaves the result null.
  if (found == nullptr) {
    return base::Error::New(base::Code::kNotFound, fmt::format("unknown group {}", group));
  }
  return found->gr_gid;
}

base::Error GiveSocketToGroup(const std::string& path, gid_t gid) {
  // A user ID of -1 keeps the owner. The group changes first, so the new mode doesn't grant access
  // to the former group.
  if (chown(path.c_str(), static_cast<uid_t>(-1), gid) != 0) {
    return base::ErrnoError("set group of plugin socket", base::Code::kPermissionDenied);
  }
  if (chmod(path.c_str(), 0660) != 0) {
    return base::ErrnoError("set mode of plugin socket", base::Code::kPermissionDenied);
  }
  return {};
}

}  // namespace sdk::grpcplugin
