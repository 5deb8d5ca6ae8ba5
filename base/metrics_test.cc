// Runs under ThreadSanitizer.
#include "base/metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <thread>

namespace base::metrics {
namespace {

// One sample line as read. The name keeps a suffix such as "_bucket", so it can differ from the
// key of the family that holds it; label values are stored with their escapes undone.
struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

// What the reader has gathered under one family name. The help stays in the escaped form it has in
// the text, and an empty type means that no TYPE line has been read yet.
struct Family {
  std::string help;
  std::string type;
  std::vector<Sample> samples;
};

// A strict reader of the Prometheus text format: fails on anything a standard parser would
// reject (and on a few things it tolerates but that we never write, such as blank lines).
class ExpositionReader {
 public:
  // The families by name, or an error naming the first bad line.
  static Result<std::map<std::string, Family>> Read(std::string_view text) {
    ExpositionReader r;
    if (!text.empty() && text.back() != '\n') return Error::New("text does not end with a newline");
    size_t line_no = 0;
    while (!text.empty()) {
      // The check above guarantees a newline at the end of what is left, so the search succeeds on
      // each pass. Without it, npos + 1 would wrap to 0, nothing would be removed and the loop
      // could spin on the same line.
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      ++line_no;
      if (std::string err = r.Line(line); !err.empty()) {
        return Errorf("line {} \"{}\": {}", line_no, line, err);
      }
    }
    return r.families_;
  }

 private:
  static bool IsNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':';
  }
  static bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

  // Cuts the longest valid name off the front of `s` and returns it. When the first character
  // cannot start a name, as in "1x", it returns an empty view and leaves `s` alone, which callers
  // take as the error.
  static std::string_view TakeName(std::string_view& s) {
    size_t n = 0;
    if (!s.empty() && IsNameStart(s[0])) {
      while (n < s.size() && IsNameChar(s[n])) ++n;
    }
    std::string_view name = s.substr(0, n);
    s.remove_prefix(n);
    return name;
  }

  // The family a sample name belongs to under the current TYPE.
  std::string FamilyOf(std::string_view sample) const {
    // A lookup that adds nothing: before the first line `current_` is empty and no family matches,
    // so the type is empty and the sample name is returned as it is.
    auto it = families_.find(current_);
    std::string type = it == families_.end() ? "" : it->second.type;
    std::string_view base = current_;
    auto is = [&](std::string_view suffix) {
      return sample == std::string(base) + std::string(suffix);
    };
    // Under a histogram "x", the sample "x_bucket" counts towards "x". A name with a suffix
    // outside the list, say "x_max", stands for itself and is then rejected by Line unless it has
    // its own TYPE line.
    if (type == "histogram" && (is("_bucket") || is("_sum") || is("_count"))) return current_;
    if (type == "summary" && (is("") || is("_sum") || is("_count"))) return current_;
    return std::string(sample);
  }

  // Starts (or continues) the family `name`; a family may not come back after another one.
  std::string Enter(const std::string& name) {
    // HELP, TYPE and the samples of one family all pass through here with the same name, so
    // staying in the current family is the normal case.
    if (name == current_) return "";
    if (finished_.count(name) > 0) return "family " + name + " appears twice";
    // A name is finished only once another one takes over. With x, then y, then x again, the move
    // to y puts x in the set and the return to x fails.
    if (!current_.empty()) finished_.insert(current_);
    current_ = name;
    return "";
  }

