#include "sdk/internal/standalone/standalone.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "base/notification.h"
#include "base/posix.h"
#include "base/strings.h"
#include "sdk/backend/grpcplugin/services.h"
#include "sdk/backend/grpcplugin/signals.h"
#include "sdk/backend/log/log.h"
#include "sdk/internal/standalone/command.h"
#include "sdk/internal/standalone/timestamped_line.h"

namespace sdk::standalone {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxPluginJsonBytes = 1 << 20;

// The whole file, bounded; nullopt when it does not exist.
base::Result<std::optional<std::string>> ReadSmallFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file is a normal answer here, not an error; each caller decides what it means.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::ErrnoError(fmt::format("open {}", path), base::Code::kUnavailable);
  }
  std::string text;
  char buf[4096];
  while (true) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = base::ErrnoError(fmt::format("read {}", path), base::Code::kUnavailable);
      close(fd);
      return err;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so the text grows at most 4096 bytes past the limit; exactly
    // 1048576 bytes still pass.
    if (text.size() > kMaxPluginJsonBytes) {
      close(fd);
      return base::Error::New(base::Code::kInvalidArgument, fmt::format("{} is too large", path));
    }
  }
  close(fd);
  return std::optional<std::string>(std::move(text));
}

// A top-level string member of a JSON object text; nullopt when absent, not a string, or the
// text is not a JSON object.
std::optional<std::string> TopLevelString(const std::string& json, std::string_view key) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(json).get(root)) return std::nullopt;
  simdjson::dom::object obj;
  if (root.get_object().get(obj)) return std::nullopt;
  std::string_view value;
  // A missing key and a value of another type both surface as an error here, because the lookup's
  // error passes through get_string.
  if (obj[key].get_string().get(value)) return std::nullopt;
  // Copied, because value points into memory owned by parser.
  return std::string(value);
}

base::Error WritePrivateFile(const std::string& path, std::string_view content) {
  // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link, instead of
  // truncating the link's target.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError(fmt::format("open {}", path), base::Code::kUnavailable);
  // An older file keeps its mode on O_CREAT; make it private as well.
  if (fchmod(fd, 0600) != 0) {
    base::Error err = base::ErrnoError(fmt::format("chmod {}", path), base::Code::kUnavailable);
    close(fd);
    return err;
  }
  if (base::Error err =
          base::WriteAll(fd, content, fmt::format("write {}", path), base::Code::kUnavailable);
      !err.ok()) {
    close(fd);
    return err;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0)
    return base::ErrnoError(fmt::format("close {}", path), base::Code::kUnavailable);
  return {};
}

// Walks `dir` in lexical order, depth first, without following symbolic links.
std::optional<std::string> WalkForPluginJson(const fs::path& dir, std::string_view plugin_id) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    PrintTimestamped(fmt::format("findPluginDir error: {}: {}", dir.string(), ec.message()));
    return std::nullopt;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      PrintTimestamped(fmt::format("findPluginDir error: {}: {}", dir.string(), ec.message()));
      break;
    }
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    std::error_code sec;
    // symlink_status describes the link itself, so a link is neither a regular file nor a
    // directory here, and a cycle of links cannot cause endless recursion.
    fs::file_status st = e.symlink_status(sec);
    if (sec) continue;
    if (fs::is_regular_file(st) && e.path().filename() == "plugin.json") {
      base::Result<std::optional<std::string>> text = ReadSmallFile(e.path().string());
      // An absent id is nullopt, which equals no string, so files that are invalid or lack the
      // member are passed over.
      if (text.ok() && text->has_value() && TopLevelString(**text, "id") == plugin_id) {
        return dir.string();
      }
    } else if (fs::is_directory(st)) {
      if (std::optional<std::string> found = WalkForPluginJson(e.path(), plugin_id)) return found;
    }
  }
  return std::nullopt;
}

// TCP address for listening: a bare ":port" means this machine only.
std::string ListenAddress(const std::string& address) {
  return address.starts_with(":") ? "localhost" + address : address;
}

// Runs a callable when the scope ends, on early returns as well. Copying is deleted, since a copy
// would run it twice.
template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

void WriteStdout(std::string_view text) { (void)base::WriteAll(STDOUT_FILENO, text); }

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) { return base::LookupEnv(name); }

