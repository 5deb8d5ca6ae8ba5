// File: error.h
//
// `Error` is a cheap-to-copy failure value, empty on success. It carries a message, a kind
// (`Code`), optional causes (one when wrapped, several when joined) and an optional typed
// detail. Callers test failures by identity (`Is(err, sentinel)`), by kind (`Is(err, Code)`)
// or by detail type (`As<T>(err)`); all three search the whole chain, so a failure keeps its
// meaning however deeply it is wrapped.
//
// Example:
//
//   const Error kNotFound = Error::Sentinel("not found");
//   Error err = Errorf("load guide {}: {}", name, kNotFound);  // message "load guide x: not found"
//   if (Is(err, kNotFound)) { ... }
//   if (const auto* up = As<UpstreamStatus>(err)) { ... up->http_status ... }
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace base {

// Broad kinds of failure. A wrapped error without a kind of its own takes the first cause's.
enum class Code {
  kUnknown = 0,
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kUnauthenticated,
  kUnavailable,
  kDeadlineExceeded,
  kCanceled,
  kResourceExhausted,
  kUnimplemented,
  kInternal,
};

std::string_view CodeName(Code code);

// Base of typed details attached to an error (upstream status, network failure, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // The empty (success) value.
  Error() = default;

  static Error New(std::string message) { return New(Code::kUnknown, std::move(message)); }
  static Error New(Code code, std::string message,
                   std::shared_ptr<const ErrorDetail> detail = nullptr);
  // An error whose identity is what matters: `Is(err, sentinel)` is true for any error that
  // wraps this very value. Create sentinels once and keep them.
  static Error Sentinel(std::string message, Code code = Code::kUnknown) {
    return New(code, std::move(message));
  }
  // `message` with `causes` kept for inspection. The message is taken as it stands.
  static Error WithCauses(Code code, std::string message, std::vector<Error> causes,
                          std::shared_ptr<const ErrorDetail> detail = nullptr);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true when this is a failure

  // The text of the failure; empty on success.
  const std::string& Message() const;
  // The error's own kind, or, when it has none, the first cause's.
  Code code() const;
  const std::vector<Error>& Causes() const;
  const ErrorDetail* Detail() const { return rep_ ? rep_->detail.get() : nullptr; }

  // "context: <message>", keeping this error as the cause.
  Error Wrap(std::string_view context) const;

  bool SameAs(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep {
    std::string message;
    Code code = Code::kUnknown;
    std::vector<Error> causes;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// True when `err` or any error in its chain is `target` itself (identity, as with sentinels).
bool Is(const Error& err, const Error& target);
// True when `err` or any error in its chain has this kind as its own.
bool Is(const Error& err, Code code);

// The first detail of type T anywhere in the chain (depth first, causes in order), or null.
template <class T>
const T* As(const Error& err) {
  if (err.ok()) return nullptr;
  if (const auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  for (const Error& c : err.Causes()) {
    if (const T* d = As<T>(c)) return d;
  }
  return nullptr;
}

// Joins several errors into one whose message is their messages separated by newlines.
// Empty errors are dropped; joining nothing gives the empty error.
Error Join(std::vector<Error> errs);

namespace internal {
template <class T>
void CollectCause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::decay_t<T>, Error>) {
    if (!v.ok()) out.push_back(v);
  }
}
}  // namespace internal

// Formats a message with fmt; every `Error` argument is printed as its message and kept as a
// cause, as Go's "%w" does.
template <class... Args>
Error Errorf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> causes;
  (internal::CollectCause(causes, args), ...);
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  return Error::WithCauses(code, std::move(msg), std::move(causes));
}
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Errorf(Code::kUnknown, f, std::forward<Args>(args)...);
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
