/*
 * Appends compact JSON to a string the caller owns. AppendEscaped serves keys, string values and
 * already encoded input, so all three come out in the same form. JsonWriter places commas with a
 * stack of one flag per open container and a flag for a key awaiting its value; it relies on
 * balanced begin and end calls and on one value after each key. Raw input goes through Compactor,
 * which validates while it copies, and a value that cannot be written becomes null and leaves the
 * writer failed.
 */
#include "base/json_writer.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string* out, unsigned cp) {
  char buf[6] = {
      '\\',          'u', kHex[(cp >> 12) & 0xF], kHex[(cp >> 8) & 0xF], kHex[(cp >> 4) & 0xF],
      kHex[cp & 0xF]};
  out->append(buf, 6);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i, unsigned* cp) {
  // The cast matters where char is signed: bytes from 0x80 up would otherwise turn negative and
  // miss the range tests.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  // C0 and C1 could only start overlong forms, so two-byte leads begin at C2. C3 A9 gives (3 << 6)
  // | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    if (n < 2 || (b(i + 1) & 0xC0) != 0x80) return 0;
    *cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    unsigned v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    // The byte patterns alone also admit overlong forms and UTF-16 surrogates: ED A0 80 decodes to
    // 0xD800 and is refused here.
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4 || (b(i + 1) & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 ||
        (b(i + 3) & 0xC0) != 0x80)
      return 0;
    unsigned v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

// Appends the string body (without quotes), escaped.
void AppendEscaped(std::string* out, std::string_view s) {
  // Bytes from start up to i need no change and are not yet copied. Each escape flushes them
  // first, then moves start past the input it replaced; otherwise text would be lost or written
  // twice.
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] {
    if (i > start) out->append(s.data() + start, i - start);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    if (c < 0x80) {
      flush();
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        default:
          AppendU(out, c);
          break;
      }
      ++i;
      start = i;
      continue;
    }
    unsigned cp = 0;
    size_t len = Utf8Len(s, i, &cp);
    if (len == 0) {
      flush();
      out->append("\\ufffd");
      // Moves on by one byte, not by the length the lead byte promised, so a good character after
      // a bad lead survives: C0 AF gives two replacements, and C3 followed by "b" gives one and
      // then "b".
      ++i;
      start = i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      flush();
      AppendU(out, cp);
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  AppendEscaped(out, s);
  out->push_back('"');
}

bool AppendJsonDouble(std::string* out, double v) {
  if (std::isnan(v) || std::isinf(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  // Zero is kept out of the exponent form, since it too is below 1e-6.
  bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
  // The shortest digits that read back as `v`, in scientific form: "-d.ddde+XX".
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (!exp_form) {
    // Fixed form from those digits: to_chars' own fixed form writes every digit of the exact
    // value (12345678901234567168 where 12345678901234567000 reads back the same).
    size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // from_chars takes a minus sign but not a plus, so a plus is stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                    exponent);
    if (mantissa.front() == '-') {
      out->push_back('-');
      mantissa.remove_prefix(1);
    }
    std::string digits(mantissa.substr(0, 1));
    if (mantissa.size() > 2) digits.append(mantissa.substr(2));
    const int point = exponent + 1;  // digits before the decimal point
    // 0.00012 arrives as 1.2e-04, so point is -3 and the text is "0.", three zeros, then "12".
    if (point <= 0) {
      out->append("0.");
      out->append(static_cast<size_t>(-point), '0');
      out->append(digits);
    } else if (static_cast<size_t>(point) >= digits.size()) {
      out->append(digits);
      out->append(static_cast<size_t>(point) - digits.size(), '0');
    } else {
      // 123.456 has digits "123456" and point 3, which splits them into "123" and "456".
      out->append(digits, 0, static_cast<size_t>(point));
      out->push_back('.');
      out->append(digits, static_cast<size_t>(point));
    }
    return true;
  }
  // to_chars writes e-07 / e+21; the expected form drops the exponent's leading zero.
  size_t e = text.find('e');
  // Copies through the exponent's sign, so 1.5e-07 gives "1.5e-" here and the stripped "7" after
  // it.
  out->append(text.substr(0, e + 2));
  std::string_view digits = text.substr(e + 2);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out->append(digits);
  return true;
}

namespace {

// A small recursive-descent compactor; `depth` guards against runaway nesting.
class Compactor {
 public:
  Compactor(std::string_view in, std::string* out) : in_(in), out_(out) {}
  // Output is appended while the input is checked, so a false result leaves partial text for the
  // caller to cut off. The input must end after the value: "1 2" stops at the 2 and fails.
  bool Run() {
    SkipWs();
    if (!Value(0)) return false;
    SkipWs();
    return pos_ == in_.size();
  }

 private:
  void SkipWs() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t'))
      ++pos_;
  }
  bool Lit(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) return false;
    out_->append(w);
    pos_ += w.size();
    return true;
  }
  bool Value(int depth) {
    // The outermost value has depth 0 and each container adds one, so a value at depth 513 is
    // refused before it can recurse further.
    if (depth > 512 || pos_ >= in_.size()) return false;
    char c = in_[pos_];
    if (c == '{') return Object(depth);
    if (c == '[') return Array(depth);
    if (c == '"') return Str();
    if (c == 't') return Lit("true");
    if (c == 'f') return Lit("false");
    if (c == 'n') return Lit("null");
    // Any other character lands here too and fails for want of a digit. That is how "[1,]" is
    // refused, its "]" being read as a value.
    return Number();
  }
  bool Object(int depth) {
    out_->push_back('{');
    ++pos_;
    SkipWs();
    if (pos_ < in_.size() && in_[pos_] == '}') {
      out_->push_back('}');
      ++pos_;
      return true;
    }
    while (true) {
      SkipWs();
      if (pos_ >= in_.size() || in_[pos_] != '"' || !Str()) return false;
      SkipWs();
      if (pos_ >= in_.size() || in_[pos_] != ':') return false;
      out_->push_back(':');
      ++pos_;
      SkipWs();
      if (!Value(depth + 1)) return false;
      SkipWs();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == ',') {
        out_->push_back(',');
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        out_->push_back('}');
        ++pos_;
        return true;
      }
      return false;
    }
  }
  bool Array(int depth) {
    out_->push_back('[');
    ++pos_;
    SkipWs();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      out_->push_back(']');
      ++pos_;
      return true;
    }
    while (true) {
      SkipWs();
      if (!Value(depth + 1)) return false;
      SkipWs();
      if (pos_ >= in_.size()) return false;
      if (in_[pos_] == ',') {
        out_->push_back(',');
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        out_->push_back(']');
        ++pos_;
        return true;
      }
      return false;
    }
  }
  bool Str() {
    // Keeps existing escapes as they are; re-escapes what the writer always escapes.
    size_t start = ++pos_;
    while (pos_ < in_.size()) {
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return false;
        const char e = in_[pos_ + 1];
        if (e == 'u') {
          if (pos_ + 6 > in_.size()) return false;
          for (size_t k = pos_ + 2; k < pos_ + 6; ++k) {
            if (!std::isxdigit(static_cast<unsigned char>(in_[k]))) return false;
          }
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return false;  // not an escape JSON knows
        }
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    if (pos_ >= in_.size()) return false;
    std::string_view body = in_.substr(start, pos_ - start);
    ++pos_;
    out_->push_back('"');
    // Escapes in `body` stay as written: backslash sequences are copied through.
    size_t i = 0;
    size_t run = 0;
    while (i < body.size()) {
      if (body[i] == '\\') {
        // A run between escapes holds no quote, backslash or control character, so escaping it
        // changes just "<", ">", "&", U+2028, U+2029 and invalid UTF-8. Cutting at a backslash
        // cannot split a valid UTF-8 sequence.
        AppendEscapedRun(body.substr(run, i - run));
        out_->append(body.substr(i, 2));
        i += 2;
        run = i;
      } else {
        ++i;
      }
    }
    AppendEscapedRun(body.substr(run));
    out_->push_back('"');
    return true;
  }
  void AppendEscapedRun(std::string_view s) { AppendEscaped(out_, s); }
  bool Number() {
    size_t start = pos_;
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    if (pos_ == digits) return false;
    // "0" and "-0" pass; "01" has a leading zero and fails.
    if (in_[digits] == '0' && pos_ - digits > 1) return false;
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      size_t f = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == f) return false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      size_t f = pos_;
      while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
      if (pos_ == f) return false;
    }
    out_->append(in_.substr(start, pos_ - start));
    return true;
  }

  std::string_view in_;
  std::string* out_;
  size_t pos_ = 0;
};

}  // namespace

