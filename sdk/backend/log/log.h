// The process-wide structured logger: one JSON object per line on standard error, read by the
// host. Lines carry "@level", "@message", "@timestamp", then the logger's fields (from `With`
// and `FromContext`) and the call's fields, members in byte order of their names.
//
//   Logger log = DefaultLogger().With("plugin", "norvale-stridewell-app");
//   log.FromContext(ctx).Info("Plugin Request Completed", "status", "ok", "duration", "1.5ms");
//
// Field arguments alternate name and value; an odd final value is filed under
// "EXTRA_VALUE_AT_END". Whole lines are written under one lock, so lines of concurrent calls
// never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sdk::log {

enum class Level { kTrace = 0, kDebug, kInfo, kWarn, kError };
std::string_view LevelName(Level level);

// An already encoded JSON value, inserted as it stands (compacted).
struct RawJson {
  std::string json;
};

// A field value. Errors are written as their message text; every other kind as a JSON value.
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
  // The value's default text form (strings as they are, numbers in decimal, errors as message).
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

// Writes to a file descriptor (standard error by default) under one lock per line.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void WriteLine(std::string_view line) override;
  // The framework points the sink at a saved copy of the original standard error before it
  // redirects descriptor 2 for forwarding.
  void SetFd(int fd);

 private:
  std::mutex mu_;
  int fd_;  // guarded by mu_
};

// Keeps lines in memory; for tests.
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
}  // namespace internal

// Builds the text of one line (with its newline). Exposed for tests and benchmarks.
std::string FormatLine(Level level, std::string_view message, const Fields& logger_fields,
                       const Fields& call_fields, std::chrono::system_clock::time_point now);

class Logger {
 public:
  // A logger writing to `sink` at `min_level` and above.
  explicit Logger(std::shared_ptr<Sink> sink, Level min_level = Level::kDebug);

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
    Fields fields;
    fields.reserve(sizeof...(args) / 2 + 1);
    internal::Collect(fields, std::forward<Args>(args)...);
    Write(level, msg, fields);
  }
  void Write(Level level, std::string_view msg, const Fields& call_fields) const;

  // A derived logger that adds the fields to every line (kept sorted; same name replaces).
  template <class... Args>
  Logger With(Args&&... args) const {
    Fields fields;
    internal::Collect(fields, std::forward<Args>(args)...);
    return WithFields(fields);
  }
  Logger WithFields(const Fields& fields) const;
  // A derived logger with the context's contextual fields added.
  Logger FromContext(const base::Context& ctx) const;
  Level level() const { return min_level_; }
  bool Enabled(Level level) const { return level >= min_level_; }
  const Fields& fields() const { return fields_; }

 private:
  std::shared_ptr<Sink> sink_;
  Level min_level_;
  Fields fields_;  // sorted by name, unique
};

// The process-wide logger (standard error, level debug) and its sink.
const Logger& DefaultLogger();
FdSink& DefaultSink();

// Contextual fields: the list carried by the call's Context.
struct ContextualFields {
  Fields fields;
};
// A context whose contextual list is the existing one followed by `fields`.
base::Context WithContextualAttributes(const base::Context& ctx, const Fields& fields);
const Fields& ContextualAttributes(const base::Context& ctx);

}  // namespace sdk::log
