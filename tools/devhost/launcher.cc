#include "tools/devhost/launcher.h"

#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>

#include "base/child_process.h"
#include "base/crypto.h"
#include "base/posix.h"
#include "sdk/backend/grpcplugin/certificate.h"

namespace devhost {
namespace {

using Clock = std::chrono::steady_clock;

ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Splits `data` into complete lines appended to `lines`, keeping the rest in `partial`.
template <class Lines>
void AppendLines(std::string_view data, std::string& partial, Lines& lines) {
  // With "ab" left from the last read and "c\nde\nf" arriving, the lines are "abc" and "de", and
  // "f" waits for its newline.
  partial.append(data);
  size_t start = 0;
  for (size_t nl; (nl = partial.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(partial.substr(start, nl - start));
  }
  partial.erase(0, start);
}

// Accepts a whole decimal number and nothing else: "", "1x", " 1" and values beyond int give
// nullopt, while "-1" parses, so callers check the range themselves.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The health-check messages, encoded by hand: the request is field 1 (service name), the
// response field 1 (status enum).
std::string EncodeHealthRequest(const std::string& service) {
  std::string out;
  out.push_back(0x0a);
  size_t len = service.size();
  // A length goes out seven bits at a time, lowest first, with the top bit set while more follow:
  // 300 becomes 0xac 0x02. An empty service name gives the length byte 0.
  while (len >= 0x80) {
    out.push_back(static_cast<char>((len & 0x7f) | 0x80));
    len >>= 7;
  }
  out.push_back(static_cast<char>(len));
  return out + service;
}

// Walks the protobuf fields and keeps field 1. The bytes 08 01 give tag 8, which is field 1 as a
// varint, and status 1; an empty message gives 0 because protobuf omits default values.
base::Result<int> DecodeHealthResponse(const std::string& bytes) {
  size_t i = 0;
  int status = 0;
  auto varint = [&](uint64_t* v) {
    *v = 0;
    for (int shift = 0; i < bytes.size() && shift < 64; shift += 7) {
      auto b = static_cast<unsigned char>(bytes[i++]);
      *v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (i < bytes.size()) {
    uint64_t tag = 0, value = 0;
    if (!varint(&tag)) break;
    if ((tag & 7) == 0) {
      if (!varint(&value)) break;
      if ((tag >> 3) == 1) status = static_cast<int>(value);
    } else if ((tag & 7) == 2) {
      if (!varint(&value) || value > bytes.size() - i) break;
      i += static_cast<size_t>(value);
    } else {
      return base::Error::New(base::Code::kInvalidArgument, "malformed health response");
    }
  }
  if (i != bytes.size()) {
    return base::Error::New(base::Code::kInvalidArgument, "malformed health response");
  }
  return status;
}

}  // namespace

std::string ExitStatus::Text() const {
  return exited ? fmt::format("exit status {}", code) : fmt::format("signal {}", signal);
}

// Fields are checked in order and the first bad one ends the parse, with the line quoted in the
// error. A typical line is 1|2|unix|/tmp/p.sock|grpc|, which splits into six fields with an empty
// certificate.
base::Result<Handshake> ParseHandshakeLine(std::string_view line) {
  auto bad = [&](std::string_view why) {
    return base::Error::New(base::Code::kInvalidArgument,
                            fmt::format("handshake line \"{}\": {}", line, why));
  };
  std::vector<std::string_view> f;
  for (size_t start = 0;;) {
    size_t bar = line.find('|', start);
    f.push_back(line.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // A standalone server's locator leaves the certificate field out.
  if (f.size() < 5 || f.size() > 7) return bad("want 5 to 7 fields separated by |");
  Handshake h;
  std::optional<int> core = ParseInt(f[0]), app = ParseInt(f[1]);
  if (!core || *core != 1) return bad("core protocol version is not 1");
  if (!app || *app <= 0) return bad("app protocol version is not a positive number");
  h.core_version = *core;
  h.app_version = *app;
  h.network = std::string(f[2]);
  if (h.network != "unix" && h.network != "tcp") return bad("network is neither unix nor tcp");
  h.address = std::string(f[3]);
  if (h.address.empty()) return bad("empty address");
  h.protocol = std::string(f[4]);
  if (h.protocol != "grpc") return bad("protocol is not grpc");
  std::string_view cert = f.size() > 5 ? f[5] : std::string_view();
  if (!cert.empty()) {
    if (cert.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") !=
        std::string_view::npos) {
      return bad("certificate is not unpadded standard base64");
    }
    base::Result<std::string> der = base::crypto::Base64StdDecode(cert);
    if (!der.ok()) return bad("certificate does not decode");
    h.cert_der = *der;
  }
  if (f.size() == 7) {
    if (f[6] != "true") return bad("seventh field is not \"true\"");
    h.multiplex = true;
  }
  return h;
}

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Launch(const LaunchOptions& options) {
  // Made before anything can fail, so that an early return lets the destructor stop the child and
  // remove the socket directory.
  std::unique_ptr<PluginProcess> p(new PluginProcess());
  char dir_template[] = "/tmp/devhost-plugin-XXXXXX";
  if (mkdtemp(dir_template) == nullptr) return base::ErrnoError("create socket directory");
  p->socket_dir_ = dir_template;

  EnvChanges env = {
      {"norvale_plugin_type",
       options.set_cookie ? std::optional<std::string>("datasource") : std::nullopt},
      {"PLUGIN_MIN_PORT", "10000"},
      {"PLUGIN_MAX_PORT", "25000"},
      {"PLUGIN_PROTOCOL_VERSIONS", options.protocol_versions},
      {"PLUGIN_UNIX_SOCKET_DIR", p->socket_dir_},
      {"PLUGIN_UNIX_SOCKET_GROUP", std::nullopt},
      {"PLUGIN_CLIENT_CERT", std::nullopt},
      {"PLUGIN_MULTIPLEX_GRPC",
       options.multiplex ? std::optional<std::string>("true") : std::nullopt},
  };
  if (options.mutual_tls) {
    ASSIGN_OR_RETURN(sdk::grpcplugin::Certificate client,
                     sdk::grpcplugin::GenerateLocalhostCertificate());
    p->client_cert_pem_ = client.cert_pem;
    p->client_key_pem_ = client.key_pem;
    env.push_back({"PLUGIN_CLIENT_CERT", client.cert_pem});
  }
  env.insert(env.end(), options.env.begin(), options.env.end());

  // Set before the readers start, because ReadStderr trims by it.
  p->max_kept_stderr_bytes_ = options.max_kept_stderr_bytes;
  ASSIGN_OR_RETURN(base::PipedChild child,
                   base::SpawnPiped(options.executable, options.args, base::BuildEnvironment(env)));
  p->pid_ = child.pid;
  // The threads hold the raw pointer, which stays valid when the unique_ptr is moved to the
  // caller; Stop joins them before the object goes away.
  p->stdout_reader_ = std::thread([raw = p.get(), fd = child.out_fd] { raw->ReadStdout(fd); });
  p->stderr_reader_ = std::thread([raw = p.get(), fd = child.err_fd] { raw->ReadStderr(fd); });

  // Ends a launch that has started a child. Killing it first closes its end of the pipes, so the
  // standard error quoted in the message is as complete as the half second allows. KillAndReap and
  // StderrText lock mu_, so the caller must not hold it.
  auto fail = [&](std::string why) -> base::Error {
    p->KillAndReap();
    {
      // Take in what the child said before it ended.
      std::unique_lock<std::mutex> lock(p->mu_);
      p->cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return p->stderr_closed_; });
    }
    return base::Error::New(base::Code::kUnavailable,
                            fmt::format("plugin {}: {}; standard error:\n{}", options.executable,
                                        why, p->StderrText()));
  };

  // Such a process has no channel or stubs; its output, signals and exit can still be used, and
  // Stop skips the gRPC part for it.
  if (!options.wait_for_handshake) return p;
  {
    std::unique_lock<std::mutex> lock(p->mu_);
    // The wait ends early on a complete line or on the end of output. got is false after a
    // timeout; got with no lines means the child closed its output first.
    bool got = p->cv_.wait_until(lock, Clock::now() + options.handshake_timeout,
                                 [&] { return !p->stdout_lines_.empty() || p->stdout_closed_; });
    if (!got || p->stdout_lines_.empty()) {
      // fail locks mu_ itself and would deadlock otherwise.
      lock.unlock();
      return fail(got ? "standard output ended without a handshake line"
                      : "no handshake line in time");
    }
    p->handshake_line_ = p->stdout_lines_.front();
  }
  base::Result<Handshake> hs = ParseHandshakeLine(p->handshake_line_);
  if (!hs.ok()) return fail(hs.error().Message());
  p->handshake_ = *hs;
  if (options.mutual_tls) {
    // Without this check server_cert_pem_ would stay empty and HostCredentials would choose a
    // plaintext channel.
    if (p->handshake_.cert_der.empty()) return fail("mutual TLS asked for, but no certificate");
    base::Result<std::string> pem = sdk::grpcplugin::CertificateDerToPem(p->handshake_.cert_der);
    if (!pem.ok()) return fail(pem.error().Message());
    p->server_cert_pem_ = *pem;
  }

  p->channel_ = p->Dial(p->HostCredentials());
  // gRPC connects lazily; waiting here makes a wrong address or a failed TLS handshake show up as
  // a launch error.
  if (!p->channel_->WaitForConnected(std::chrono::system_clock::now() + options.connect_timeout)) {
    return fail("cannot connect to " + p->handshake_.address);
  }
  p->diagnostics_ = pluginv2::Diagnostics::NewStub(p->channel_);
  p->resource_ = pluginv2::Resource::NewStub(p->channel_);
  p->data_ = pluginv2::Data::NewStub(p->channel_);
  p->stream_ = pluginv2::Stream::NewStub(p->channel_);
  p->controller_ = plugin::GRPCController::NewStub(p->channel_);
  if (options.open_broker) {
    p->broker_stub_ = plugin::GRPCBroker::NewStub(p->channel_);
    p->broker_context_ = std::make_unique<grpc::ClientContext>();
    p->broker_ = p->broker_stub_->StartStream(p->broker_context_.get());
  }
  if (options.open_stdio) {
    p->stdio_stub_ = plugin::GRPCStdio::NewStub(p->channel_);
    p->stdio_context_ = std::make_unique<grpc::ClientContext>();
    p->stdio_reader_ = std::thread([raw = p.get()] { raw->ReadStdio(); });
  }
  return p;
}

std::shared_ptr<grpc::ChannelCredentials> PluginProcess::HostCredentials() const {
  // An empty server certificate means that mutual TLS was not asked for, since Launch fails when
  // it was and none arrived. Otherwise that certificate is the sole root the channel accepts.
  if (server_cert_pem_.empty()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions tls;
  tls.pem_root_certs = server_cert_pem_;
  tls.pem_private_key = client_key_pem_;
  tls.pem_cert_chain = client_cert_pem_;
  return grpc::SslCredentials(tls);
}

std::shared_ptr<grpc::Channel> PluginProcess::Dial(
    const std::shared_ptr<grpc::ChannelCredentials>& credentials) const {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(INT_MAX);
  args.SetMaxSendMessageSize(INT_MAX);
  // The name in the certificate is checked against localhost, because the target is a socket path
  // or an address.
  args.SetSslTargetNameOverride("localhost");
  // Separate channels must not share one connection, so each test sees its own handshake.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  std::string target =
      handshake_.network == "unix" ? "unix:" + handshake_.address : handshake_.address;
  return grpc::CreateCustomChannel(target, credentials, args);
}

base::Result<int> PluginProcess::HealthCheck(const std::string& service,
                                             std::chrono::milliseconds timeout) {
  grpc::GenericStub stub(channel_);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + timeout);
  std::string encoded = EncodeHealthRequest(service);
  grpc::Slice slice(encoded);
  grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  // The callback runs on a gRPC thread and uses these locals by address, so the function must
  // block until it has run; the deadline bounds that wait.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, "/grpc.health.v1.Health/Check", grpc::StubOptions(), &request, &response,
                 [&done](grpc::Status s) { done.set_value(std::move(s)); });
  grpc::Status status = done.get_future().get();
  if (!status.ok()) {
    return base::Error::New(
        base::Code::kUnavailable,
        fmt::format("health check: code {}: {}", static_cast<int>(status.error_code()),
                    status.error_message()));
  }
  std::vector<grpc::Slice> slices;
  if (!response.Dump(&slices).ok()) {
    return base::Error::New(base::Code::kInternal, "health check: unreadable response");
  }
  std::string bytes;
  for (const grpc::Slice& s : slices)
    bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return DecodeHealthResponse(bytes);
}

// Body of the standard output thread. An unfinished last line stays in stdout_partial_, where
// StdoutLines still reports it; Launch counts complete lines alone as a handshake.
void PluginProcess::ReadStdout(int fd) {
  base::DrainPipe(
      fd,
      [this](std::string_view data) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          AppendLines(data, stdout_partial_, stdout_lines_);
        }
        cv_.notify_all();
      },
      &stop_reading_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stdout_closed_ = true;
  }
  cv_.notify_all();
}

void PluginProcess::ReadStderr(int fd) {
  std::string partial;
  base::DrainPipe(
      fd,
      [this, &partial](std::string_view data) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          stderr_text_.append(data);
          AppendLines(data, partial, stderr_lines_);
          TrimStderrLocked();
        }
        cv_.notify_all();
      },
      &stop_reading_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The child may end without a final newline; the rest is stored as a line so that
    // WaitForStderrLine can match it.
    if (!partial.empty()) stderr_lines_.push_back(partial);
    stderr_closed_ = true;
  }
  cv_.notify_all();
}