// Builds the variable name by uppercasing the ID and turning each "-" into "_": "my-app" gives
// QZ_PLUGIN_GRPC_ADDRESS_MY_APP. Other characters without an uppercase form, such as a dot, stay
// as they are.
std::string AddressVariable(std::string_view plugin_id) {
  std::string name = "QZ_PLUGIN_GRPC_ADDRESS_";
  for (char c : plugin_id) {
    // toupper is undefined for most negative values, which a plain char can hold, hence the cast
    // to unsigned char.
    name += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return name;
}

base::Result<std::string> ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return base::Error::New(base::Code::kUnavailable,
                            fmt::format("find the executable: {}", ec.message()));
  }
  return exe.parent_path().string();
}

// Uses the address from the environment as it stands; otherwise gets a free loopback port from the
// kernel by binding port 0 and reading the number back. Port 40123 comes back as ":40123", which
// ListenAddress completes with localhost.
base::Result<std::string> StandaloneAddress(std::string_view plugin_id, const Getenv& getenv) {
  if (std::optional<std::string> a = getenv(AddressVariable(plugin_id))) return *a;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return base::Errorf("get free port: {}", base::ErrnoError("socket", base::Code::kUnavailable));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error err = base::ErrnoError("listen on localhost:0", base::Code::kUnavailable);
    close(fd);
    return base::Errorf("get free port: {}", err);
  }
  close(fd);
  return fmt::format(":{}", ntohs(addr.sin_port));
}

// Starts at exe_dir, steps up when that is a "pkg" directory, then goes into "dist" if there is
// one: "/src/app/pkg" leads to "/src/app/dist" when it exists, else to "/src/app". The search
// covers what lies below.
base::Result<std::string> FindPluginDir(const std::string& exe_dir, std::string_view plugin_id) {
  fs::path dir(exe_dir);
  if (dir.filename() == "pkg") dir = dir.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir / "dist", ec)) dir /= "dist";
  if (std::optional<std::string> found = WalkForPluginJson(dir, plugin_id)) return *found;
  return base::Error::New(base::Code::kNotFound,
                          fmt::format("plugin directory not found for plugin ID: {}", plugin_id));
}

base::Result<ServerSettings> ServerModeSettings(std::string_view plugin_id,
                                                const std::string& exe_dir, const Getenv& getenv) {
  ServerSettings s;
  ASSIGN_OR_RETURN(s.address, StandaloneAddress(plugin_id, getenv));
  ASSIGN_OR_RETURN(s.dir, FindPluginDir(exe_dir, plugin_id));
  return s;
}

std::optional<ServerSettings> ServerModeEnabled(bool flag, std::string_view plugin_id,
                                                const std::string& exe_dir, const Getenv& getenv) {
  if (!flag) return std::nullopt;
  base::Result<ServerSettings> s = ServerModeSettings(plugin_id, exe_dir, getenv);
  if (!s.ok()) {
    PrintTimestamped(fmt::format("Error: {}", s.error().Message()));
    return std::nullopt;
  }
  return *s;
}

base::Result<std::optional<ClientSettings>> ClientModeSettings(std::string_view plugin_id,
                                                               const std::string& exe_dir,
                                                               const Getenv& getenv) {
  ClientSettings s;
  if (std::optional<std::string> a = getenv(AddressVariable(plugin_id))) {
    s.address = *a;
  } else {
    base::Result<std::optional<std::string>> text =
        ReadSmallFile((fs::path(exe_dir) / "standalone.txt").string());
    if (!text.ok()) return base::Errorf("read standalone file: {}", text.error());
    if (!text->has_value()) return std::optional<ClientSettings>();
    s.address = std::string(base::TrimSpace(**text));
  }
  if (s.address.empty()) return base::Error::New(base::Code::kInvalidArgument, "address is empty");

  base::Result<std::optional<std::string>> pid_text =
      ReadSmallFile((fs::path(exe_dir) / "pid.txt").string());
  if (!pid_text.ok()) return base::Errorf("read pid file: {}", pid_text.error());
  std::string pid(pid_text->has_value() ? base::TrimSpace(**pid_text) : "");
  if (!pid.empty()) {
    auto [end, ec] = std::from_chars(pid.data(), pid.data() + pid.size(), s.pid);
    // Refuses trailing text such as "12x", and negative numbers, which kill would not take as a
    // single process. The upper bound keeps the cast to pid_t below from changing the value.
    if (ec != std::errc() || end != pid.data() + pid.size() || s.pid < 0 ||
        s.pid > std::numeric_limits<pid_t>::max()) {
      return base::Errorf("could not parse pid: {}",
                          base::Error::New(base::Code::kInvalidArgument,
                                           fmt::format("invalid process ID {}", pid)));
    }
  }
  // A null signal only asks whether the process is there.
  if (kill(static_cast<pid_t>(s.pid), 0) != 0 && errno != EPERM) {
    // EPERM is let through above because it means the process exists but may not be signalled by
    // this user.
    return base::Error::New(base::Code::kUnavailable, "standalone server is not running");
  }
  return std::optional<ClientSettings>(std::move(s));
}

