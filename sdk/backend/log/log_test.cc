// Runs under ThreadSanitizer.
#include "sdk/backend/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "base/json_writer.h"

namespace sdk::log {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Time = std::chrono::system_clock::time_point;

// 2031-04-05T06:07:08.123456Z
const Time kT = Time(seconds(1933135628)) + microseconds(123456);

// Pins the local time zone for one scope. The formatter converts each second once per thread,
// so cases that change the zone use instants of their own.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(FormatLineTest, TimestampIsLocalTimeWithMicrosecondsAndZone) {
  struct Case {
    const char* name;
    const char* tz;
    Time t;
    const char* want;
  };
  const Case cases[] = {
      {"utc", "UTC0", kT, "2031-04-05T06:07:08.123456Z"},
      {"east of utc", "XST-2", Time(seconds(1933128428)) + microseconds(123456),
       "2031-04-05T06:07:08.123456+02:00"},
      {"west with half hour", "XST+3:30", Time(seconds(1933135629)) + microseconds(7),
       "2031-04-05T02:37:09.000007-03:30"},
      {"nanoseconds are cut, not rounded", "UTC0",
       Time(seconds(1933135630)) + nanoseconds(999999999), "2031-04-05T06:07:10.999999Z"},
      {"before the epoch", "UTC0", Time(microseconds(-500000)), "1969-12-31T23:59:59.500000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTZ tz(c.tz);
    EXPECT_EQ(FormatLine(Level::kInfo, "m", {}, {}, c.t),
              std::string(R"({"@level":"info","@message":"m","@timestamp":")") + c.want + "\"}\n");
  }
}

// Golden lines at a fixed instant in UTC.
class GoldenLineTest : public ::testing::Test {
 protected:
  ScopedTZ tz_{"UTC0"};
  static constexpr const char* kBase =
      R"("@level":"warn","@message":"m","@timestamp":"2031-04-05T06:07:08.123456Z")";
};

TEST_F(GoldenLineTest, MembersAndValues) {
  base::Error cause = base::Error::New("dial tcp: refused");
  struct Case {
    const char* name;
    Fields logger_fields;
    Fields call_fields;
    std::string want;
  };
  const std::string base = kBase;
  const Case cases[] = {
      {"no fields", {}, {}, "{" + base + "}\n"},
      {"byte order of names around the base members",
       {},
       {{"zeta", 1}, {"Alpha", 2}, {"_x", 3}, {"alpha", 4}, {"@foo", 5}, {"1st", 6}, {"@warn", 7}},
       R"({"1st":6,"@foo":5,)" + base + R"(,"@warn":7,"Alpha":2,"_x":3,"alpha":4,"zeta":1})" +
           "\n"},
      {"call field replaces logger field, later call field replaces earlier",
       {{"user", "from-logger"}, {"v", 1}},
       {{"user", "first"}, {"user", "second"}},
       "{" + base + R"(,"user":"second","v":1})" + "\n"},
      {"base members are never replaced",
       {{"@message", 1}},
       {{"@level", RawJson{"{}"}}, {"@timestamp", nullptr}},
       "{" + base + "}\n"},
      {"error values are their message, empty error is null",
       {},
       {{"error", cause.Wrap("fetch")}, {"none", base::Error()}},
       "{" + base + R"(,"error":"fetch: dial tcp: refused","none":null})" + "\n"},
      {"value kinds",
       {},
       {{"a", int64_t{-3}},
        {"b", uint64_t{18446744073709551615u}},
        {"c", 1.5},
        {"d", true},
        {"e", nullptr},
        {"f", std::vector<std::string>{"x", "<y>"}},
        {"g", RawJson{" { \"k\" : [1, 2] } "}},
        {"h", 1e21}},
       "{" + base +
           R"(,"a":-3,"b":18446744073709551615,"c":1.5,"d":true,"e":null,"f":["x","\u003cy\u003e"],"g":{"k":[1,2]},"h":1e+21})" +
           "\n"},
      {"non-ASCII is kept when valid, replaced when not, line separators escaped",
       {},
       {{"k", "caf\xc3\xa9 \xff \xe2\x80\xa8"}},
       "{" + base + ",\"k\":\"caf\xc3\xa9 \\ufffd \\u2028\"}\n"},
      {"html characters and controls are escaped in names and values",
       {},
       {{"<k&>", "a<b>&c\"\n"}},
       // "<" sorts before "@": the escaped name still goes by its raw bytes.
       R"({"\u003ck\u0026\u003e":"a\u003cb\u003e\u0026c\"\n",)" + base + "}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(Level::kWarn, "m", c.logger_fields, c.call_fields, kT), c.want);
  }
}

