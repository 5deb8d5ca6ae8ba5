// The devhost command: plays the host for the plugin executable on this machine.
//   devhost tour   walks through the plugin's routes and exits 0 when every step passed
//   devhost serve  runs an HTTP gateway on 127.0.0.1 for curl or a browser
#include <signal.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/devhost/custom_guides_seed.h"
#include "tools/devhost/gateway.h"
#include "tools/devhost/host_client.h"
#include "tools/devhost/otlp_receiver.h"
#include "tools/devhost/store_file.h"
#include "tools/devhost/tour.h"
#include "tools/devhost/upstreams.h"

namespace {

namespace fs = std::filesystem;
using devhost::Upstreams;

// Printed to standard output for a help request and to standard error after a usage error. Parse
// does not read this text, so a flag or default changed there has to be changed here by hand.
constexpr char kUsage[] = R"(usage:
  devhost tour  [--plugin PATH] [--content DIR] [--no-tls]
  devhost serve [--plugin PATH] [--content DIR] [--no-tls] [--port N] [--data FILE]
                [--user NAME] [--role Admin|Editor|Viewer] [--trace]

devhost plays the host for the plugin executable: it starts fake upstreams on 127.0.0.1 (the
resource API with its signing keys, the auth service, an HTTPS content server with a CA made
at start), starts the plugin as a child process and talks gRPC to it.

  tour    calls every route implemented so far, prints one line per step and a summary, and
          exits 0 only when every step got the expected answer.
  serve   runs an HTTP gateway on 127.0.0.1 (port 8080 unless --port; 0 picks a free one):
            /api/plugins/norvale-stridewell-app/resources/<route>  a resource call
            /health                                                CheckHealth
            /metrics                                               CollectMetrics
          Calls run as the dev user of --user (admin, editor or viewer; default admin, whose
          role --role may change). Per request, the header "X-Devhost-User: <name>" picks
          another user and "X-Devhost-Role: <role>" changes the role. Stop with Ctrl-C.

  --plugin PATH   the plugin executable (default: dist/stridewell-backend of the repository
                  root above the current directory, or of the current directory)
  --content DIR   the sample content (default: tools/devhost/content of the repository)
  --data FILE     keep the fake store in FILE across runs (loaded at start, written after
                  every change)
  --no-tls        talk to the plugin without mutual TLS
  --trace         (serve) run an OTLP trace receiver on 127.0.0.1, point the plugin's
                  QZ_INSTANCE_OTLP_ADDRESS at it, and print each span it sends: name,
                  duration, parent span ("none" for a root) and trace ID
)";

// The parsed command line. An empty `plugin` or `content` means that Resolve looks for the
// default, and an empty `data` means that the store is not kept in a file. `role` is optional so
// that "no --role given" stays distinct from a chosen role.
struct Args {
  std::string command;
  fs::path plugin;
  fs::path content;
  fs::path data;
  int port = 8080;
  std::string user = "admin";
  std::optional<std::string> role;
  bool tls = true;
  bool trace = false;
};

// Lines from the gateway's threads and the log pump are written whole, one at a time.
std::mutex print_mu;
// One mutex covers both streams, so a line for standard output and one for standard error do not
// mix on a shared terminal. The flush makes a line show at once even when the output is a pipe.
void PrintLine(std::ostream& out, const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mu);
  out << line << std::endl;
}

// Returns 2, which sets a wrong command line apart from the 1 that Resolve and most start-up
// failures return. Parse passes the value straight on as its result.
int UsageError(const std::string& message) {
  std::cerr << "devhost: " << message << "\n\n" << kUsage;
  return 2;
}

// Parses the command line; returns an exit status when the command must end now.
std::optional<int> Parse(int argc, char** argv, Args* args) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.empty()) return UsageError("missing command");
  if (a[0] == "-h" || a[0] == "--help" || a[0] == "help") {
    std::cout << kUsage;
    return 0;
  }
  args->command = a[0];
  if (args->command != "tour" && args->command != "serve") {
    return UsageError("unknown command \"" + args->command + "\"");
  }
  const bool serve = args->command == "serve";
  // Starts at 1 because a[0] is the command. A flag with a value moves `i` one step further, and
  // when a flag is repeated the last value wins.
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& flag = a[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (flag == "--no-tls") {
      args->tls = false;
      continue;
    }
    if (serve && flag == "--trace") {
      args->trace = true;
      continue;
    }
    // The serve flags count as known only for that command, so "devhost tour --port 1" ends with
    // "unknown flag --port for tour" instead of being ignored.
    bool takes_value =
        flag == "--plugin" || flag == "--content" ||
        (serve && (flag == "--port" || flag == "--data" || flag == "--user" || flag == "--role"));
    if (!takes_value) return UsageError("unknown flag " + flag + " for " + args->command);
    // Tested after the unknown-flag check, so a misspelt flag at the end of the line is reported
    // as unknown and not as lacking a value. It also keeps a[++i] within the vector.
    if (i + 1 >= a.size()) return UsageError(flag + " needs a value");
    const std::string& value = a[++i];
    if (flag == "--plugin") {
      args->plugin = value;
    } else if (flag == "--content") {
      args->content = value;
    } else if (flag == "--data") {
      args->data = value;
    } else if (flag == "--user") {
      args->user = value;
    } else if (flag == "--role") {
      if (value != "Admin" && value != "Editor" && value != "Viewer") {
        return UsageError("--role must be Admin, Editor or Viewer");
      }
      args->role = value;
    } else if (flag == "--port") {
      int port = -1;
      auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      // from_chars stops at the first character that does not fit, so the end pointer has to be
      // compared too: "80x" parses as 80 but leaves "x" and is refused. An empty text or a number
      // too large for int sets `ec`, while "-1" and "70000" parse and fail the range test. 0 is
      // allowed and asks for a free port.
      if (ec != std::errc() || ptr != value.data() + value.size() || port < 0 || port > 65535) {
        return UsageError("--port must be a number from 0 to 65535");
      }
      args->port = port;
    }
  }
  return std::nullopt;
}

