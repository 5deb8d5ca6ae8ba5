#include "base/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string_view>
#include <vector>

namespace base::metrics {
namespace {

// The whole of a small /proc file.
Result<std::string> ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf(Code::kUnavailable, "read {}: cannot open", path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Result<double> ParseNumber(std::string_view token, const char* what) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || ptr != token.data() + token.size()) {
    return Errorf(Code::kInternal, "parse {}: unexpected text \"{}\"", what, token);
  }
  return v;
}

struct ProcStat {
  double cpu_seconds = 0;
  double virtual_bytes = 0;
  double resident_bytes = 0;
  double start_ticks = 0;  // clock ticks after boot
};

// /proc/self/stat: the fields after the command name (which may hold spaces and parentheses,
// so the scan starts after its last ')').
Result<ProcStat> ReadProcStat() {
  ASSIGN_OR_RETURN(std::string text, ReadProcFile("/proc/self/stat"));
  size_t close = text.rfind(')');
  if (close == std::string::npos) {
    return Error::New(Code::kInternal, "parse /proc/self/stat: no command name");
  }
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end);
  }
  // utime 14, stime 15, starttime 22, vsize 23, rss 24 (1-based field numbers).
  if (fields.size() < 22) {
    return Error::New(Code::kInternal, "parse /proc/self/stat: too few fields");
  }
  ASSIGN_OR_RETURN(double utime, ParseNumber(fields[11], "utime"));
  ASSIGN_OR_RETURN(double stime, ParseNumber(fields[12], "stime"));
  ASSIGN_OR_RETURN(double start, ParseNumber(fields[19], "starttime"));
  ASSIGN_OR_RETURN(double vsize, ParseNumber(fields[20], "vsize"));
  ASSIGN_OR_RETURN(double rss, ParseNumber(fields[21], "rss"));
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  ProcStat out;
  out.cpu_seconds = (utime + stime) / ticks;
  out.virtual_bytes = vsize;
  out.resident_bytes = rss * page;
  out.start_ticks = start;
  return out;
}

// The boot time in seconds since the epoch ("btime" of /proc/stat); it cannot change while
// the process runs, so it is read once.
Result<double> BootTime() {
  static const Result<double> boot = []() -> Result<double> {
    ASSIGN_OR_RETURN(std::string text, ReadProcFile("/proc/stat"));
    size_t at = text.find("\nbtime ");
    if (at == std::string::npos) return Error::New(Code::kInternal, "parse /proc/stat: no btime");
    std::string_view rest = std::string_view(text).substr(at + 7);
    return ParseNumber(rest.substr(0, rest.find('\n')), "btime");
  }();
  return boot;
}

Result<double> OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Error::New(Code::kUnavailable, "read /proc/self/fd: cannot open");
  double n = 0;
  while (const dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  closedir(dir);
  return n;
}

double MaxFds() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    return static_cast<double>(std::numeric_limits<uint64_t>::max());
  }
  return static_cast<double>(lim.rlim_cur);
}

prometheus::MetricFamily Single(std::string name, std::string help, prometheus::MetricType type,
                                double value) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  prometheus::ClientMetric m;
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(std::move(m));
  return f;
}

// The standard process metrics, read now.
Result<std::vector<prometheus::MetricFamily>> ProcessFamilies() {
  using prometheus::MetricType;
  ASSIGN_OR_RETURN(ProcStat stat, ReadProcStat());
  ASSIGN_OR_RETURN(double boot, BootTime());
  ASSIGN_OR_RETURN(double open_fds, OpenFds());
  static const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::vector<prometheus::MetricFamily> out;
  out.reserve(6);
  out.push_back(Single("process_cpu_seconds_total",
                       "Total user and system CPU time spent in seconds.", MetricType::Counter,
                       stat.cpu_seconds));
  out.push_back(Single("process_max_fds", "Maximum number of open file descriptors.",
                       MetricType::Gauge, MaxFds()));
  out.push_back(
      Single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, open_fds));
  out.push_back(Single("process_resident_memory_bytes", "Resident memory size in bytes.",
                       MetricType::Gauge, stat.resident_bytes));
  out.push_back(Single("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                       boot + stat.start_ticks / ticks));
  out.push_back(Single("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType::Gauge, stat.virtual_bytes));
  return out;
}

// The text serializer writes help texts as they are; the format wants backslashes and line
// breaks escaped, or a help text with a line break would end its comment line early.
void EscapeHelp(std::string& help) {
  if (help.find_first_of("\\\n") == std::string::npos) return;
  std::string out;
  out.reserve(help.size() + 8);
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  help = std::move(out);
}

}  // namespace

prometheus::Registry& Registry() {
  // Never destroyed: metrics may be touched by background tasks while the process exits.
  static auto* registry = new prometheus::Registry();
  return *registry;
}

Result<std::string> Gather() {
  std::vector<prometheus::MetricFamily> families = Registry().Collect();
  // A family without series (a labelled metric before its first sample) is left out.
  families.erase(std::remove_if(families.begin(), families.end(),
                                [](const prometheus::MetricFamily& f) { return f.metric.empty(); }),
                 families.end());
  ASSIGN_OR_RETURN(std::vector<prometheus::MetricFamily> process, ProcessFamilies());
  for (prometheus::MetricFamily& f : process) families.push_back(std::move(f));
  for (prometheus::MetricFamily& f : families) EscapeHelp(f.help);
  std::stable_sort(families.begin(), families.end(),
                   [](const prometheus::MetricFamily& a, const prometheus::MetricFamily& b) {
                     return a.name < b.name;
                   });
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace base::metrics
