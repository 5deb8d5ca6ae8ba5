#include "pkg/plugin/app_platform_list.h"

#include <simdjson.h>

#include <optional>
#include <utility>

#include "base/json_decode.h"
#include "base/json_error.h"

namespace plugin {

namespace {

// The largest answer parsed with a thread's own parser: a page of 500 typical records (about
// 0.4 MiB) fits. A larger answer gets a parser of its own, so that no worker thread keeps
// buffers of several times the largest page it ever read.
constexpr size_t kThreadParserBytes = 1 << 20;

#define JSON_TRY(expr)                                               \
  do {                                                               \
    if (auto _json_code = (expr); _json_code != simdjson::SUCCESS) { \
      return base::JsonDecodeError(_json_code);                      \
    }                                                                \
  } while (0)

// Calls `fn(key, value)` for each member of `obj`, in order; stops at the first error.
template <class F>
base::Error ForEachMember(simdjson::ondemand::object& obj, F&& fn) {
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field));
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key));
    simdjson::ondemand::value value = field.value();
    RETURN_IF_ERROR(fn(key, value));
  }
  return {};
}

// The same for a value that must be an object; null counts as one without members.
template <class F>
base::Error ForEachMember(simdjson::ondemand::value& v, F&& fn) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj));
  return ForEachMember(obj, std::forward<F>(fn));
}

base::Error DecodeListMetadata(simdjson::ondemand::value& v, std::string* continue_token) {
  return ForEachMember(v, [&](std::string_view key, simdjson::ondemand::value& value) {
    return key == "continue" ? base::ReadJsonOptionalString(value, continue_token) : base::Error();
  });
}

base::Error DecodeItemMetadata(simdjson::ondemand::value& v, appPlatformListItem* item) {
  return ForEachMember(v, [&](std::string_view key, simdjson::ondemand::value& value) {
    if (key == "name") return base::ReadJsonOptionalString(value, &item->name);
    if (key == "resourceVersion") {
      return base::ReadJsonOptionalString(value, &item->resource_version);
    }
    if (key != "annotations") return base::Error();
    return ForEachMember(value, [&](std::string_view a_key, simdjson::ondemand::value& a_value) {
      std::string text;
      RETURN_IF_ERROR(base::ReadJsonOptionalString(a_value, &text));
      item->annotations[std::string(a_key)] = std::move(text);
      return base::Error();
    });
  });
}

base::Error DecodeItem(simdjson::ondemand::value& v, appPlatformListItem* item) {
  return ForEachMember(v, [&](std::string_view key, simdjson::ondemand::value& value) {
    if (key == "metadata") return DecodeItemMetadata(value, item);
    if (key == "spec") return base::ReadJsonRaw(value, &item->spec);
    if (key == "status") return base::ReadJsonRaw(value, &item->status);
    return base::Error();
  });
}

// Decodes a list answer into `page` or, when it is null, into `raw`. Unknown keys are ignored.
base::Error DecodeListPage(std::string& body, appPlatformListPage* page,
                           appPlatformRawListPage* raw) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  thread_local simdjson::ondemand::parser kept(kThreadParserBytes);
  std::optional<simdjson::ondemand::parser> own;
  simdjson::ondemand::parser& parser =
      base::BoundedParser(kept, kThreadParserBytes, body.size(), &own);
  simdjson::ondemand::document doc;
  JSON_TRY(parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity()))
               .get(doc));
  simdjson::ondemand::object root;
  JSON_TRY(doc.get_object().get(root));
  std::string& continue_token = page ? page->continue_token : raw->continue_token;
  RETURN_IF_ERROR(ForEachMember(root, [&](std::string_view key, simdjson::ondemand::value& value) {
    if (key == "metadata") return DecodeListMetadata(value, &continue_token);
    if (key != "items") return base::Error();
    if (page) page->items.clear();
    if (raw) raw->items.clear();
    if (base::IsJsonNull(value)) return base::Error();
    simdjson::ondemand::array items;
    JSON_TRY(value.get_array().get(items));
    for (auto item_result : items) {
      simdjson::ondemand::value item;
      JSON_TRY(item_result.get(item));
      if (page) {
        RETURN_IF_ERROR(DecodeItem(item, &page->items.emplace_back()));
      } else {
        RETURN_IF_ERROR(base::ReadJsonRaw(item, &raw->items.emplace_back()));
      }
    }
    return base::Error();
  }));
  // Anything after the list object (another value) makes the answer malformed.
  if (!base::JsonDocumentAtEnd(doc)) {
    return base::JsonSyntaxError("content after the list object");
  }
  return {};
}

#undef JSON_TRY

}  // namespace

base::Result<appPlatformListPage> DecodeAppPlatformListPage(std::string& body) {
  appPlatformListPage page;
  RETURN_IF_ERROR(DecodeListPage(body, &page, nullptr));
  return page;
}

base::Result<appPlatformRawListPage> DecodeAppPlatformRawListPage(std::string& body) {
  appPlatformRawListPage page;
  RETURN_IF_ERROR(DecodeListPage(body, nullptr, &page));
  return page;
}

namespace {

// A cursor over the first bytes of a list answer, for PeekListContinueToken. Every step fails
// (returns false) at the end of its window.
class listPeek {
 public:
  explicit listPeek(std::string_view body) : s_(body.substr(0, kPeekBytes)) {}

  bool Skip(char c) {
    SkipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool At(char c) {
    SkipSpace();
    return i_ < s_.size() && s_[i_] == c;
  }
  // A string without escapes, after its opening quote.
  bool PlainString(std::string_view* out) {
    if (!Skip('"')) return false;
    const size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      if (s_[i_] == '\\') return false;
      if (s_[i_] == '"') {
        *out = s_.substr(start, i_ - start);
        ++i_;
        return true;
      }
    }
    return false;
  }
  // Passes over one value of any kind, nested values included.
  bool SkipValue() {
    SkipSpace();
    int depth = 0;
    for (; i_ < s_.size(); ++i_) {
      const char c = s_[i_];
      if (c == '"') {
        for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
          if (s_[i_] == '\\') ++i_;
        }
        if (i_ >= s_.size()) return false;
        if (depth == 0) {
          ++i_;
          return true;
        }
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) return true;  // the end of the enclosing value: a scalar ended
        if (--depth == 0) {
          ++i_;
          return true;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return true;
      }
    }
    return false;
  }

 private:
  static constexpr size_t kPeekBytes = size_t{64} * 1024;
  void SkipSpace() {
    while (i_ < s_.size() &&
           (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
      ++i_;
    }
  }
  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string_view PeekListContinueToken(std::string_view body) {
  listPeek p(body);
  if (!p.Skip('{')) return {};
  // The members of the list object up to "metadata"; "items" first means no token in time.
  for (bool first = true;; first = false) {
    if (!first && !p.Skip(',')) return {};
    std::string_view key;
    if (!p.PlainString(&key) || !p.Skip(':')) return {};
    if (key == "items") return {};
    if (key != "metadata") {
      if (!p.SkipValue()) return {};
      continue;
    }
    if (!p.Skip('{') || p.At('}')) return {};
    for (bool member_first = true;; member_first = false) {
      if (!member_first && !p.Skip(',')) return {};
      std::string_view member;
      if (!p.PlainString(&member) || !p.Skip(':')) return {};
      if (member == "continue") {
        std::string_view token;
        return p.PlainString(&token) ? token : std::string_view();
      }
      if (!p.SkipValue()) return {};
    }
  }
}

}  // namespace plugin