// The view in raw must not point into the string behind out: appending can move that buffer while
// the text is still being read. On failure the string is cut back to its old length.
bool AppendCompactJson(std::string* out, std::string_view raw) {
  size_t mark = out->size();
  if (Compactor(raw, out).Run()) return true;
  out->resize(mark);
  return false;
}

// Must run before a key or value is written. A value right after its key needs no comma; otherwise
// the innermost container gets one unless this is its first element. At top level the stack is
// empty and nothing is written.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_->push_back(',');
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  // Has to come before the push, so that the comma is decided by the parent and not by the new
  // object.
  BeforeValue();
  out_->push_back('{');
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_->push_back('}');
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_->push_back(']');
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  // The comma before a member is settled at its key; after_key_ then keeps the value from getting
  // another.
  BeforeValue();
  AppendJsonString(out_, key);
  out_->push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view v) {
  BeforeValue();
  AppendJsonString(out_, v);
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_->append(buf, r.ptr);
}

void JsonWriter::Double(double v) {
  BeforeValue();
  if (!AppendJsonDouble(out_, v)) {
    // Stays false for the rest of the writer's life, since nothing sets it back. The null keeps
    // the document well formed.
    ok_ = false;
    out_->append("null");
  }
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_->append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_->append("null");
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  if (!AppendCompactJson(out_, json)) {
    ok_ = false;
    out_->append("null");
  }
}

void JsonWriter::StringMember(std::string_view key, std::string_view v) {
  Key(key);
  String(v);
}

void JsonWriter::IntMember(std::string_view key, int64_t v) {
  Key(key);
  Int(v);
}

void JsonWriter::BoolMember(std::string_view key, bool v) {
  Key(key);
  Bool(v);
}

void JsonWriter::StringMemberOmitEmpty(std::string_view key, std::string_view v) {
  if (!v.empty()) StringMember(key, v);
}

void JsonWriter::IntMemberOmitZero(std::string_view key, int64_t v) {
  if (v != 0) IntMember(key, v);
}

void JsonWriter::BoolMemberOmitFalse(std::string_view key, bool v) {
  if (v) BoolMember(key, v);
}

void JsonWriter::StringMapMemberOmitEmpty(std::string_view key,
                                          const std::map<std::string, std::string>& m) {
  if (m.empty()) return;
  Key(key);
  BeginObject();
  // An empty string inside the map is still written; the omission applies to the map as a whole.
  for (const auto& [k, v] : m) StringMember(k, v);
  EndObject();
}

}  // namespace base
