#include "tools/devhost/launcher.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/time_limit_testing.h"

namespace devhost {
namespace {

using std::chrono::milliseconds;

TEST(ParseHandshakeLineTest, AcceptsWhatTheHostAcceptsAndNothingElse) {
  const std::string cert_b64 = base::crypto::Base64StdEncode("not really a certificate", false);
  // One row of the table; `address` and `multiplex` are compared only when `ok` is true.
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    std::string address = "";
    bool multiplex = false;
  };
  // Fields are counted by the bars: a trailing bar gives an empty sixth field, and the standalone
  // locator may stop after the fifth. In the padded row, "ab" is two bytes and encodes to "YWI=",
  // whose equals sign must be refused.
  const Case cases[] = {
      {"plain unix", "1|2|unix|/tmp/plugin1|grpc|", true, "/tmp/plugin1"},
      {"with certificate", "1|2|unix|/tmp/p|grpc|" + cert_b64, true, "/tmp/p"},
      {"multiplexed", "1|2|unix|/tmp/p|grpc||true", true, "/tmp/p", true},
      {"tcp locator", "1|2|tcp|:1234|grpc|", true, ":1234"},
      {"locator without certificate field", "1|2|tcp|127.0.0.1:7|grpc", true, "127.0.0.1:7"},
      {"four fields", "1|2|unix|/tmp/p", false},
      {"eighth field", "1|2|unix|/tmp/p|grpc||true|x", false},
      {"core version 2", "2|2|unix|/tmp/p|grpc|", false},
      {"app version text", "1|two|unix|/tmp/p|grpc|", false},
      {"other network", "1|2|udp|/tmp/p|grpc|", false},
      {"empty address", "1|2|unix||grpc|", false},
      {"other protocol", "1|2|unix|/tmp/p|netrpc|", false},
      {"padded certificate", "1|2|unix|/tmp/p|grpc|" + base::crypto::Base64StdEncode("ab"), false},
      {"url-safe certificate", "1|2|unix|/tmp/p|grpc|ab-_", false},
      {"seventh field not true", "1|2|unix|/tmp/p|grpc||yes", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Handshake> h = ParseHandshakeLine(c.line);
    ASSERT_EQ(h.ok(), c.ok) << h.error().Message();
    // A rejected line leaves no Handshake to read, so its row ends here.
    if (!c.ok) continue;
    EXPECT_EQ(h->address, c.address);
    EXPECT_EQ(h->multiplex, c.multiplex);
  }
  // The field arrives as base64 and is kept decoded. Plain text passes because the parser checks
  // the encoding, not whether the bytes form a certificate.
  base::Result<Handshake> with_cert = ParseHandshakeLine("1|2|unix|/tmp/p|grpc|" + cert_b64);
  ASSERT_TRUE(with_cert.ok());
  EXPECT_EQ(with_cert->cert_der, "not really a certificate");
}

TEST(RunProgramTest, CapturesBothStreamsAndTheExitStatus) {
  // The child's shell expands the variable, so "err" on standard error also proves that the `env`
  // change reached it.
  base::Result<RunResult> r =
      RunProgram({.executable = "/bin/sh",
                  .args = {"-c", "printf out; printf \"$DEVHOST_TEST_VALUE\" >&2; exit 3"},
                  .env = {{"DEVHOST_TEST_VALUE", "err"}}});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->stdout_text, "out");
  EXPECT_EQ(r->stderr_text, "err");
  // The comparison covers every field, so `signal` must still be 0.
  EXPECT_EQ(r->status, (ExitStatus{.exited = true, .code = 3}));
}

TEST(RunProgramTest, EndsAProgramThatOverstaysItsTimeout) {
  // The time bound gives an error, not a result whose status shows signal 9.
  base::Result<RunResult> r =
      RunProgram({.executable = "/bin/sleep", .args = {"30"}, .timeout = milliseconds(200)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Code::kDeadlineExceeded));
}

// A child that never becomes a working plugin must fail the launch quickly, with its standard
// error in the message, and must not be left running.
TEST(PluginProcessTest, LaunchFailsOnBadStarts) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
    milliseconds handshake_timeout = milliseconds(10000);
    milliseconds connect_timeout = milliseconds(5000);
  };
  // The rows fail at successive stages: no line, a malformed line, silence past 300 ms, and a
  // valid line naming a socket that does not exist. `exec` makes sleep take over the shell's pid,
  // so a signal to the child reaches it directly.
  const Case cases[] = {
      {"exits first", "echo broken >&2; exit 1", "without a handshake line"},
      {"garbage line", "echo hello; echo why >&2; sleep 30", "handshake line \"hello\""},
      {"stalls", "echo waiting >&2; exec sleep 30", "no handshake line in time", milliseconds(300)},
      {"nobody listens", "echo \"1|2|unix|$PLUGIN_UNIX_SOCKET_DIR/none|grpc|\"; sleep 30",
       "cannot connect", milliseconds(10000), milliseconds(300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    base::Result<std::unique_ptr<PluginProcess>> p =
        PluginProcess::Launch({.executable = "/bin/sh",
                               .args = {"-c", c.script},
                               .handshake_timeout = c.handshake_timeout,
                               .connect_timeout = c.connect_timeout});
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().Message().find(c.want), std::string::npos) << p.error().Message();
    // The garbage row has a 10 second handshake timeout, so it passes only if the bad line itself
    // ends the launch.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// `${NAME:+set}` prints "set" for any non-empty value, so the generated directory and certificate
// need not be known here.
TEST(PluginProcessTest, SetsTheHostEnvironment) {
  // The child prints what it was given on standard error, then fails the launch.
  base::Result<std::unique_ptr<PluginProcess>> p = PluginProcess::Launch(
      {.executable = "/bin/sh",
       .args = {"-c",
                "echo \"cookie=$norvale_plugin_type versions=$PLUGIN_PROTOCOL_VERSIONS "
                "dir=${PLUGIN_UNIX_SOCKET_DIR:+set} cert=${PLUGIN_CLIENT_CERT:+set} "
                "extra=$EXTRA\" >&2"},
       .protocol_versions = "1,2",
       .mutual_tls = true,
       .env = {{"EXTRA", "x"}}});
  ASSERT_FALSE(p.ok());
  EXPECT_NE(p.error().Message().find("cookie=datasource versions=1,2 dir=set cert=set extra=x"),
            std::string::npos)
      << p.error().Message();
}

// The child writes about 28,900 bytes, roughly seven times the bound, so trimming must happen.
TEST(PluginProcessTest, KeepsOnlyTheNewestStandardErrorWithinItsBound) {
  base::Result<std::unique_ptr<PluginProcess>> p = PluginProcess::Launch(
      {.executable = "/bin/sh",
       .args = {"-c",
                "i=0; while [ $i -lt 3000 ]; do echo \"line $i\" >&2; i=$((i+1)); done; "
                "echo done >&2"},
       .wait_for_handshake = false,
       .max_kept_stderr_bytes = 4096});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // "done" is written last, so waiting for it means the earlier output has been read before the
  // lines are sampled.
  ASSERT_TRUE((*p)->WaitForStderr("done", std::chrono::seconds(10)).has_value());
  const std::vector<std::string> lines = (*p)->StderrLines();
  size_t bytes = 0;
  // Stored lines lack their newline; the extra 1 counts it again.
  for (const std::string& line : lines) bytes += line.size() + 1;
  EXPECT_LE(bytes, 4096u);
  EXPECT_LE((*p)->StderrText().size(), 4096u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "done");
  EXPECT_NE(lines.front(), "line 0");
  // A wait that starts after trimming still finds a kept line.
  EXPECT_TRUE((*p)->WaitForStderr("line 2999", std::chrono::seconds(1)).has_value());
}

TEST(PluginProcessTest, AMatchMayReadTheProcessOutputWhileItWaits) {
  base::Result<std::unique_ptr<PluginProcess>> p = PluginProcess::Launch(
      {.executable = "/bin/sh",
       .args = {"-c", "echo first >&2; sleep 0.2; echo second >&2; exec sleep 1"},
       .wait_for_handshake = false});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  // The match looks at every line seen so far, as a test's predicate over the log does.
  std::optional<std::string> found;
  base::testing::RunWithinTimeLimit("a match that reads the lines", std::chrono::seconds(20), [&] {
    found = (*p)->WaitForStderrLine(
        [&](std::string_view line) {
          return line == "second" && (*p)->StderrLines().front() == "first";
        },
        std::chrono::seconds(10));
  });
  EXPECT_EQ(found, "second");
  EXPECT_FALSE((*p)->WaitForStderr("never", std::chrono::milliseconds(100)).has_value());
}

}  // namespace
}  // namespace devhost