TEST_F(GoldenLineTest, EveryByteAtEveryPositionIsEscapedAsTheJsonWriterDoes) {
  // Strings are checked for escaping in 8-byte words with a byte-wise tail; put each byte
  // value at each position of both parts.
  for (int b = 0; b < 256; ++b) {
    for (size_t pos = 0; pos < 13; ++pos) {
      std::string text(13, 'a');
      text[pos] = static_cast<char>(b);
      std::string want = "{" + std::string(kBase) + ",\"v\":";
      base::AppendJsonString(&want, text);
      want += "}\n";
      std::string got = FormatLine(Level::kWarn, "m", {}, {{"v", text}}, kT);
      if (got != want) {
        ADD_FAILURE() << "byte " << b << " at " << pos << ": " << got;
        return;
      }
    }
  }
}

TEST_F(GoldenLineTest, LongFieldListsAreOrderedAndDeduplicatedToo) {
  // More fields than the formatter sorts on the stack, given in reverse order, with the
  // first one repeated at the end.
  Fields fields;
  for (int i = 99; i >= 0; --i) fields.push_back({"f" + std::to_string(100 + i), i});
  fields.push_back({"f199", "last"});
  std::string want = "{" + std::string(kBase);
  for (int i = 0; i < 99; ++i) want += ",\"f" + std::to_string(100 + i) + "\":" + std::to_string(i);
  want += ",\"f199\":\"last\"}\n";
  EXPECT_EQ(FormatLine(Level::kWarn, "m", {}, fields, kT), want);
}

TEST_F(GoldenLineTest, UnserialisableValueGivesWarnLine) {
  const std::string want = "{" + std::string(kBase) +
                           R"(,"@warn":"logging contained values that don't serialize to json"})" +
                           "\n";
  struct Case {
    const char* name;
    Fields logger_fields;
    Fields call_fields;
  };
  const Case cases[] = {
      {"nan", {}, {{"ok", 1}, {"x", std::nan("")}}},
      {"infinity in logger field", {{"x", HUGE_VAL}}, {{"ok", 1}}},
      {"malformed raw json", {}, {{"a", 1}, {"raw", RawJson{"{\"k\":"}}, {"z", 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(Level::kWarn, "m", c.logger_fields, c.call_fields, kT), want);
  }
  // A replaced bad value no longer spoils the line.
  EXPECT_EQ(FormatLine(Level::kWarn, "m", {{"x", std::nan("")}}, {{"x", 2}}, kT),
            "{" + std::string(kBase) + R"(,"x":2})" + "\n");
}

TEST_F(GoldenLineTest, LoggerArgumentsBecomeFields) {
  auto sink = std::make_shared<MemorySink>();
  base::FakeClock clock(kT);
  Logger logger = Logger(sink, Level::kDebug, &clock).With("plugin", "p", "error", "replaced");
  logger.Error("failed <op>", "error", base::Error::New("boom"), 42, "answer", 1.5, "odd");
  logger.Info("plain");
  const std::string ts = R"("@timestamp":"2031-04-05T06:07:08.123456Z")";
  EXPECT_EQ(
      sink->Lines(),
      (std::vector<std::string>{
          R"({"1.5":"odd","42":"answer","@level":"error","@message":"failed \u003cop\u003e",)" +
              ts + R"(,"error":"boom","plugin":"p"})" + "\n",
          R"({"@level":"info","@message":"plain",)" + ts + R"(,"error":"replaced","plugin":"p"})" +
              "\n",
      }));
  logger.Warn("odd", "only");
  EXPECT_EQ(sink->Lines().back(),
            R"({"@level":"warn","@message":"odd",)" + ts +
                R"(,"EXTRA_VALUE_AT_END":"only","error":"replaced","plugin":"p"})" + "\n");
}

TEST(ValueTextTest, DefaultTextForms) {
  struct Case {
    const char* name;
    Value v;
    const char* want;
  };
  const Case cases[] = {
      {"text", "a b", "a b"},
      {"negative", -12, "-12"},
      {"unsigned", 7u, "7"},
      {"fraction", 0.25, "0.25"},
      {"integral double", 100000.0, "100000"},
      {"million", 1e6, "1e+06"},
      {"small", 0.00001, "1e-05"},
      {"not a number", std::nan(""), "NaN"},
      {"bool", false, "false"},
      {"null", nullptr, "<nil>"},
      {"error", base::Error::New("bad"), "bad"},
      {"list", std::vector<std::string>{"a", "b"}, "[a b]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.v.Text(), c.want);
  }
}

TEST(LoggerTest, WithKeepsFieldsSortedAndUniqueAndFromContextAddsContextualFields) {
  auto sink = std::make_shared<MemorySink>();
  Logger base(sink);
  Logger a = base.With("b", 1, "a", 2).With("b", 3, "c", 4);
  ASSERT_EQ(a.fields().size(), 3u);
  EXPECT_EQ(a.fields()[0].name, "a");
  EXPECT_EQ(a.fields()[1].name, "b");
  EXPECT_EQ(std::get<int64_t>(a.fields()[1].value.rep()), 3);
  EXPECT_EQ(a.fields()[2].name, "c");
  EXPECT_TRUE(base.fields().empty()) << "With must not change its source";

  base::Context ctx = WithContextualAttributes(base::Context::Background(), {{"requestId", "r1"}});
  ctx = WithContextualAttributes(ctx, {{"traceId", "t1"}, {"a", "ctx"}});
  const Fields& ctx_fields = ContextualAttributes(ctx);
  ASSERT_EQ(ctx_fields.size(), 3u);
  EXPECT_EQ(ctx_fields[0].name, "requestId");
  EXPECT_EQ(ctx_fields[2].name, "a");
  EXPECT_TRUE(ContextualAttributes(base::Context::Background()).empty());

  Logger l = a.FromContext(ctx);
  std::vector<std::string> names;
  for (const Field& f : l.fields()) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "requestId", "traceId"}));
  EXPECT_EQ(std::get<std::string>(l.fields()[0].value.rep()), "ctx");
}

