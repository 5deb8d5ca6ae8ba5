/*
 * Serves CPU, heap and thread profiles of the running process over HTTP on the loopback address.
 * ProfilingConfigFromEnv turns environment variables into a config; Start registers the routes,
 * binds the port and hands the accept loop to a background thread, which the destructor stops and
 * joins. The CPU and heap handlers check their query, claim a shared busy flag, sleep for the
 * requested time while handling the request and then send the result. The thread list and the
 * index need no flag.
 */
#include "sdk/internal/profiling/profiling.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace sdk::profiling {

namespace {

namespace fs = std::filesystem;

constexpr int kMaxSeconds = 300;

// Accepts only a string that is a decimal integer from end to end: from_chars takes no leading
// space or plus sign, and the pointer check refuses leftovers, so "1.5" stops at the dot and
// fails. Overflow fails through ec. A minus sign passes, so "-1" gives -1 and callers check the
// range themselves.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads to the end of the stream rather than by file size, which /proc reports as 0. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A private directory for the profiler's files, removed with everything in it.
struct TempDir {
  // Empty when the directory could not be created; the handlers check this before they start a
  // profiler.
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "stridewell-profile-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable buffer.
    if (mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

// The heap profiler of tcmalloc, when tcmalloc is the allocator of this process.
struct HeapProfilerApi {
  void (*start)(const char*) = nullptr;
  void (*stop)() = nullptr;
  char* (*get)() = nullptr;
  int (*running)() = nullptr;
  bool ok() const { return start && stop && get && running; }
};

// Looks the functions up by name at run time, so the program links and starts without tcmalloc and
// still finds a preloaded copy. A name that is not found leaves its pointer null, which ok()
// reports.
HeapProfilerApi FindHeapProfiler() {
  HeapProfilerApi api;
  api.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
  api.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
  api.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
  api.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  return api;
}

// Reads "seconds" from the query: `fallback` when absent, nullopt when not 1 to 300.
std::optional<int> Seconds(const httplib::Request& req, int fallback) {
  if (!req.has_param("seconds")) return fallback;
  std::optional<int> s = ParseInt(req.get_param_value("seconds"));
  if (!s || *s < 1 || *s > kMaxSeconds) return std::nullopt;
  return s;
}

void PlainText(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

constexpr char kIndex[] =
    "/debug/pprof/profile?seconds=N  CPU profile of the next N seconds (default 30, at most 300)\n"
    "/debug/pprof/heap?seconds=N     allocations of the next N seconds still in use (default 10)\n"
    "/debug/pprof/threads            threads with their names and CPU times\n";

}  // namespace

std::string ThreadList() {
  // The kernel counts CPU time in clock ticks: at 100 ticks per second, a utime of 250 is printed
  // as 2.50s.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  std::string out;
  std::error_code ec;
  std::vector<int> tids;
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec)) {
    if (auto tid = ParseInt(entry.path().filename().string())) tids.push_back(*tid);
  }
  std::sort(tids.begin(), tids.end());
  for (int tid : tids) {
    const fs::path dir = fs::path("/proc/self/task") / std::to_string(tid);
    std::string name = ReadFile(dir / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // Fields after the name, which is in parentheses and may hold spaces: state is field 3,
    // utime 14 and stime 15.
    const std::string stat = ReadFile(dir / "stat");
    // The last parenthesis, because the name itself may contain one: in "42 (a) b) S 1" it is the
    // one before S. Adding 2 skips it and the space, so the first word read is field 3.
    const size_t close = stat.rfind(')');
    double user = 0, system = 0;
    if (close != std::string::npos) {
      std::istringstream rest(stat.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) user = std::strtod(field.c_str(), nullptr) / tick;
        if (i == 15) system = std::strtod(field.c_str(), nullptr) / tick;
      }
    }
    // A thread that ended after the listing leaves both files unreadable, and its line then has an
    // empty name and zero times.
    out += fmt::format("{} {} user={:.2f}s system={:.2f}s\n", tid, name, user, system);
  }
  return out;
}

ProfilingConfig ProfilingConfigFromEnv(const std::string& plugin_id, const Getenv& getenv,
                                       const log::Logger& logger) {
  auto get = [&](const char* name) { return getenv(name).value_or(""); };
  ProfilingConfig cfg;
  cfg.enabled = get("QZ_PLUGIN_PROFILING_ENABLED") == "true" ||
                (!plugin_id.empty() && get("QZ_PLUGINS_PROFILER") == plugin_id);
  if (!cfg.enabled) return cfg;
  std::string port = get("QZ_PLUGIN_PROFILING_PORT");
  if (port.empty()) port = get("QZ_PLUGINS_PROFILER_PORT");
  if (!port.empty()) {
    std::optional<int> p = ParseInt(port);
    // Port 0 is refused here although Start accepts it to pick a free port, so only code that
    // fills in the config itself can ask for that. A refused port leaves cfg.port at its default.
    if (!p || *p < 1 || *p > 65535) {
      logger.Warn("Invalid profiling port, profiling endpoint not started", "port", port);
      cfg.enabled = false;
      return cfg;
    }
    cfg.port = *p;
  }
  for (const char* rate : {"QZ_PLUGIN_PROFILING_BLOCK_RATE", "QZ_PLUGIN_PROFILING_MUTEX_RATE"}) {
    if (!get(rate).empty()) {
      logger.Debug("Profiling rate has no effect in this process", "variable", rate);
    }
  }
  return cfg;
}

// The state the request handlers share. They hold a plain reference to it, so it has to outlive
// the listening thread.
struct ProfilingServer::Impl {
  httplib::Server server;
  std::thread thread;
  std::atomic<bool> busy{false};
  HeapProfilerApi heap = FindHeapProfiler();