  // Checks one line without its newline and stores what it says. Returns an empty string when the
  // line is accepted, otherwise the reason, to which Read adds the line number.
  std::string Line(std::string_view line) {
    if (line.empty()) return "blank line";
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      // Both prefixes are seven characters long and differ at index 2, 'H' against 'T', so one
      // test tells them apart and substr(7) leaves the metric name in front for either.
      bool help = line[2] == 'H';
      std::string_view rest = line.substr(7);
      std::string name(TakeName(rest));
      if (name.empty() || (!rest.empty() && rest[0] != ' ')) return "bad metric name";
      if (std::string err = Enter(name); !err.empty()) return err;
      Family& f = families_[name];
      // Enter lets a comment through when its family is still the current one, so a TYPE line
      // after that family's own samples has to be caught here.
      if (!f.samples.empty()) return "comment after the family's samples";
      if (help) {
        if (!f.help.empty() || !f.type.empty()) return "HELP repeated or after TYPE";
        std::string_view text = rest.empty() ? rest : rest.substr(1);
        for (size_t i = 0; i < text.size(); ++i) {
          if (text[i] == '\\') {
            // A backslash must be followed by another backslash or an 'n'. The index then skips
            // that second character, so that in a doubled backslash it isn't taken for the start
            // of a new escape.
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != 'n')) {
              return "bad escape in HELP";
            }
            ++i;
          }
        }
        // An empty help is stored as one space, because the test for a repeated HELP line relies
        // on a non-empty text to know that one was seen.
        f.help = text.empty() ? " " : std::string(text);
        return "";
      }
      if (!f.type.empty()) return "TYPE repeated";
      static const std::set<std::string_view> kTypes = {"counter", "gauge", "histogram", "summary",
                                                        "untyped"};
      // The name check above made sure that anything left starts with a space, so dropping one
      // character leaves just the type.
      std::string_view type = rest.empty() ? rest : rest.substr(1);
      if (kTypes.count(type) == 0) return "unknown type";
      f.type = type;
      return "";
    }
    if (line[0] == '#') return "";  // other comments are allowed
    std::string_view rest = line;
    Sample s;
    s.name = TakeName(rest);
    if (s.name.empty()) return "bad sample name";
    if (!rest.empty() && rest[0] == '{') {
      rest.remove_prefix(1);
      // Each pass reads one name="value" pair and the comma after it, if there is one; a comma
      // right before the closing brace is accepted.
      while (!rest.empty() && rest[0] != '}') {
        std::string label(TakeName(rest));
        if (label.empty() || rest.size() < 2 || rest[0] != '=' || rest[1] != '"') {
          return "bad label";
        }
        rest.remove_prefix(2);
        std::string value;
        while (!rest.empty() && rest[0] != '"') {
          // Escapes are handled before the loop looks at the next character, so an escaped quote
          // joins the value instead of ending it.
          if (rest[0] == '\\') {
            if (rest.size() < 2) return "bad label escape";
            if (rest[1] == 'n') {
              value += '\n';
            } else if (rest[1] == '\\' || rest[1] == '"') {
              value += rest[1];
            } else {
              return "bad label escape";
            }
            rest.remove_prefix(2);
            continue;
          }
          if (rest[0] == '\n') return "raw line break in label";
          value += rest[0];
          rest.remove_prefix(1);
        }
        if (rest.empty()) return "unterminated label value";
        rest.remove_prefix(1);
        // emplace leaves an existing entry alone and reports false, which is how a label given
        // twice on one sample shows up.
        if (!s.labels.emplace(label, value).second) return "label repeated";
        if (!rest.empty() && rest[0] == ',') rest.remove_prefix(1);
      }
      if (rest.empty()) return "unterminated labels";
      rest.remove_prefix(1);
    }
    if (rest.empty() || rest[0] != ' ') return "no value";
    rest.remove_prefix(1);
    // The value runs to the next space or, when find returns npos, to the end of the line. Text
    // after that space is not examined.
    std::string_view value = rest.substr(0, rest.find(' '));
    if (value == "+Inf") {
      s.value = INFINITY;
    } else if (value == "-Inf") {
      s.value = -INFINITY;
    } else if (value == "NaN") {
      s.value = NAN;
    } else {
      // strtod needs a terminated string, which a view into the text is not. The whole token must
      // be consumed: for "1x" the end pointer stops at 'x' and the value is refused. The empty
      // case needs its own test, as there the end pointer already stands at the terminator.
      std::string v(value);
      char* end = nullptr;
      s.value = std::strtod(v.c_str(), &end);
      if (v.empty() || *end != '\0') return "bad value";
    }
    std::string family = FamilyOf(s.name);
    if (std::string err = Enter(family); !err.empty()) return err;
    // The subscript creates an entry when the sample belongs to no declared family. Its type is
    // then empty, so the next check turns it into an error.
    Family& f = families_[family];
    if (f.type.empty()) return "sample without a TYPE line";
    if (f.type == "histogram" && s.name.ends_with("_bucket") && s.labels.count("le") == 0) {
      return "bucket without le";
    }
    f.samples.push_back(std::move(s));
    return "";
  }

  // Results by family name, filled by comment lines and samples alike.
  std::map<std::string, Family> families_;
  // Names that have been left for another family and may not return.
  std::set<std::string> finished_;
  // The family that the latest comment or sample belonged to; empty before the first one.
  std::string current_;
};