// Collects output that the plugin forwards over gRPC, apart from what it writes to its pipes. Data
// not marked STDOUT goes to the error text. The loop ends when the plugin closes the stream or
// Stop cancels the context.
void PluginProcess::ReadStdio() {
  google::protobuf::Empty empty;
  std::unique_ptr<grpc::ClientReader<plugin::StdioData>> reader =
      stdio_stub_->StreamStdio(stdio_context_.get(), empty);
  plugin::StdioData chunk;
  while (reader->Read(&chunk)) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      (chunk.channel() == plugin::StdioData::STDOUT ? forwarded_stdout_ : forwarded_stderr_)
          .append(chunk.data());
    }
    cv_.notify_all();
  }
  reader->Finish();
}

// The caller holds mu_. A bound of 0 keeps everything.
void PluginProcess::TrimStderrLocked() {
  if (max_kept_stderr_bytes_ == 0 || stderr_text_.size() <= max_kept_stderr_bytes_) return;
  // Keep the newest half of the bound, starting at a line boundary, so trimming is rare.
  const size_t keep = max_kept_stderr_bytes_ / 2;
  // With a bound of 1000 and 1200 bytes held, keep is 500 and the search starts at 700; a newline
  // at 730 makes the cut 731. With no newline the cut is 700, in the middle of a line.
  size_t cut = stderr_text_.find('\n', stderr_text_.size() - keep);
  cut = cut == std::string::npos ? stderr_text_.size() - keep : cut + 1;
  stderr_text_.erase(0, cut);
  size_t kept_bytes = 0;
  size_t kept_lines = 0;
  // Counts back from the newest line, adding one byte for each newline: with keep 10 and lengths
  // 4, 3 and 5 from the back, 5 and 4 fit and 6 more does not, so two lines stay.
  for (auto it = stderr_lines_.rbegin(); it != stderr_lines_.rend(); ++it) {
    if (kept_bytes + it->size() + 1 > keep) break;
    kept_bytes += it->size() + 1;
    ++kept_lines;
  }
  const size_t drop = stderr_lines_.size() - kept_lines;
  stderr_lines_.erase(stderr_lines_.begin(), stderr_lines_.begin() + static_cast<long>(drop));
  stderr_dropped_lines_ += drop;
}