// Walks from the working directory towards the root and takes the first directory that has both
// ".git" and the built executable. A repository without a build is therefore passed over in favour
// of one further up. When none fits, or the file system reports an error, the result is a relative
// path, and Resolve reports it if no such file exists.
fs::path DefaultPlugin() {
  std::error_code ec;
  for (fs::path dir = fs::current_path(ec); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / ".git", ec) && fs::exists(dir / "dist" / "stridewell-backend", ec)) {
      return dir / "dist" / "stridewell-backend";
    }
    // The parent of the root directory is the root itself, so without this test the loop would not
    // end.
    if (dir == dir.parent_path()) break;
  }
  return fs::path("dist") / "stridewell-backend";
}

// Resolves the plugin and content defaults; reports what is missing.
std::optional<int> Resolve(Args* args) {
  // A path given with --plugin goes through the same file check below as the default one. A
  // directory given with --content is taken as it is here.
  if (args->plugin.empty()) args->plugin = DefaultPlugin();
  std::error_code ec;
  if (!fs::is_regular_file(args->plugin, ec)) {
    std::cerr << "devhost: plugin executable " << args->plugin
              << " not found (build it with `make build`, or pass --plugin PATH)\n";
    return 1;
  }
  if (args->content.empty()) {
    auto found = devhost::FindContentDir(fs::current_path(ec));
    if (!found.ok()) {
      std::cerr << "devhost: " << found.error().Message() << " (pass --content DIR)\n";
      return 1;
    }
    args->content = *found;
  }
  return std::nullopt;
}

