/*
 * Checks directory choice, path shape and group lookup without creating a socket. Group lookup is
 * tried with the process's own group, so no particular account has to exist.
 */
#include "sdk/backend/grpcplugin/unix_socket.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace sdk::grpcplugin {
namespace {

TEST(SocketDirectoryTest, HostDirectoryThenTmpdirThenTmp) {
  EXPECT_EQ(SocketDirectory("/run/host", "/var/tmp"), "/run/host");
  EXPECT_EQ(SocketDirectory("", "/var/tmp"), "/var/tmp");
  EXPECT_EQ(SocketDirectory(std::nullopt, "/var/tmp"), "/var/tmp");
  EXPECT_EQ(SocketDirectory(std::nullopt, ""), "/tmp");
  EXPECT_EQ(SocketDirectory(std::nullopt, std::nullopt), "/tmp");
}

TEST(NewSocketPathTest, FreshUnpredictableNames) {
  base::Result<std::string> a = NewSocketPath("/tmp");
  // The trailing slash must not be doubled, so both paths share one prefix. The 32 extra
  // characters are 16 random bytes in hex.
  base::Result<std::string> b = NewSocketPath("/tmp/");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->starts_with("/tmp/plugin"));
  EXPECT_TRUE(b->starts_with("/tmp/plugin"));
  EXPECT_EQ(a->size(), std::string("/tmp/plugin").size() + 32);
  EXPECT_NE(*a, *b);
  // sun_path holds 108 bytes with its terminator.
  EXPECT_FALSE(NewSocketPath("/" + std::string(80, 'd')).ok());
}

TEST(ResolveGroupTest, NamesAndNumbers) {
  gid_t own = getgid();
  base::Result<gid_t> by_id = ResolveGroup(std::to_string(own));
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(*by_id, own);
  // The process's group may have no entry in the group database, and then the lookup by name is
  // skipped.
  if (struct group* g = getgrgid(own)) {
    base::Result<gid_t> by_name = ResolveGroup(g->gr_name);
    ASSERT_TRUE(by_name.ok()) << by_name.error().Message();
    EXPECT_EQ(*by_name, own);
  }
  base::Result<gid_t> unknown = ResolveGroup("no-such-group-for-stridewell");
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(base::Is(unknown.error(), base::Code::kNotFound));
  EXPECT_FALSE(ResolveGroup("").ok());
  // Parses as a 64-bit number but exceeds a 32-bit gid_t, so the range check refuses it.
  EXPECT_FALSE(ResolveGroup("99999999999").ok());
}

}  // namespace
}  // namespace sdk::grpcplugin