std::vector<std::string> PluginProcess::StderrLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {stderr_lines_.begin(), stderr_lines_.end()};
}

std::string PluginProcess::StderrText() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stderr_text_;
}

std::vector<std::string> PluginProcess::StdoutLinesAfterHandshake() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  if (stdout_lines_.size() > 1) out.assign(stdout_lines_.begin() + 1, stdout_lines_.end());
  if (!stdout_partial_.empty()) out.push_back(stdout_partial_);
  return out;
}

std::vector<std::string> PluginProcess::StdoutLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out = stdout_lines_;
  if (!stdout_partial_.empty()) out.push_back(stdout_partial_);
  return out;
}

std::string PluginProcess::ForwardedStdout() const {
  std::lock_guard<std::mutex> lock(mu_);
  return forwarded_stdout_;
}

std::string PluginProcess::ForwardedStderr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return forwarded_stderr_;
}

std::optional<std::string> PluginProcess::WaitForStderrLine(
    const std::function<bool(std::string_view)>& match, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mu_);
  // `seen` counts lines from the first one the child wrote, so it stays right when old lines
  // are trimmed off the front while waiting.
  size_t seen = stderr_dropped_lines_;
  while (true) {
    seen = std::max(seen, stderr_dropped_lines_);
    std::vector<std::string> fresh(
        stderr_lines_.begin() + static_cast<std::ptrdiff_t>(seen - stderr_dropped_lines_),
        stderr_lines_.end());
    seen += fresh.size();
    // The lines are matched without the lock: `match` may call back into this object.
    lock.unlock();
    for (std::string& line : fresh) {
      if (match(line)) return std::move(line);
    }
    lock.lock();
    if (!cv_.wait_until(lock, deadline,
                        [&] { return stderr_dropped_lines_ + stderr_lines_.size() > seen; })) {
      return std::nullopt;
    }
  }
}