std::optional<ClientSettings> ClientModeEnabled(std::string_view plugin_id,
                                                const std::string& exe_dir, const Getenv& getenv) {
  base::Result<std::optional<ClientSettings>> s = ClientModeSettings(plugin_id, exe_dir, getenv);
  if (!s.ok()) {
    PrintTimestamped(fmt::format("Error: {}", s.error().Message()));
    return std::nullopt;
  }
  return *s;
}

// Keeps the name to a plain file name that can go to pgrep as an argument: a leading "-" would be
// read as an option, and "/" is outside the allowed set, so no path gets through.
base::Error ValidateExecutableName(std::string_view name) {
  auto bad = [&](std::string_view why) {
    return base::Error::New(base::Code::kInvalidArgument,
                            fmt::format("invalid executable name in plugin.json: {}", why));
  };
  if (name.empty()) return bad("empty");
  if (name.size() > 255) return bad("too long");
  if (name == "." || name == "..") return bad("not a file name");
  if (name.front() == '-') return bad("starts with \"-\"");
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return bad("only letters, digits, \".\", \"_\" and \"-\" are allowed");
  }
  return {};
}

// Prefers "executable" in the root plugin.json and falls back to datasource/plugin.json. A root
// file that is missing, unreadable or without the member leads to the fallback alike.
base::Result<std::string> ExecutableFromPluginJson(const std::string& dir) {
  std::optional<std::string> exe;
  base::Result<std::optional<std::string>> root =
      ReadSmallFile((fs::path(dir) / "plugin.json").string());
  if (root.ok() && root->has_value()) exe = TopLevelString(**root, "executable");
  if (!exe || exe->empty()) {
    base::Result<std::optional<std::string>> ds =
        ReadSmallFile((fs::path(dir) / "datasource" / "plugin.json").string());
    std::optional<std::string> ref;
    if (ds.ok() && ds->has_value()) ref = TopLevelString(**ds, "executable");
    if (!ref || ref->empty()) {
      return base::Error::New(base::Code::kNotFound,
                              "missing executable in plugin.json (standalone)");
    }
    // The nested file names the binary relative to its own directory, so "../gpx_app" is reduced
    // to "gpx_app". "../../gpx_app" leaves "../gpx_app", which the name check then refuses for its
    // slash.
    if (!ref->starts_with("../")) {
      return base::Error::New(base::Code::kInvalidArgument,
                              "datasource should reference executable in root folder");
    }
    exe = ref->substr(3);
  }
  RETURN_IF_ERROR(ValidateExecutableName(*exe));
  return *exe;
}

// Finds processes by the plugin's executable name and kills those it lists, except this one.
// Failures are printed and not returned, so serving and cleanup go on regardless.
void StopOtherPluginProcesses(const std::string& dir) {
  base::Result<std::string> exe = ExecutableFromPluginJson(dir);
  if (!exe.ok()) {
    PrintTimestamped(fmt::format("Error: {}", exe.error().Message()));
    return;
  }
  // -f matches the name against whole command lines, not only process names.
  base::Result<CommandResult> pgrep = RunCommand({"pgrep", "-f", *exe});
  if (!pgrep.ok()) {
    PrintTimestamped(fmt::format("error running pgrep: {} ({})", pgrep.error().Message(), *exe));
    return;
  }
  // pgrep answers 1 when nothing matches.
  if (pgrep->exit_code == 1) return;
  if (pgrep->exit_code != 0) {
    PrintTimestamped(
        fmt::format("error running pgrep: exit status {} ({})", pgrep->exit_code, *exe));
    return;
  }
  const pid_t self = getpid();
  std::istringstream lines(pgrep->output);
  for (std::string line; std::getline(lines, line);) {
    line = std::string(base::TrimSpace(line));
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), pid);
    // Takes only lines that are a positive number from end to end; 0 or less would make kill
    // address more than one process. This process may match the pattern as well and is left out
    // here.
    if (line.empty() || ec != std::errc() || end != line.data() + line.size() || pid <= 0 ||
        pid == self) {
      continue;
    }
    PrintTimestamped(fmt::format("Killing process: {}", pid));
    base::Result<CommandResult> k = RunCommand({"kill", "-9", std::to_string(pid)});
    if (!k.ok()) {
      PrintTimestamped(fmt::format("Error: {}", k.error().Message()));
    } else if (k->exit_code != 0) {
      PrintTimestamped(fmt::format("Error: kill -9 {}: exit status {}", pid, k->exit_code));
    }
  }
}