TEST(LoggerTest, ContextFieldsSitBetweenTheLoggersAndTheCallsAndStayWithTheLogger) {
  auto sink = std::make_shared<MemorySink>();
  const Logger base = Logger(sink).With("a", "logger", "b", "logger", "c", "logger");
  Logger l = base;
  {
    base::Context ctx =
        WithContextualAttributes(base::Context::Background(), Fields{{"b", "ctx"}, {"c", "ctx"}});
    l = base.FromContext(ctx);
  }  // the logger keeps what it needs of the context
  l.Info("m", "c", "call");
  const Logger with = l.With("b", "with");
  with.Info("m");
  const Logger twice =
      l.FromContext(WithContextualAttributes(base::Context::Background(), Fields{{"a", "ctx2"}}));
  twice.Info("m");

  const std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(R"("a":"logger","b":"ctx","c":"call")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("a":"logger","b":"with","c":"ctx")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("a":"ctx2","b":"ctx","c":"ctx")"), std::string::npos) << lines[2];
  std::vector<std::string> names;
  for (const Field& f : twice.fields()) names.push_back(f.name + "=" + f.value.Text());
  EXPECT_EQ(names, (std::vector<std::string>{"a=ctx2", "b=ctx", "c=ctx"}));
}

TEST(LoggerTest, LevelsBelowMinimumAreDropped) {
  auto sink = std::make_shared<MemorySink>();
  Logger warn_only(sink, Level::kWarn);
  warn_only.Debug("d");
  warn_only.Info("i");
  warn_only.Warn("w");
  warn_only.Error("e");
  std::vector<std::string> lines = sink->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(R"({"@level":"warn")", 0), 0u);
  EXPECT_EQ(lines[1].rfind(R"({"@level":"error")", 0), 0u);

  EXPECT_EQ(DefaultLogger().level(), Level::kDebug);
  EXPECT_FALSE(DefaultLogger().Enabled(Level::kTrace));
  EXPECT_TRUE(DefaultLogger().Enabled(Level::kDebug));
  Logger(nullptr).Error("discarded without a sink");
}

