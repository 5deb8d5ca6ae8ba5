// The process-wide structured logger: one JSON object per line on standard error, read by the
// host. Lines carry "@level", "@message", "@timestamp", then the logger's fields (from `With`
// and `FromContext`) and the call's fields, members in byte order of their names.
//
//   Logger log = DefaultLogger().With("plugin", "norvale-stridewell-app");
//   log.FromContext(ctx).Info("Plugin Request Completed", "status", "ok", "duration", "1.5ms");
//
// Field arguments alternate name and value; an odd final value is filed under
// "EXTRA_VALUE_AT_END". Whole lines are queued under one lock, so lines of concurrent calls
// never interleave; `DefaultSink().Flush()` waits until they are on the descriptor.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace sdk::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError };
// "trace", "debug", "info", "warn", "error".
std::string_view LevelName(Level level);

// An already encoded JSON value, inserted as it stands (compacted).
struct RawJson {
  std::string json;
};

// A field value. Errors are written as their message text (an empty error as null); every
// other kind as a JSON value.
class Value {
 public:
  using Rep = std::variant<std::nullptr_t, std::string, int64_t, uint64_t, double, bool,
                           base::Error, RawJson, std::vector<std::string>>;
  Value() : rep_(nullptr) {}
  Value(std::nullptr_t) : rep_(nullptr) {}                   // NOLINT
  Value(std::string v) : rep_(std::move(v)) {}               // NOLINT
  Value(std::string_view v) : rep_(std::string(v)) {}        // NOLINT
  Value(const char* v) : rep_(std::string(v)) {}             // NOLINT
  Value(bool v) : rep_(v) {}                                 // NOLINT
  Value(double v) : rep_(v) {}                               // NOLINT
  Value(float v) : rep_(static_cast<double>(v)) {}           // NOLINT
  Value(base::Error v) : rep_(std::move(v)) {}               // NOLINT
  Value(RawJson v) : rep_(std::move(v)) {}                   // NOLINT
  Value(std::vector<std::string> v) : rep_(std::move(v)) {}  // NOLINT
  template <class T,
            std::enable_if_t<
                std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>, int> = 0>
  Value(T v) : rep_(static_cast<int64_t>(v)) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  Value(T v) : rep_(static_cast<uint64_t>(v)) {}  // NOLINT

  const Rep& rep() const { return rep_; }
  // The value's default text form: strings as they are, integers in decimal, doubles in their
  // shortest general form ("1.5", "1e+06"), errors as their message, null as "<nil>", lists
  // as "[a b]".
  std::string Text() const;

 private:
  Rep rep_;
};

struct Field {
  std::string name;
  Value value;
};
using Fields = std::vector<Field>;

// Where finished lines go. Implementations write one whole line per call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void WriteLine(std::string_view line_with_newline) = 0;
};