// Gives an error both when gathering fails and when the text is malformed, so one ok() check in a
// test covers both.
Result<std::map<std::string, Family>> GatherAndRead() {
  ASSIGN_OR_RETURN(std::string text, Gather());
  return ExpositionReader::Read(text);
}

// Each case breaks one rule. In the help case, the real line break leaves "b" on a line of its
// own, which is read as a sample and fails for want of a value.
TEST(ExpositionReaderTest, RejectsMalformedText) {
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"sample before TYPE", "x 1\n"},
      {"TYPE after sample", "# TYPE x counter\nx 1\n# TYPE x counter\n"},
      {"family split in two", "# TYPE x gauge\nx 1\n# TYPE y gauge\ny 1\nx{a=\"b\"} 2\n"},
      {"raw line break in help", "# HELP x a\nb\n# TYPE x gauge\nx 1\n"},
      {"bad label escape", "# TYPE x gauge\nx{a=\"\\t\"} 1\n"},
      {"bad value", "# TYPE x gauge\nx one\n"},
      {"missing newline", "# TYPE x gauge\nx 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ExpositionReader::Read(c.text).ok());
  }
  // The counterpart with legal escapes: after C++ unescaping, the help holds a doubled backslash
  // and a backslash with 'n', and the label value is an escaped quote. It shows that the reader
  // doesn't simply refuse all escapes.
  EXPECT_TRUE(
      ExpositionReader::Read("# HELP x h \\\\ \\n\n# TYPE x counter\nx{a=\"\\\"\"} 1\n").ok());
}

// The registry is shared by the whole process, so each test registers metric names of its own.
TEST(GatherTest, LabelledSeriesAppearsOnlyAfterItsFirstAdd) {
  auto& calls = prometheus::BuildCounter()
                    .Name("stridewell_test_calls_total")
                    .Help("Calls seen by the test.")
                    .Register(Registry());
  Result<std::map<std::string, Family>> before = GatherAndRead();
  ASSERT_TRUE(before.ok()) << before.error().Message();
  EXPECT_EQ(before->count("stridewell_test_calls_total"), 0u);
  ASSERT_TRUE(Gather().ok());
  // Looks at the raw text as well, so that not even a HELP or TYPE line for the empty family can
  // slip through.
  EXPECT_EQ(Gather()->find("stridewell_test_calls_total"), std::string::npos);

  calls.Add({{"status", "ok"}}).Increment(2);
  Result<std::string> text = Gather();
  ASSERT_TRUE(text.ok());
  // One contiguous string pins the order of the three lines and that nothing stands between them.
  EXPECT_NE(text->find("# HELP stridewell_test_calls_total Calls seen by the test.\n"
                       "# TYPE stridewell_test_calls_total counter\n"
                       "stridewell_test_calls_total{status=\"ok\"} 2\n"),
            std::string::npos)
      << *text;
  Result<std::map<std::string, Family>> after = ExpositionReader::Read(*text);
  ASSERT_TRUE(after.ok()) << after.error().Message();
  ASSERT_EQ(after->at("stridewell_test_calls_total").samples.size(), 1u);
}

TEST(GatherTest, OddHelpTextsLabelValuesAndHistogramsStayParseable) {
  prometheus::BuildGauge()
      .Name("stridewell_test_odd")
      .Help("A help text with a \\ backslash\nand a second line.")
      .Register(Registry())
      .Add({{"path", "C:\\dir \"quoted\"\nnext"}})
      .Set(-1.5);
  prometheus::BuildHistogram()
      .Name("stridewell_test_latency_seconds")
      .Help("Latency.")
      .Register(Registry())
      .Add({{"endpoint", "callResource"}}, prometheus::Histogram::BucketBoundaries{0.01, 0.1, 1})
      .Observe(0.05);
  Result<std::map<std::string, Family>> got = GatherAndRead();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  const Family& odd = got->at("stridewell_test_odd");
  // The reader keeps help texts escaped but unescapes label values, so the expected help has
  // doubled backslashes while the label below equals the original string.
  EXPECT_EQ(odd.help, "A help text with a \\\\ backslash\\nand a second line.");
  ASSERT_EQ(odd.samples.size(), 1u);
  EXPECT_EQ(odd.samples[0].labels.at("path"), "C:\\dir \"quoted\"\nnext");
  EXPECT_EQ(odd.samples[0].value, -1.5);
  const Family& latency = got->at("stridewell_test_latency_seconds");
  EXPECT_EQ(latency.type, "histogram");
  // Three boundaries give three buckets, and the implicit +Inf bucket is the fourth.
  EXPECT_EQ(latency.samples.size(), 6u);  // four buckets, sum, count
}