int Serve(const Args& args) {
  // Signals are taken by one waiting thread; block them before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads started later inherit this mask, so the signals do not end the process through one of
  // them. A Ctrl-C during start-up stays pending and is picked up by sigwait once the gateway
  // runs.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto upstreams = Upstreams::Start({.content_dir = args.content});
  if (!upstreams.ok()) {
    std::cerr << "devhost: " << upstreams.error().Message() << "\n";
    return 1;
  }
  Upstreams& up = **upstreams;
  // Checked at start, so that a mistyped name ends the command here instead of failing in later
  // calls.
  if (up.User(args.user) == nullptr) {
    std::cerr << "devhost: unknown --user " << args.user << " (admin, editor or viewer)\n";
    return 2;
  }
  std::optional<devhost::StoreFile> data;
  if (!args.data.empty()) {
    data.emplace(up.store(), args.data);
    // Loading comes before SaveOnChange, so the kept file is read before a change in the store can
    // lead to its being written. It also comes before the seeding below, which looks at what was
    // loaded.
    if (base::Error err = data->Load()) {
      std::cerr << "devhost: --data " << err.Message() << "\n";
      return 1;
    }
    data->SaveOnChange([](const base::Error& err) {
      PrintLine(std::cerr, "devhost: saving the store failed: " + err.Message());
    });
  }

  // A store without custom guides (a fresh one, or kept without any) gets the sample catalogue.
  if (up.store().Objects(up.Collection("interactiveguides")).empty()) {
    // Seeding overwrites guides of the same names, so it runs only when the store has none;
    // otherwise a restart with --data would undo edits to the samples. One remaining guide is
    // enough to skip it.
    auto seeded = devhost::SeedCustomGuides(up, args.content);
    if (!seeded.ok()) {
      std::cerr << "devhost: sample custom guides: " << seeded.error().Message() << "\n";
      return 1;
    }
  }

  // Declared outside the `if` so that it lives until Serve returns. The plugin is declared later
  // and so is destroyed first, which keeps the receiver there for as long as the process that
  // sends to it.
  std::unique_ptr<devhost::OtlpReceiver> receiver;
  if (args.trace) {
    auto rx = devhost::OtlpReceiver::Start({.on_span = [](const devhost::ReceivedSpan& span) {
      PrintLine(std::cout, "trace: " + devhost::SpanLine(span));
    }});
    if (!rx.ok()) {
      std::cerr << "devhost: " << rx.error().Message() << "\n";
      return 1;
    }
    receiver = std::move(*rx);
  }

  devhost::LaunchOptions launch;
  launch.executable = args.plugin.string();
  launch.mutual_tls = args.tls;
  // 8 << 20 is 8388608 bytes, or 8 MiB.
  launch.max_kept_stderr_bytes = 8 << 20;  // a long session keeps its newest log lines
  for (auto& [name, value] : up.PluginEnvironment()) launch.env.emplace_back(name, value);
  // A child's environment is fixed when it starts, so the receiver must already be listening and
  // know its address before Launch.
  if (receiver) launch.env.emplace_back("QZ_INSTANCE_OTLP_ADDRESS", receiver->address());
  auto plugin = devhost::PluginProcess::Launch(launch);
  if (!plugin.ok()) {
    std::cerr << "devhost: cannot start the plugin: "
              << devhost::CompactForPrint(plugin.error().Message(), up, 4000) << "\n";
    return 1;
  }
  devhost::HostClient host(up, **plugin);
  // Being declared after `host` and the plugin, the gateway is destroyed before them. Its
  // destructor joins the handler threads, which call into `host`.
  devhost::Gateway gateway(host, {.port = args.port,
                                  .default_user = args.user,
                                  .default_role = args.role,
                                  .access_log = [](const std::string& line) {
                                    PrintLine(std::cout, "gateway: " + line);
                                  }});
  if (base::Error err = gateway.Start()) {
    std::cerr << "devhost: " << err.Message() << " (is the port in use? try --port 0)\n";
    return 1;
  }

  // Read after Start, because with --port 0 the port is not known until the socket is bound.
  const std::string& base = gateway.base_url();
  std::cout << "devhost: plugin " << args.plugin.string() << " running (pid " << (*plugin)->pid()
            << ")\n"
            << "devhost: gateway on " << base << "\n"
            << "  curl " << base << "/health\n"
            << "  curl " << base << devhost::kResourcesPrefix << "/health\n"
            << "  curl " << base << "/metrics\n"
            << "devhost: calls run as " << args.user
            << "; pick another user per request with the header \"" << devhost::kUserHeader
            << ": editor\"\n"
            << "devhost: resource API " << up.app_url() << " (namespace " << up.namespace_()
            << "), auth " << up.auth().base_url() << ", content " << up.content().base_url() << "\n"
            << (args.data.empty() ? "" : "devhost: store kept in " + args.data.string() + "\n")
            << (receiver ? "devhost: trace receiver on " + receiver->address() +
                               " (spans print as they arrive, every few seconds)\n"
                         : "")
            << "devhost: Ctrl-C stops" << std::endl;

  // Plugin log lines go to our standard error as they come.
  std::atomic<bool> stopping{false};
  // Polls the kept lines five times a second until `stopping` is set. The thread has to be joined
  // before Serve returns: a return added between here and the join would destroy a running thread
  // and end the process through std::terminate.
  std::thread log_pump([&] {
    size_t printed = 0;
    while (!stopping.load()) {
      std::vector<std::string> lines = (*plugin)->StderrLines();
      for (; printed < lines.size(); ++printed) {
        PrintLine(std::cerr, "plugin: " + devhost::CompactForPrint(lines[printed], up, 4000));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  int sig = 0;
  // The main thread sleeps here for the whole session while the gateway's threads and the log pump
  // do the work.
  sigwait(&stop_signals, &sig);
  std::cout << "devhost: stopping" << std::endl;
  // The gateway stops first. Its Stop joins the handler threads, so no call from it is under way
  // when the plugin is told to end. The log pump still runs during the plugin's shutdown and is
  // joined while the plugin object exists, because it reads from it.
  gateway.Stop();
  auto stopped = (*plugin)->Stop();
  stopping = true;
  log_pump.join();
  std::cout << "devhost: plugin stopped ("
            << (stopped.ok() ? stopped->Text() : stopped.error().Message()) << ")" << std::endl;
  if (data) {
    data->Stop();
    // This last save comes after the plugin has ended, so it includes changes the plugin made
    // while shutting down. A failure here turns the exit status into 1, whereas a failed save
    // during the session is just printed.
    if (base::Error err = data->Save()) {
      std::cerr << "devhost: saving the store failed: " << err.Message() << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  // The test asks whether a status is present, not whether it is non-zero: --help returns a
  // present 0, which ends the command with success. An empty optional means carry on.
  if (auto status = Parse(argc, argv, &args)) return *status;
  if (auto status = Resolve(&args)) return *status;
  if (args.command == "tour") {
    // The tour takes no port, user, role, data or trace setting; Parse has already refused those
    // flags for it.
    return devhost::RunTour(
        {.plugin = args.plugin, .content_dir = args.content, .mutual_tls = args.tls}, std::cout);
  }
  return Serve(args);
}