// Writes to a file descriptor (standard error by default) from one background thread. Callers
// append the finished line to a buffer under a lock and return; the writer thread takes all
// that is pending and writes it in as few system calls as it can, so a busy process pays one
// `write` per batch instead of one per line. Lines reach the descriptor whole, never
// interleaved, in the order `WriteLine` was called.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  // Writes what is pending, then stops the writer thread.
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;

  // Queues the whole line for the writer thread (started by the first line), which resumes
  // after partial writes and interruptions. Blocks while more than `kMaxPendingBytes` wait to
  // be taken, so memory stays bounded and no line is dropped for lack of room. A line that the
  // descriptor refuses (closed, full disk) is dropped: there is nowhere left to report it.
  // The writer gathers lines for up to `kLinger` (or until `kBatchBytes` wait), so that a busy
  // process writes, and wakes its reader, about once per `kLinger` instead of once per line;
  // lines reach the descriptor at most that much later. Until `kActiveWindow` has passed
  // without lines it also looks for new ones on its own every `kLinger`, so that callers do
  // not pay for waking it; after that, the next line wakes it.
  void WriteLine(std::string_view line) override;
  // Blocks until every line queued before the call has been written (or refused).
  void Flush();
  // Flushes, then sends later lines to `fd`. The framework points the sink at a saved copy of
  // the original standard error before it redirects descriptor 2 for forwarding.
  void SetFd(int fd);

  static constexpr size_t kMaxPendingBytes = size_t{4} << 20;
  static constexpr size_t kBatchBytes = size_t{64} << 10;
  static constexpr std::chrono::microseconds kLinger{2000};
  static constexpr std::chrono::milliseconds kActiveWindow{100};

 private:
  void StartWriterLocked();
  void RunWriter();
  // Waits until every line queued so far is written, cutting a linger short.
  void WaitWrittenLocked(std::unique_lock<std::mutex>& l);

  std::mutex mu_;
  std::condition_variable work_cv_;  // the writer waits here for lines or stop_
  std::condition_variable done_cv_;  // Flush and full-buffer writers wait here for progress
  int fd_;                           // guarded by mu_
  std::string pending_;              // guarded by mu_; whole lines not yet taken by the writer
  uint64_t queued_ = 0;              // guarded by mu_; bytes ever queued
  uint64_t finished_ = 0;            // guarded by mu_; bytes ever written or refused
  bool writer_idle_ = false;         // guarded by mu_; the writer waits on work_cv_ for a line
  bool lingering_ = false;           // guarded by mu_; the writer gathers lines for a batch
  int flush_waiters_ = 0;            // guarded by mu_; Flush and SetFd calls cut the linger short
  bool started_ = false;             // guarded by mu_
  bool direct_ = false;  // guarded by mu_; no writer thread could be started: write in place
  bool stop_ = false;    // guarded by mu_
  std::thread writer_;   // started under mu_, joined by the destructor
};

// Keeps lines in memory exactly as written (with their newline); for tests.
class MemorySink final : public Sink {
 public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> Lines() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

namespace internal {
template <class T>
std::string FieldName(const T& v) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return std::string(std::string_view(v));
  } else {
    return Value(v).Text();
  }
}
inline void Collect(Fields&) {}
template <class V>
void Collect(Fields& out, V&& v) {
  out.push_back(Field{"EXTRA_VALUE_AT_END", Value(std::forward<V>(v))});
}
template <class K, class V, class... Rest>
void Collect(Fields& out, K&& k, V&& v, Rest&&... rest) {
  out.push_back(Field{FieldName(k), Value(std::forward<V>(v))});
  Collect(out, std::forward<Rest>(rest)...);
}

// Fills consecutive fields from alternating names and values (no heap list on the log path).
inline void Fill(Field*) {}
template <class V>
void Fill(Field* out, V&& v) {
  out->name = "EXTRA_VALUE_AT_END";
  out->value = Value(std::forward<V>(v));
}
template <class K, class V, class... Rest>
void Fill(Field* out, K&& k, V&& v, Rest&&... rest) {
  out->name = FieldName(k);
  out->value = Value(std::forward<V>(v));
  Fill(out + 1, std::forward<Rest>(rest)...);
}

// With() takes texts as field names; checked at compile time.
template <class... Args>
constexpr bool NamesAreTexts() {
  constexpr size_t n = sizeof...(Args);
  constexpr bool is_text[] = {std::is_convertible_v<const std::decay_t<Args>&, std::string_view>...,
                              true};
  for (size_t i = 0; i + 1 < n; i += 2) {
    if (!is_text[i]) return false;
  }
  return true;
}
}  // namespace internal

// Appends the text of one line (with its newline) to `out`: base members, then the logger's
// fields, then the call's fields (a later field replaces an earlier one of the same name), all
// in byte order of their names. Fields named like a base member never replace it, so "@level",
// "@message" and "@timestamp" are always the line's own strings. When a value cannot be
// written as JSON (a NaN or infinite double, malformed raw JSON) the line holds the base
// members and "@warn" only.
void AppendLine(std::string* out, Level level, std::string_view message,
                std::span<const Field> logger_fields, std::span<const Field> call_fields,
                std::chrono::system_clock::time_point now);
