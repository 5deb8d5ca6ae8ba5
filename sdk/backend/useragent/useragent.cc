#include "sdk/backend/useragent/useragent.h"

namespace sdk::useragent {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// White space as the usual regular-expression class \s: tab, newline, form feed, carriage
// return and space.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A cursor over the text; each step consumes only on success.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  template <class Pred>
  size_t Run(Pred pred) {
    size_t start = pos_;
    while (pos_ < s_.size() && pred(s_[pos_])) ++pos_;
    return pos_ - start;
  }
  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ == s_.size(); }
  std::string_view Slice(size_t from) const { return s_.substr(from, pos_ - from); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<UserAgent> UserAgent::Parse(std::string_view text) {
  // Norvale/<d+.d+.d+><non-space>* (<alnum>+; <alnum>+)
  const base::Error invalid =
      base::Error::New(base::Code::kInvalidArgument, "invalid user agent format");
  Scanner s(text);
  if (!s.Literal("Norvale/")) return invalid;
  size_t version_start = s.pos();
  if (s.Run(IsDigit) == 0 || !s.Literal(".") || s.Run(IsDigit) == 0 || !s.Literal(".") ||
      s.Run(IsDigit) == 0) {
    return invalid;
  }
  // The suffix cannot contain white space, so it ends right before the " (" separator.
  s.Run([](char c) { return !IsSpace(c); });
  std::string_view version = s.Slice(version_start);
  if (!s.Literal(" (")) return invalid;
  size_t os_start = s.pos();
  if (s.Run(IsAlnum) == 0) return invalid;
  std::string_view os = s.Slice(os_start);
  if (!s.Literal("; ")) return invalid;
  size_t arch_start = s.pos();
  if (s.Run(IsAlnum) == 0) return invalid;
  std::string_view arch = s.Slice(arch_start);
  if (!s.Literal(")") || !s.AtEnd()) return invalid;

  UserAgent ua;
  ua.norvale_version_ = version;
  ua.os_ = os;
  ua.arch_ = arch;
  return ua;
}

std::string UserAgent::String() const {
  std::string out;
  out.reserve(8 + norvale_version_.size() + 2 + os_.size() + 2 + arch_.size() + 1);
  out.append("Norvale/").append(norvale_version_).append(" (").append(os_).append("; ");
  out.append(arch_).append(")");
  return out;
}

}  // namespace sdk::useragent