std::optional<std::string> PluginProcess::WaitForStderr(std::string_view needle,
                                                        std::chrono::milliseconds timeout) const {
  return WaitForStderrLine(
      [needle](std::string_view line) { return line.find(needle) != std::string_view::npos; },
      timeout);
}

bool PluginProcess::WaitForForwardedStdout(std::string_view needle,
                                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, Clock::now() + timeout,
                        [&] { return forwarded_stdout_.find(needle) != std::string::npos; });
}

void PluginProcess::SendSignal(int sig) const {
  std::lock_guard<std::mutex> lock(mu_);
  // After the child is reaped its pid may belong to another process. Reaping happens under the
  // same lock, so the check holds until kill is called.
  if (!exit_status_ && pid_ > 0) kill(pid_, sig);
}

// Polls instead of blocking, which leaves mu_ free between tries for the readers and SendSignal.
// The status is stored because a child can be reaped once; later calls return the stored one. A
// timeout of 0 still makes one try.
std::optional<ExitStatus> PluginProcess::WaitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (exit_status_) return exit_status_;
      if (std::optional<int> status = base::WaitForChild(pid_, std::chrono::milliseconds(0))) {
        exit_status_ = FromWaitStatus(*status);
        return exit_status_;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void PluginProcess::KillAndReap() {
  std::lock_guard<std::mutex> lock(mu_);
  if (exit_status_ || pid_ <= 0) return;
  exit_status_ = FromWaitStatus(base::KillAndReap(pid_));
}

// Half-closes the broker stream and waits for its end. Finish blocks, so it runs on another
// thread; a cancel after one second makes it return.
void PluginProcess::CloseStreams() {
  if (broker_) {
    broker_->WritesDone();
    // The plugin ends the stream once it sees the close; do not wait for one that does not.
    auto finished = std::async(std::launch::async, [this] { return broker_->Finish(); });
    if (finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      broker_context_->TryCancel();
    }
    // The task uses broker_, so it must be over before the reset.
    finished.wait();
    broker_.reset();
  }
}

// Gives the child up to two seconds to exit after the shutdown request, then kills it. A second
// call, as from the destructor after an explicit Stop, finds the status stored and the threads
// joined, and returns the same result.
base::Result<ExitStatus> PluginProcess::Stop() {
  bool running;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running = !exit_status_.has_value();
  }
  if (running && channel_) {
    CloseStreams();
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(1));
    plugin::Empty req, resp;
    (void)controller_->Shutdown(&ctx, req, &resp);  // the result does not matter, as for a host
  }
  if (!WaitForExit(std::chrono::seconds(2))) KillAndReap();
  // The stdio thread may be blocked in Read; the cancel wakes it so that the join returns.
  if (stdio_context_) stdio_context_->TryCancel();
  if (stdio_reader_.joinable()) stdio_reader_.join();
  broker_.reset();
  diagnostics_.reset();
  resource_.reset();
  data_.reset();
  stream_.reset();
  controller_.reset();
  channel_.reset();
  StopReaders();
  std::lock_guard<std::mutex> lock(mu_);
  return *exit_status_;
}