// The same with a third list between the two, which replaces the logger's fields and is
// replaced by the call's.
void AppendLine(std::string* out, Level level, std::string_view message,
                std::span<const Field> logger_fields, std::span<const Field> context_fields,
                std::span<const Field> call_fields, std::chrono::system_clock::time_point now);
// The same as a new string. Exposed for tests and benchmarks.
std::string FormatLine(Level level, std::string_view message, const Fields& logger_fields,
                       const Fields& call_fields, std::chrono::system_clock::time_point now);

class Logger {
 public:
  // A logger writing to `sink` at `min_level` and above, stamping lines with `clock` (which
  // must outlive the logger and its derived loggers). A null sink discards every line.
  explicit Logger(std::shared_ptr<Sink> sink, Level min_level = Level::kDebug,
                  const base::Clock* clock = &base::Clock::Real());

  template <class... Args>
  void Trace(std::string_view msg, Args&&... args) const {
    Log(Level::kTrace, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Debug(std::string_view msg, Args&&... args) const {
    Log(Level::kDebug, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Info(std::string_view msg, Args&&... args) const {
    Log(Level::kInfo, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warn(std::string_view msg, Args&&... args) const {
    Log(Level::kWarn, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Error(std::string_view msg, Args&&... args) const {
    Log(Level::kError, msg, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Log(Level level, std::string_view msg, Args&&... args) const {
    if (level < min_level_) return;
    constexpr size_t kCount = (sizeof...(Args) + 1) / 2;
    if constexpr (kCount == 0) {
      WriteFields(level, msg, {});
    } else {
      std::array<Field, kCount> fields;
      internal::Fill(fields.data(), std::forward<Args>(args)...);
      WriteFields(level, msg, fields);
    }
  }
  void Write(Level level, std::string_view msg, const Fields& call_fields) const {
    WriteFields(level, msg, call_fields);
  }
  void WriteFields(Level level, std::string_view msg, std::span<const Field> call_fields) const;

  // A derived logger that adds the fields to every line (kept sorted; same name replaces).
  template <class... Args>
  Logger With(Args&&... args) const {
    static_assert(internal::NamesAreTexts<Args...>(), "With() field names must be texts");
    Fields fields;
    fields.reserve((sizeof...(Args) + 1) / 2);
    internal::Collect(fields, std::forward<Args>(args)...);
    return WithFields(fields);
  }
  Logger WithFields(const Fields& fields) const;
  // A derived logger with the context's contextual fields added. It shares them with the
  // context (holding on to it) instead of copying them.
  Logger FromContext(const base::Context& ctx) const;
  Level level() const { return min_level_; }
  bool Enabled(Level level) const { return level >= min_level_; }
  // Every field the logger adds to its lines, sorted by name, unique.
  Fields fields() const;

 private:
  std::shared_ptr<Sink> sink_;
  Level min_level_;
  const base::Clock* clock_;
  Fields fields_;  // sorted by name, unique
  // Set by FromContext: the context's contextual list, which comes after `fields_` (a name in
  // both takes the list's value), and the context that keeps it alive.
  const Fields* context_fields_ = nullptr;
  base::Context context_;
};

// The process-wide logger (standard error, level debug) and its sink. Both live until the
// process ends; the sink is flushed by `exit` and a return from main, so a caller that ends the
// process with `_Exit` calls `DefaultSink().Flush()` first.
const Logger& DefaultLogger();
FdSink& DefaultSink();

// Contextual fields: the list carried by the call's Context.
struct ContextualFields {
  Fields fields;
};
// A context whose contextual list is the existing one followed by `fields`.
base::Context WithContextualAttributes(const base::Context& ctx, const Fields& fields);
base::Context WithContextualAttributes(const base::Context& ctx, Fields&& fields);
// The context's contextual list (empty when it carries none).
const Fields& ContextualAttributes(const base::Context& ctx);

}  // namespace sdk::log
