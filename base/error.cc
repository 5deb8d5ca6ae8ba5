/*
 * Builds errors and searches them. An error points to a shared record with a message, a code, a
 * detail and a list of causes, so errors form a tree. Wrap and Join put existing errors under a
 * new one whose own code is kUnknown; code() then takes its answer from the causes, and both forms
 * of Is walk down through them.
 */
#include "base/error.h"

namespace base {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kUnknown:
      return "unknown";
    case Code::kInvalidArgument:
      return "invalid argument";
    case Code::kNotFound:
      return "not found";
    case Code::kAlreadyExists:
      return "already exists";
    case Code::kPermissionDenied:
      return "permission denied";
    case Code::kUnauthenticated:
      return "unauthenticated";
    case Code::kUnavailable:
      return "unavailable";
    case Code::kDeadlineExceeded:
      return "deadline exceeded";
    case Code::kCanceled:
      return "canceled";
    case Code::kResourceExhausted:
      return "resource exhausted";
    case Code::kUnimplemented:
      return "unimplemented";
    case Code::kInternal:
      return "internal";
  }
  // Reached only by a value outside the cases above. The switch has no default, so compilers can
  // warn when a new code lacks a case.
  return "unknown";
}

Error Error::New(Code code, std::string message, std::shared_ptr<const ErrorDetail> detail) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->code = code;
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

Error Error::WithCauses(Code code, std::string message, std::vector<Error> causes,
                        std::shared_ptr<const ErrorDetail> detail) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep->code = code;
  rep->causes = std::move(causes);
  rep->detail = std::move(detail);
  return Error(std::move(rep));
}

const std::string& Error::Message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

Code Error::code() const {
  if (!rep_) return Code::kUnknown;
  if (rep_->code != Code::kUnknown) return rep_->code;
  // The first cause with a known code decides, depth first: an error wrapped twice around
  // kNotFound still reports kNotFound.
  for (const Error& c : rep_->causes) {
    Code cc = c.code();
    if (cc != Code::kUnknown) return cc;
  }
  return Code::kUnknown;
}

const std::vector<Error>& Error::Causes() const {
  static const std::vector<Error> kNone;
  return rep_ ? rep_->causes : kNone;
}

Error Error::Wrap(std::string_view context) const {
  // Success stays success, so a result can be wrapped without testing it first.
  if (ok()) return {};
  std::string msg;
  msg.reserve(context.size() + 2 + Message().size());
  msg.append(context).append(": ").append(Message());
  return WithCauses(Code::kUnknown, std::move(msg), {*this});
}

bool Is(const Error& err, const Error& target) {
  // Two successes match each other; a success never matches a failure.
  if (err.ok() || target.ok()) return err.ok() && target.ok();
  if (err.SameAs(target)) return true;
  for (const Error& c : err.Causes()) {
    if (Is(c, target)) return true;
  }
  return false;
}

namespace {
bool HasOwnCode(const Error& err, Code code) {
  // code() inherits from causes when the error has no kind of its own, so checking code() at
  // each link finds any link whose own kind matches.
  if (err.ok()) return false;
  if (err.code() == code) return true;
  // A join of kNotFound and kUnavailable has the code kNotFound; going on into the causes finds
  // kUnavailable as well.
  for (const Error& c : err.Causes()) {
    if (HasOwnCode(c, code)) return true;
  }
  return false;
}
}  // namespace

bool Is(const Error& err, Code code) { return HasOwnCode(err, code); }

Error Join(std::vector<Error> errs) {
  std::vector<Error> kept;
  for (auto& e : errs) {
    if (!e.ok()) kept.push_back(std::move(e));
  }
  // Nothing but successes joins to success. A single failure is still wrapped, with its message
  // unchanged.
  if (kept.empty()) return {};
  std::string msg;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) msg.push_back('\n');
    msg += kept[i].Message();
  }
  return Error::WithCauses(Code::kUnknown, std::move(msg), std::move(kept));
}

}  // namespace base