base::Error GracefulStandaloneServe(const std::string& address, const std::string& dir,
                                    const backend::ServeOpts& opts) {
  if (address.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "standalone address must be specified");
  }
  if (dir.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "directory must be specified");
  }
  const log::Logger& logger = log::DefaultLogger();
  logger.Info("Creating standalone address and pid files", "dir", dir);
  const std::string address_file = (fs::path(dir) / "standalone.txt").string();
  const std::string pid_file = (fs::path(dir) / "pid.txt").string();
  if (base::Error err = WritePrivateFile(address_file, address)) {
    return base::Errorf("create standalone address file: {}", err);
  }
  if (base::Error err = WritePrivateFile(pid_file, std::to_string(getpid()))) {
    return base::Errorf("create standalone pid file: {}", err);
  }
  ScopeExit cleanup([&] {
    logger.Info("Cleaning up standalone address and pid files");
    if (unlink(address_file.c_str()) != 0 && errno != ENOENT) {
      logger.Error(
          "Error while cleaning up standalone address file", "error",
          base::ErrnoError(fmt::format("remove {}", address_file), base::Code::kUnavailable));
    }
    if (unlink(pid_file.c_str()) != 0 && errno != ENOENT) {
      logger.Error("Error while cleaning up standalone pid file", "error",
                   base::ErrnoError(fmt::format("remove {}", pid_file), base::Code::kUnavailable));
    }
    StopOtherPluginProcesses(dir);
  });
  StopOtherPluginProcesses(dir);

  ASSIGN_OR_RETURN(std::vector<backend::NamedService> services, backend::GRPCServeOpts(opts));
  grpc::ServerBuilder builder;
  backend::ApplyDefaultServerOptions(builder, opts.grpc_settings);
  builder.AddListeningPort(ListenAddress(address), grpc::InsecureServerCredentials());
  std::vector<std::string> capabilities;
  std::vector<backend::QueuedService*> queued;
  for (std::string_view name :
       {"diagnostics", "resource", "data", "stream", "admission", "conversion"}) {
    for (const backend::NamedService& s : services) {
      if (s.name != name) continue;
      s.service->Register(builder);
      queued.push_back(s.service.get());
      capabilities.push_back(name == "resource" ? "resources" : std::string(name));
    }
  }
  logger.Debug("Standalone plugin server", "capabilities", capabilities);
  grpcplugin::UnknownCallService unknown_calls;
  unknown_calls.Register(builder);
  queued.push_back(&unknown_calls);
  ASSIGN_OR_RETURN(
      size_t call_threads,
      backend::CallThreadCount(base::LookupEnv("STRIDEWELL_CALL_THREADS"), base::UsableCpus()));
  backend::CallQueue queue(builder, {.max_threads = call_threads});

  auto stop = std::make_shared<base::Notification>();
  grpcplugin::SetStopSignalHandler([stop](int) { stop->Notify(); });
  ScopeExit signals_off([] { grpcplugin::SetStopSignalHandler({}); });

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return base::Error::New(base::Code::kUnavailable, fmt::format("listen on tcp {}", address));
  }
  queue.Start(queued);
  std::thread serving([&server] { server->Wait(); });
  stop->Wait();
  server->Shutdown(std::chrono::system_clock::now());
  serving.join();
  queue.Stop();
  logger.Debug("Plugin server exited");
  return {};
}

// For "localhost:4000" the line is "1|2|tcp|localhost:4000|grpc", ended by a newline.
std::string LocatorHandshakeLine(std::string_view address) {
  return fmt::format("1|2|tcp|{}|grpc\n", address);
}

std::string LocatorProgressLine(std::chrono::system_clock::time_point now,
                                std::string_view address) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // tm counts years from 1900 and months from 0, so March 2024 is held as 124 and 2.
  return fmt::format("[{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}] using address: {}\n",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min, local.tm_sec, address);
}

// Prints the handshake line once, then a progress line every 10 seconds, and does not return, so
// the calling thread stays here.
void RunDummyPluginLocator(const std::string& address) {
  WriteStdout(LocatorHandshakeLine(address));
  while (true) {
    std::this_thread::sleep_for(std::chrono::seconds(10));
    WriteStdout(LocatorProgressLine(std::chrono::system_clock::now(), address));
  }
}

}  // namespace sdk::standalone