// Reads everything from `fd` until end of file.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(FdSinkTest, ALoneLineReachesTheDescriptorWithoutFlush) {
  // The writer gathers lines for a batch; a line with no successor must still go out, whether
  // it wakes an idle writer (first, third) or one that looks for lines on its own (second).
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  for (const char* line : {"first\n", "second\n", "third\n"}) {
    if (std::string_view(line) == "third\n") {
      std::this_thread::sleep_for(FdSink::kActiveWindow + std::chrono::milliseconds(50));
    }
    sink.WriteLine(line);
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << line;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), line);
  }
  sink.Flush();
  close(fds[1]);
  close(fds[0]);
}

TEST(FdSinkTest, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  Logger logger(std::shared_ptr<Sink>(std::shared_ptr<Sink>(), &sink));
  std::string out;
  std::thread reader([&] { out = ReadAll(fds[0]); });
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  // Lines longer than the pipe's atomic write size, so only the sink keeps them whole.
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      std::string payload(10000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) logger.Info("line", "payload", payload, "i", i);
    });
  }
  for (std::thread& w : writers) w.join();
  sink.Flush();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::multiset<char> seen;
  size_t start = 0;
  int count = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string_view line(out.data() + start, nl - start);
    size_t p = line.find("\"payload\":\"");
    ASSERT_NE(p, std::string_view::npos);
    char c = line[p + 11];
    EXPECT_EQ(line.substr(p + 11, 10000), std::string(10000, c));
    EXPECT_EQ(line[p + 11 + 10000], '"');
    seen.insert(c);
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, kThreads * kLines);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen.count(static_cast<char>('a' + t)), 50u);
}

// Line `index` of test thread `thread`: "<thread> <index> <payload>\n".
std::string TestLine(int thread, int index, size_t payload) {
  return std::to_string(thread) + " " + std::to_string(index) + " " +
         std::string(payload, static_cast<char>('a' + thread % 26)) + "\n";
}

// Checks that `out` holds exactly `lines` lines per thread, each whole and in the thread's order.
void ExpectWholeLinesInThreadOrder(const std::string& out, int threads, int lines,
                                   size_t (*payload)(int index)) {
  std::vector<int> next(static_cast<size_t>(threads), 0);
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "the output ends inside a line";
    std::string_view line(out.data() + start, nl - start + 1);
    int t = std::atoi(std::string(line.substr(0, line.find(' '))).c_str());
    ASSERT_GE(t, 0);
    ASSERT_LT(t, threads) << line.substr(0, 40);
    int& want = next[static_cast<size_t>(t)];
    ASSERT_EQ(line, TestLine(t, want, payload(want))) << "thread " << t << " line " << want;
    ++want;
    start = nl + 1;
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[static_cast<size_t>(t)], lines) << t;
}

TEST(FdSinkTest, ManyThreadsLinesArriveWholeAndInEachThreadsOrder) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  std::string out;
  std::thread reader([&] { out = ReadAll(fds[0]); });
  constexpr int kThreads = 8;
  constexpr int kLines = 1000;
  // Lengths from a few bytes to more than the pipe's atomic write size.
  auto payload = [](int i) { return static_cast<size_t>(i * 37 % 5000); };
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) sink.WriteLine(TestLine(t, i, payload(i)));
    });
  }
  for (std::thread& w : writers) w.join();
  sink.Flush();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ExpectWholeLinesInThreadOrder(out, kThreads, kLines, +payload);
}

TEST(FdSinkTest, WriteLineWaitsForRoomInsteadOfGrowingOrDropping) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink sink(fds[1]);
  // More than the pipe, a batch in the writer's hands and a full buffer can hold together.
  constexpr size_t kPayload = size_t{64} * 1024;
  constexpr int kLines = static_cast<int>(3 * FdSink::kMaxPendingBytes / kPayload);
  auto payload = [](int) { return kPayload; };
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int i = 0; i < kLines; ++i) sink.WriteLine(TestLine(0, i, kPayload));
    done = true;
  });
  // Nobody reads yet, so the writer is stuck on the full pipe and the producer must wait.
  for (int i = 0; i < 20 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(done) << "WriteLine queued every line although nothing was written";
  std::string out;
  std::thread reader([&] { out = ReadAll(fds[0]); });
  producer.join();
  sink.Flush();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  ExpectWholeLinesInThreadOrder(out, 1, kLines, +payload);
}