TEST(GatherTest, ProcessMetricsAreReadAtGatheringTime) {
  Result<std::map<std::string, Family>> first = GatherAndRead();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  struct Case {
    const char* name;
    const char* type;
    const char* help;
  };
  const Case cases[] = {
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds."},
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes."},
      {"process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes."},
      {"process_open_fds", "gauge", "Number of open file descriptors."},
      {"process_max_fds", "gauge", "Maximum number of open file descriptors."},
      {"process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds."},
  };
  std::map<std::string, double> v;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = first->find(c.name);
    ASSERT_NE(it, first->end());
    EXPECT_EQ(it->second.type, c.type);
    EXPECT_EQ(it->second.help, c.help);
    ASSERT_EQ(it->second.samples.size(), 1u);
    EXPECT_TRUE(it->second.samples[0].labels.empty());
    v[c.name] = it->second.samples[0].value;
  }
  EXPECT_GE(v["process_cpu_seconds_total"], 0);
  EXPECT_GT(v["process_resident_memory_bytes"], 0);
  // Resident pages are part of the mapped address space, so they can't exceed it.
  EXPECT_GE(v["process_virtual_memory_bytes"], v["process_resident_memory_bytes"]);
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(v["process_max_fds"], static_cast<double>(lim.rlim_cur));
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Boot time is in whole seconds, so the computed start may be slightly off; one second of slack
  // covers that. The lower bound assumes only that the test process started within the last day.
  EXPECT_LE(v["process_start_time_seconds"], now + 1);
  EXPECT_GT(v["process_start_time_seconds"], now - 24 * 3600);

  // Opening descriptors shows in the next gathering.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  Result<std::map<std::string, Family>> second = GatherAndRead();
  // The pipe must stay open until the second gathering is done. It is closed before the assertion,
  // which could otherwise return early and leak both descriptors.
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(second.ok());
  // The descriptor that lists /proc/self/fd is counted in both gatherings, so it cancels out: a
  // first count of 10 becomes 12.
  EXPECT_EQ(second->at("process_open_fds").samples[0].value, v["process_open_fds"] + 2);
}

TEST(GatherTest, ConcurrentGatheringWhileSeriesAreAdded) {
  auto& family = prometheus::BuildCounter()
                     .Name("stridewell_test_concurrent_total")
                     .Help("Concurrent additions.")
                     .Register(Registry());
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.reserve(2);
  for (int t = 0; t < 2; ++t) {
    writers.emplace_back([&, t] {
      // At least 50 rounds per writer, even if the readers finish early, so that every value of
      // "n" gets its series; after that the writers go on until told to stop.
      for (int i = 0; i < 50 || !stop; ++i) {
        // From round 50 on the labels repeat and Add returns the existing series, so the family
        // stops growing while its lock stays busy.
        family.Add({{"writer", std::to_string(t)}, {"n", std::to_string(i % 50)}}).Increment();
      }
    });
  }
  std::vector<std::thread> readers;
  readers.reserve(3);
  std::atomic<int> failures{0};
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!GatherAndRead().ok()) ++failures;
      }
    });
  }
  // Readers are joined before `stop` is set, so writers are active during all gatherings. In the
  // other order the writers would wait for a flag that is never set.
  for (std::thread& r : readers) r.join();
  stop = true;
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  Result<std::map<std::string, Family>> last = GatherAndRead();
  ASSERT_TRUE(last.ok());
  // Two writers times 50 values of "n".
  EXPECT_EQ(last->at("stridewell_test_concurrent_total").samples.size(), 100u);
}

}  // namespace
}  // namespace base::metrics