void PluginProcess::StopReaders() {
  {
    // Whatever the child wrote before it ended is read first.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(500),
                 [this] { return stdout_closed_ && stderr_closed_; });
  }
  // The wait above is bounded because another process may hold the pipes open; the flag then ends
  // the reads, so the joins return.
  stop_reading_.store(true);
  if (stdout_reader_.joinable()) stdout_reader_.join();
  if (stderr_reader_.joinable()) stderr_reader_.join();
}

PluginProcess::~PluginProcess() {
  if (pid_ > 0) (void)Stop();
  if (!socket_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(socket_dir_, ec);
  }
}

base::Result<RunResult> RunProgram(const RunOptions& options) {
  ASSIGN_OR_RETURN(base::PipedChild child, base::SpawnPiped(options.executable, options.args,
                                                            base::BuildEnvironment(options.env)));
  RunResult result;
  std::mutex mu;
  std::atomic<bool> stop{false};
  std::atomic<int> readers_done{0};
  // The pipes are drained while the child runs; otherwise a child that fills one would block and
  // not exit.
  std::thread out([&] {
    base::DrainPipe(
        child.out_fd,
        [&](std::string_view d) {
          std::lock_guard<std::mutex> lock(mu);
          result.stdout_text.append(d);
        },
        &stop);
    readers_done.fetch_add(1);
  });
  std::thread err([&] {
    base::DrainPipe(
        child.err_fd,
        [&](std::string_view d) {
          std::lock_guard<std::mutex> lock(mu);
          result.stderr_text.append(d);
        },
        &stop);
    readers_done.fetch_add(1);
  });
  std::optional<int> status = base::WaitForChild(child.pid, options.timeout);
  const bool timed_out = !status;
  if (timed_out) status = base::KillAndReap(child.pid);
  // The readers take what the child wrote last; a grandchild that keeps a pipe open must not
  // hold them for long.
  for (auto until = Clock::now() + std::chrono::milliseconds(500);
       readers_done.load() < 2 && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  // Once joined, the threads no longer touch result, so it is read below without mu.
  out.join();
  err.join();
  if (timed_out) {
    return base::Error::New(base::Code::kDeadlineExceeded,
                            fmt::format("{} did not end in time; standard error:\n{}",
                                        options.executable, result.stderr_text));
  }
  result.status = FromWaitStatus(*status);
  return result;
}

}  // namespace devhost
