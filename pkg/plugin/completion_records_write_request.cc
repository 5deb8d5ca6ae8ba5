/*
 * Decodes the body of a completion write with a hand-written recursive-descent JSON reader.
 * decodeCompletionWriteBody checks the size, then gives the bytes to a BodyReader made for that
 * one call, whose ReadRequest walks the outer object and passes each member to ReadMember. A known
 * key fills its field, and another key's value is skipped but still checked for syntax. The
 * methods share one cursor that moves forward over the body and report a fault only as false. The
 * first false ends the walk, and the partly filled request is dropped in favour of one fixed
 * error.
 */
#include "pkg/plugin/completion_records_write_request.h"

#include <charconv>
#include <system_error>

#include "base/error.h"

namespace plugin {

namespace {

// Appends the code point (a surrogate too: three bytes that are not valid UTF-8) encoded in the
// UTF-8 scheme.
void AppendCodePoint(std::string* out, uint32_t cp) {
  // Each branch is one encoded length. 0xE9 takes the two-byte branch: 0xC0 | 3 gives C3 and 0x80
  // | 0x29 gives A9.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, which ReadHex4 takes
// as a fault.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A strict reader of one write body. Each Read/Skip returns false on the first fault; the
// position is then of no further use.
class BodyReader {
 public:
  explicit BodyReader(std::string_view s) : s_(s) {}

  bool ReadRequest(completionWriteRequest* out) {
    SkipSpace();
    if (!Consume('{')) return false;
    SkipSpace();
    // An empty object must be settled here, because the loop below demands a key on every pass.
    if (!Consume('}')) {
      std::string key;
      while (true) {
        SkipSpace();
        if (!ReadString(&key)) return false;
        SkipSpace();
        if (!Consume(':')) return false;
        SkipSpace();
        if (!ReadMember(key, out)) return false;
        SkipSpace();
        // After a comma the loop goes straight back to reading a key, so a trailing comma as in
        // {"a":1,} fails at ReadString.
        if (Consume(',')) continue;
        if (Consume('}')) break;
        return false;
      }
    }
    SkipSpace();
    return i_ == s_.size();
  }

 private:
  // Expects the cursor on the first byte of the value. A branch that succeeds has consumed exactly
  // that value, so ReadRequest can look for a comma or a closing brace next.
  bool ReadMember(std::string_view key, completionWriteRequest* out) {
    if (key == "guideSource") return ReadText(&out->guide_source);
    if (key == "guideId") return ReadText(&out->guide_id);
    if (key == "guideTitle") return ReadText(&out->guide_title);
    if (key == "guideCategory") return ReadText(&out->guide_category);
    if (key == "pathId") return ReadText(&out->path_id);
    if (key == "source") return ReadText(&out->source);
    if (key == "completedAt") return ReadText(&out->completed_at);
    if (key == "platform") return ReadText(&out->platform);
    if (key == "idempotencyKey") return ReadText(&out->idempotency_key);
    if (key == "attemptId") return ReadText(&out->attempt_id);
    if (key == "attemptStartedAt") return ReadText(&out->attempt_started_at);
    // The field is not optional, so null is stored as 0; a null after an earlier number therefore
    // resets it.
    if (key == "completionPercent") {
      std::optional<int64_t> v;
      if (!ReadInteger(&v)) return false;
      out->completion_percent = v.value_or(0);
      return true;
    }
    if (key == "durationMs") return ReadInteger(&out->duration_ms);
    // The body itself is level 1, so a container that is the value of a member opens at level 2.
    return SkipValue(2);
  }

  // A string, or null for empty.
  bool ReadText(std::string* out) {
    // Only the four letters are compared. Trailing characters, as in nullx, are caught by the
    // caller, which then finds neither a comma nor a closing brace.
    if (ConsumeLiteral("null")) {
      out->clear();
      return true;
    }
    return ReadString(out);
  }

  // An integer within signed 64 bits, or null for none.
  bool ReadInteger(std::optional<int64_t>* out) {
    if (ConsumeLiteral("null")) {
      out->reset();
      return true;
    }
    bool integral = false;
    std::string_view token;
    // The JSON grammar is checked first because from_chars alone is looser: it would take 01, and
    // would stop quietly at the point of 1.5. A whole value written as 50.0 is refused too.
    if (!ReadNumber(&token, &integral) || !integral) return false;
    int64_t v = 0;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
    if (ec != std::errc() || end != token.data() + token.size()) return false;  // overflow
    *out = v;
    return true;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; `integral` when neither part follows.
  bool ReadNumber(std::string_view* token, bool* integral) {
    const size_t start = i_;
    Consume('-');
    // For 01 only the 0 is consumed; the 1 left over makes the caller fail when it looks for a
    // separator.
    if (Consume('0')) {
      // a leading zero stands alone
    } else if (!ReadDigits()) {
      return false;
    }
    *integral = true;
    if (Consume('.')) {
      *integral = false;
      if (!ReadDigits()) return false;
    }
    if (Consume('e') || Consume('E')) {
      *integral = false;
      if (!Consume('+')) Consume('-');
      if (!ReadDigits()) return false;
    }
    *token = s_.substr(start, i_ - start);
    return true;
  }

  bool ReadDigits() {
    const size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    // At least one digit is required, which is what refuses "-", "1." and "1e".
    return i_ > start;
  }

  bool ReadString(std::string* out) {
    if (!Consume('"')) return false;
    // Callers reuse one key string across members, so the previous text must go before new bytes
    // are appended.
    out->clear();
    while (i_ < s_.size()) {
      // Where char is signed, bytes from 0x80 up would be negative and fail the control character
      // test below, so the byte is made unsigned first.
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;  // control characters must be escaped
      if (c != '\\') {
        out->push_back(static_cast<char>(c));  // kept as sent, valid UTF-8 or not
        continue;
      }
      if (i_ >= s_.size()) return false;
      switch (s_[i_++]) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!ReadHex4(&unit)) return false;
          // A high surrogate followed by an escaped low one is one code point; any other
          // surrogate stands alone.
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const size_t mark = i_;
            i_ += 2;
            uint32_t low = 0;
            if (!ReadHex4(&low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              // Going back matters when the second escape is itself a high surrogate, since it may
              // still pair with a third.
              i_ = mark;  // read the second escape on its own
            }
          }
          AppendCodePoint(out, unit);
          break;
        }
        default:
          return false;
      }
    }
    return false;  // unterminated
  }