TEST(FdSinkTest, FlushAndSetFdWaitUntilTheLinesAreOnTheDescriptor) {
  // Each case closes the descriptor right after Flush: a line still queued would then be
  // refused and missing from what the reader got.
  struct Case {
    const char* name;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"a few short lines", {"one\n", "two\n", "three\n"}},
      {"more than the pipe holds", {std::string(1 << 20, 'x') + "\n", "after\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    FdSink sink(fds[1]);
    std::string out;
    std::thread reader([&] { out = ReadAll(fds[0]); });
    std::string want;
    for (const std::string& line : c.lines) {
      sink.WriteLine(line);
      want += line;
    }
    sink.Flush();
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_TRUE(out == want) << out.size() << " of " << want.size() << " bytes";
  }

  // SetFd sends what was queued before it to the old descriptor, even one closed right after.
  int first[2];
  int second[2];
  ASSERT_EQ(pipe(first), 0);
  ASSERT_EQ(pipe(second), 0);
  FdSink sink(first[1]);
  sink.WriteLine("before\n");
  sink.SetFd(second[1]);
  close(first[1]);
  sink.WriteLine("after\n");
  sink.Flush();
  close(second[1]);
  EXPECT_EQ(ReadAll(first[0]), "before\n");
  EXPECT_EQ(ReadAll(second[0]), "after\n");
  close(first[0]);
  close(second[0]);
}

void IgnoreSignal(int) {}

// The ids of this process's threads named `name`.
std::set<pid_t> ThreadsNamed(std::string_view name) {
  std::set<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.insert(static_cast<pid_t>(std::stoi(entry.path().filename().string())));
  }
  return out;
}

TEST(FdSinkTest, InterruptedAndPartialWritesStillWriteTheWholeLine) {
  // A handler without SA_RESTART makes a blocked write return early: with EINTR, or with
  // the count written so far.
  struct sigaction sa {};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::set<pid_t> before = ThreadsNamed("stridewell-log");
  FdSink sink(fds[1]);
  const std::string line = std::string(1 << 20, 'x') + "\n";  // far more than the pipe holds
  sink.WriteLine(line);
  // The sink's writer thread makes the write calls: find it to interrupt it.
  pid_t writer = 0;
  for (int i = 0; i < 5000 && writer == 0; ++i) {
    for (pid_t tid : ThreadsNamed("stridewell-log")) {
      if (!before.contains(tid)) writer = tid;
    }
    if (writer == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(writer, 0) << "no writer thread appeared";
  auto interrupt = [&] { syscall(SYS_tgkill, getpid(), writer, SIGUSR1); };

  std::atomic<bool> done{false};
  std::thread flusher([&] {
    sink.Flush();
    done = true;
  });
  // Interrupt the writer repeatedly while nobody reads, so it blocks on a full pipe.
  for (int i = 0; i < 20 && !done; ++i) {
    interrupt();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::string got;
  std::thread reader([&] { got = ReadAll(fds[0]); });
  // Keep interrupting while the reader drains, to hit writes that were partly done.
  for (int i = 0; i < 200 && !done; ++i) {
    interrupt();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  flusher.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // The ignoring handler stays: a signal sent last may still be pending on a thread that a busy
  // machine has not run yet, and under the default action it would end the test process.
  EXPECT_EQ(got.size(), line.size());
  EXPECT_TRUE(got == line) << "the written bytes differ from the line";
}

TEST(FdSinkTest, ClosedDescriptorDropsTheLineWithoutFailing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  FdSink sink(fds[1]);
  sink.WriteLine("lost\n");  // EBADF: nothing to retry, nowhere to report
  // Written before the number is reused by the next pipe.
  sink.Flush();
  int again[2];
  ASSERT_EQ(pipe(again), 0);
  sink.SetFd(again[1]);
  sink.WriteLine("kept\n");
  sink.Flush();
  close(again[1]);
  EXPECT_EQ(ReadAll(again[0]), "kept\n");
  close(again[0]);
}

}  // namespace
}  // namespace sdk::log