  // Runs `fn` as the one profile of the moment; answers 409 while another runs.
  template <class Fn>
  void Exclusive(httplib::Response& res, Fn fn) {
    // exchange tests and claims the flag in one step, so two requests arriving together cannot
    // both see it clear.
    if (busy.exchange(true)) {
      PlainText(res, 409, "another profile is running; try again when it is done\n");
      return;
    }
    fn();
    busy.store(false);
  }

  void Cpu(const httplib::Request& req, httplib::Response& res) {
    std::optional<int> seconds = Seconds(req, 30);
    if (!seconds) return PlainText(res, 400, "seconds must be a whole number from 1 to 300\n");
    Exclusive(res, [&] {
      TempDir dir;
      const fs::path file = dir.path / "cpu.prof";
      if (dir.path.empty() || !ProfilerStart(file.c_str())) {
        return PlainText(res, 500, "the CPU profiler could not start\n");
      }
      std::this_thread::sleep_for(std::chrono::seconds(*seconds));
      // Stopping flushes the profile to the file, so it comes before ReadFile.
      ProfilerStop();
      res.status = 200;
      res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
      res.set_content(ReadFile(file), "application/octet-stream");
    });
  }

  void Heap(const httplib::Request& req, httplib::Response& res) {
    // Checked before the query, so without tcmalloc even a bad seconds value is answered 501.
    if (!heap.ok()) {
      return PlainText(res, 501,
                       "heap profiles need tcmalloc as the allocator: start the plugin with "
                       "LD_PRELOAD=libtcmalloc.so.4, or build it with -DSTRIDEWELL_TCMALLOC=ON\n");
    }
    std::optional<int> seconds = Seconds(req, 10);
    if (!seconds) return PlainText(res, 400, "seconds must be a whole number from 1 to 300\n");
    Exclusive(res, [&] {
      // The busy flag covers only requests to this server; the heap profiler may have been started
      // elsewhere in the process, and stopping it here would end that run.
      if (heap.running()) return PlainText(res, 409, "the heap profiler is already running\n");
      TempDir dir;  // tcmalloc may write interim dumps under the prefix
      if (dir.path.empty()) return PlainText(res, 500, "no directory for the heap profiler\n");
      heap.start((dir.path / "heap").c_str());
      std::this_thread::sleep_for(std::chrono::seconds(*seconds));
      // Taken before stop, while the profiler still has its data. The text is allocated with
      // malloc and belongs to the caller, hence the free below; a null result is sent as an empty
      // body.
      char* text = heap.get();
      heap.stop();
      res.status = 200;
      res.set_header("Content-Disposition", "attachment; filename=\"heap\"");
      res.set_content(text ? std::string(text) : std::string(), "application/octet-stream");
      std::free(text);
    });
  }
};

std::unique_ptr<ProfilingServer> ProfilingServer::Start(const ProfilingConfig& config,
                                                        const log::Logger& logger) {
  if (!config.enabled) return nullptr;
  std::unique_ptr<ProfilingServer> s(new ProfilingServer());
  s->impl_ = std::make_unique<Impl>();
  Impl& impl = *s->impl_;
  impl.server.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second process share a busy
  // port; a busy port must be refused instead.
  impl.server.set_socket_options([](socket_t sock) {
    // Lets a restart bind the port while old connections are still in TIME_WAIT.
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // A CPU profile answers after up to 300 seconds: the write side must wait for it.
  impl.server.set_write_timeout(std::chrono::seconds(kMaxSeconds + 30));
  impl.server.Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    PlainText(res, 200, kIndex);
  });
  impl.server.Get("/debug/pprof/profile", [&impl](const httplib::Request& req,
                                                  httplib::Response& res) { impl.Cpu(req, res); });
  impl.server.Get("/debug/pprof/heap", [&impl](const httplib::Request& req,
                                               httplib::Response& res) { impl.Heap(req, res); });
  impl.server.Get("/debug/pprof/threads", [](const httplib::Request&, httplib::Response& res) {
    PlainText(res, 200, ThreadList());
  });
  // Loopback only, whatever the environment says: profiles show the program's insides.
  if (config.port == 0) {
    s->port_ = impl.server.bind_to_any_port("127.0.0.1");
  } else if (impl.server.bind_to_port("127.0.0.1", config.port)) {
    s->port_ = config.port;
  }
  // Covers both failures: bind_to_any_port returns -1, and a failed bind_to_port leaves port_ at
  // 0.
  if (s->port_ <= 0) {
    logger.Warn("Profiling endpoint not started: cannot listen", "address",
                fmt::format("127.0.0.1:{}", config.port), "error", std::string(strerror(errno)));
    return nullptr;
  }
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() ends only a server that is already accepting: wait until it is.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  logger.Info("Profiling endpoint started", "address", fmt::format("127.0.0.1:{}", s->port_));
  return s;
}

ProfilingServer::~ProfilingServer() {
  if (!impl_) return;
  impl_->server.stop();
  // Not joinable when Start gave up on the port before launching the thread.
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace sdk::profiling