  bool ReadHex4(uint32_t* out) {
    // The cursor never passes the end of the body, so this subtraction cannot wrap around.
    if (s_.size() - i_ < 4) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(s_[i_++]);
      if (h < 0) return false;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    *out = v;
    return true;
  }

  // Skips one well-formed value; a container opened here is at nesting level `level`.
  bool SkipValue(int level) {
    if (i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"': {
        std::string ignored;
        return ReadString(&ignored);
      }
      case '{':
      case '[':
        return SkipContainer(level);
      case 't':
        return ConsumeLiteral("true");
      case 'f':
        return ConsumeLiteral("false");
      case 'n':
        return ConsumeLiteral("null");
      // Any other first byte goes to ReadNumber, which fails unless it finds a minus sign or a
      // digit.
      default: {
        std::string_view token;
        bool integral = false;
        return ReadNumber(&token, &integral);
      }
    }
  }

  bool SkipContainer(int level) {
    // SkipValue and SkipContainer call each other, so this test is what bounds the stack: level 64
    // is accepted and level 65 refused.
    if (level > kCompletionWriteMaxDepth) return false;
    // Reading the byte needs no bounds check because SkipValue, the only caller, has already
    // looked at it.
    const bool object = s_[i_] == '{';
    const char close = object ? '}' : ']';
    ++i_;
    SkipSpace();
    if (Consume(close)) return true;
    std::string key;
    while (true) {
      SkipSpace();
      if (object) {
        if (!ReadString(&key)) return false;
        SkipSpace();
        if (!Consume(':')) return false;
        SkipSpace();
      }
      if (!SkipValue(level + 1)) return false;
      SkipSpace();
      if (Consume(',')) continue;
      // Looks only for the bracket that matches the opening one, so [1} fails here.
      return Consume(close);
    }
  }

  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }

  bool Consume(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  bool ConsumeLiteral(std::string_view lit) {
    if (s_.substr(i_, lit.size()) != lit) return false;
    i_ += lit.size();
    return true;
  }

  // A view, not a copy: the body must stay alive and unchanged while the reader is in use.
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

base::Result<completionWriteRequest> decodeCompletionWriteBody(std::string_view body) {
  completionWriteRequest req;
  // The size is tested first, so an oversized body is refused without being scanned.
  if (body.size() > kCompletionWriteBodyLimit || !BodyReader(body).ReadRequest(&req)) {
    return base::Error::New(base::Code::kInvalidArgument, "invalid request body");
  }
  return req;
}

}  // namespace plugin
