// Decoding a completion-record list page into read views (see completion_records_lister.h).
#include "pkg/plugin/completion_records_lister.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/json_decode.h"
#include "base/json_error.h"
#include "pkg/plugin/completion_records_read_view.h"
#include "pkg/plugin/completion_records_time.h"
#include "pkg/plugin/guide_diagnostics.h"
#include "pkg/plugin/settings.h"

namespace plugin {

namespace {

#define JSON_TRY(expr, context)                                      \
  do {                                                               \
    if (auto _json_code = (expr); _json_code != simdjson::SUCCESS) { \
      return base::JsonDecodeError(_json_code, context);             \
    }                                                                \
  } while (0)

// The two annotations a read view takes, as views into the parser's string buffer (valid until
// the parser reads the next document).
struct itemAnnotations {
  std::string_view updated_timestamp;
  std::string_view attempt_started_at;
};

// A text value or null (which leaves `*out` as it is); anything else is a type error.
base::Error OptionalText(simdjson::ondemand::value& v, std::string_view* out) {
  if (base::IsJsonNull(v)) return {};
  JSON_TRY(v.get_string().get(*out), "annotations");
  return {};
}

base::Error DecodeAnnotations(simdjson::ondemand::value& v, const Settings& settings,
                              itemAnnotations* out) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj), "annotations");
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field), "annotations");
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key), "annotations");
    simdjson::ondemand::value value = field.value();
    // Every annotation must be a text, as the host writes them; only two are kept.
    std::string_view text;
    RETURN_IF_ERROR(OptionalText(value, &text));
    if (key == settings.updated_timestamp_annotation) {
      out->updated_timestamp = text;
    } else if (key == settings.attempt_started_at_annotation) {
      out->attempt_started_at = text;
    }
  }
  return {};
}

base::Error DecodeItemMetadata(simdjson::ondemand::value& v, const Settings& settings,
                               itemAnnotations* out) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj), "item metadata");
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field), "item metadata");
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key), "item metadata");
    simdjson::ondemand::value value = field.value();
    if (key == "annotations") {
      RETURN_IF_ERROR(DecodeAnnotations(value, settings, out));
    } else {
      RETURN_IF_ERROR(base::SkipJsonValue(value));
    }
  }
  return {};
}

base::Error SpecFailure(const base::Error& err) {
  return GuideProxyFailure("invalid-json", 200,
                           base::Errorf("completion records: decode spec: {}", err));
}

// One item into `out`. An absent or null "spec" leaves the record empty (a record without a user
// that the index skips); a spec that is not an object, or whose members have the wrong types,
// fails as "completion records: decode spec: ...".
base::Error DecodeItem(simdjson::ondemand::value& v, const Settings& settings,
                       completionRecordSpec* out) {
  itemAnnotations annotations;
  if (!base::IsJsonNull(v)) {
    simdjson::ondemand::object obj;
    JSON_TRY(v.get_object().get(obj), "item");
    for (auto field_result : obj) {
      simdjson::ondemand::field field;
      JSON_TRY(std::move(field_result).get(field), "item");
      std::string_view key;
      JSON_TRY(field.unescaped_key().get(key), "item");
      simdjson::ondemand::value value = field.value();
      if (key == "metadata") {
        RETURN_IF_ERROR(DecodeItemMetadata(value, settings, &annotations));
      } else if (key == "spec") {
        // A repeated "spec" replaces the earlier one, as a repeated member does everywhere.
        *out = completionRecordSpec();
        if (base::Error err = decodeCompletionRecordSpec(value, out); !err.ok()) {
          return SpecFailure(err);
        }
      } else {
        RETURN_IF_ERROR(base::SkipJsonValue(value));
      }
    }
  }
  // After the whole item: the annotations may stand before or after the "spec" member.
  setCompletionRecordAnnotations(out, annotations.updated_timestamp,
                                 annotations.attempt_started_at);
  return {};
}

base::Error DecodeListMetadata(simdjson::ondemand::value& v, std::string* continue_token) {
  if (base::IsJsonNull(v)) return {};
  simdjson::ondemand::object obj;
  JSON_TRY(v.get_object().get(obj), "list metadata");
  for (auto field_result : obj) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field), "list metadata");
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key), "list metadata");
    simdjson::ondemand::value value = field.value();
    if (key == "continue") {
      RETURN_IF_ERROR(base::ReadJsonOptionalString(value, continue_token));
    } else {
      RETURN_IF_ERROR(base::SkipJsonValue(value));
    }
  }
  return {};
}

}  // namespace

base::Result<completionRecordPage> decodeCompletionRecordPageOnDemand(std::string& body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  thread_local simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  JSON_TRY(parser.iterate(simdjson::padded_string_view(body.data(), body.size(), body.capacity()))
               .get(doc),
           "list");
  simdjson::ondemand::object root;
  JSON_TRY(doc.get_object().get(root), "list");
  const Settings& settings = CurrentSettings();
  completionRecordPage page;
  for (auto field_result : root) {
    simdjson::ondemand::field field;
    JSON_TRY(std::move(field_result).get(field), "list");
    std::string_view key;
    JSON_TRY(field.unescaped_key().get(key), "list");
    simdjson::ondemand::value value = field.value();
    if (key == "metadata") {
      RETURN_IF_ERROR(DecodeListMetadata(value, &page.continue_token));
    } else if (key == "items") {
      page.records.clear();
      if (base::IsJsonNull(value)) continue;
      simdjson::ondemand::array items;
      JSON_TRY(value.get_array().get(items), "items");
      for (auto item_result : items) {
        simdjson::ondemand::value item;
        JSON_TRY(item_result.get(item), "items");
        RETURN_IF_ERROR(DecodeItem(item, settings, &page.records.emplace_back()));
      }
    } else {
      RETURN_IF_ERROR(base::SkipJsonValue(value));
    }
  }
  if (!base::JsonDocumentAtEnd(doc)) {
    return base::JsonSyntaxError("list: content after the list object");
  }
  return page;
}

namespace {

namespace dom = simdjson::dom;

// The fast path reads a page that simdjson's DOM parser has already checked as a whole (every
// value, the literals, numbers, escapes and the end of the document), with the kernel that
// simdjson chose for this CPU at start. It vouches only for pages it reads in full exactly as the
// On-Demand decoder would; anything else (a member of an unexpected type, an integer that is not
// a plain 64-bit one, a page the parser refuses) is left to the On-Demand decoder, whose verdict
// and message stand.
//
// Nesting is bounded below the On-Demand decoder's bound for a skipped value, so that a page
// accepted here is never one it refuses as nested too deeply.
constexpr size_t kFastPathMaxDepth = 256;
// The parser kept per thread is sized for pages of up to this many bytes; a larger page parses
// with a parser of its own, freed with it.
constexpr size_t kKeptParserBytes = size_t{1} << 20;

// A text or null (leaves `*out` as it is); false for anything else. `Text` is std::string (a
// copy) or std::string_view (a view into the parser's string buffer).
template <class Text>
bool FastOptionalText(dom::element v, Text* out) {
  std::string_view s;
  if (v.is_null()) return true;
  if (v.get_string().get(s) != simdjson::SUCCESS) return false;
  *out = s;
  return true;
}

// A plain integer within signed 64 bits, or null. A fraction, an exponent or a value past
// signed 64 bits is parsed as another type and refused here.
bool FastOptionalInt64(dom::element v, int64_t* out) {
  if (v.is_null()) return true;
  if (v.type() != dom::element_type::INT64) return false;
  return v.get_int64().get(*out) == simdjson::SUCCESS;
}

// `Rec` is completionRecordSpec or completionRecordRef: the members have the same names.
template <class Rec>
bool FastSpec(dom::element v, Rec* out) {
  using Text = std::remove_reference_t<decltype(out->user_id)>;
  if (v.is_null()) return true;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair field : obj) {
    const std::string_view key = field.key;
    Text* text = nullptr;
    int64_t* number = nullptr;
    // Dispatch on the length first: most keys are told apart by it.
    switch (key.size()) {
      case 6:
        if (key == "userId") text = &out->user_id;
        if (key == "pathId") text = &out->path_id;
        if (key == "source") text = &out->source;
        break;
      case 7:
        if (key == "guideId") text = &out->guide_id;
        break;
      case 9:
        if (key == "userLogin") text = &out->user_login;
        break;
      case 10:
        if (key == "guideTitle") text = &out->guide_title;
        if (key == "recordedAt") text = &out->recorded_at;
        break;
      case 11:
        if (key == "guideSource") text = &out->guide_source;
        if (key == "completedAt") text = &out->completed_at;
        break;
      case 13:
        if (key == "guideCategory") text = &out->guide_category;
        break;
      case 15:
        if (key == "userDisplayName") text = &out->user_display_name;
        if (key == "durationSeconds") number = &out->duration_seconds;
        break;
      case 17:
        if (key == "completionPercent") number = &out->completion_percent;
        break;
      default:
        break;
    }
    if (text != nullptr && !FastOptionalText(field.value, text)) return false;
    if (number != nullptr && !FastOptionalInt64(field.value, number)) return false;
  }
  return true;
}

bool FastAnnotations(dom::element v, const Settings& settings, itemAnnotations* out) {
  if (v.is_null()) return true;
  dom::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (dom::key_value_pair field : obj) {
    std::string_view text;
    if (!FastOptionalText(field.value, &text)) return false;
    if (field.key == settings.updated_timestamp_annotation) {
      out->updated_timestamp = text;
    } else if (field.key == settings.attempt_started_at_annotation) {
      out->attempt_started_at = text;
    }
  }
  return true;
}

// setCompletionRecordAnnotations for a record read in place.
void SetAnnotations(completionRecordRef* out, std::string_view updated_timestamp,
                    std::string_view attempt_started_at) {
  out->last_updated_at = !updated_timestamp.empty() && parseCompletionTime(updated_timestamp)
                             ? updated_timestamp
                             : out->recorded_at;
  out->attempt_started_at = attempt_started_at;
}
void SetAnnotations(completionRecordSpec* out, std::string_view updated_timestamp,
                    std::string_view attempt_started_at) {
  setCompletionRecordAnnotations(out, updated_timestamp, attempt_started_at);
}

// `out` is a record as constructed; a repeated "spec" replaces the earlier one.
template <class Rec>
bool FastItem(dom::element v, const Settings& settings, Rec* out) {
  itemAnnotations annotations;
  bool spec_seen = false;
  if (!v.is_null()) {
    dom::object obj;
    if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
    for (dom::key_value_pair field : obj) {
      if (field.key == "metadata") {
        if (field.value.is_null()) continue;
        dom::object metadata;
        if (field.value.get_object().get(metadata) != simdjson::SUCCESS) return false;
        for (dom::key_value_pair m : metadata) {
          if (m.key == "annotations" && !FastAnnotations(m.value, settings, &annotations)) {
            return false;
          }
        }
      } else if (field.key == "spec") {
        if (spec_seen) *out = Rec();
        spec_seen = true;
        if (!FastSpec(field.value, out)) return false;
      }
    }
  }
  SetAnnotations(out, annotations.updated_timestamp, annotations.attempt_started_at);
  return true;
}

// Applies `f` to every text member of a record, in one fixed order.
template <class Rec, class F>
void ForEachText(Rec& r, F f) {
  f(r.user_id);
  f(r.user_login);
  f(r.user_display_name);
  f(r.guide_id);
  f(r.guide_source);
  f(r.guide_title);
  f(r.guide_category);
  f(r.path_id);
  f(r.source);
  f(r.completed_at);
  f(r.recorded_at);
  f(r.last_updated_at);
  f(r.attempt_started_at);
}

// Copies every text that the records view into one block that `page` owns, and points the
// records at it. A text that views the same bytes as the one before it (the last update that
// is the record's "recordedAt") shares its copy.
void OwnTexts(completionRecordPageView& page) {
  size_t total = 0;
  for (completionRecordRef& r : page.records) {
    ForEachText(r, [&](std::string_view s) { total += s.size(); });
  }
  page.text = std::make_unique_for_overwrite<char[]>(std::max<size_t>(total, 1));
  page.text_size = total;
  char* at = page.text.get();
  for (completionRecordRef& r : page.records) {
    std::string_view from;  // the last text copied, and where it went
    std::string_view to;
    ForEachText(r, [&](std::string_view& s) {
      if (s.empty()) {
        s = {};
        return;
      }
      if (s.data() == from.data() && s.size() == from.size()) {
        s = to;
        return;
      }
      from = s;
      std::memcpy(at, s.data(), s.size());
      s = to = std::string_view(at, s.size());
      at += s.size();
    });
  }
}

// The page, or nothing when the fast path cannot vouch for it. A page read in place views the
// parser's string buffer until its texts are copied into the page's own block.
template <class Page>
std::optional<Page> FastPage(std::string& body) {
  thread_local dom::parser kept;
  std::optional<dom::parser> own;
  dom::parser* parser = &kept;
  if (body.size() > kKeptParserBytes) {
    parser = &own.emplace();
    if (parser->allocate(body.size(), kFastPathMaxDepth) != simdjson::SUCCESS) return std::nullopt;
  } else if (kept.capacity() < body.size() || kept.max_depth() != kFastPathMaxDepth) {
    const size_t capacity =
        std::min(std::bit_ceil(std::max<size_t>(body.size(), 4096)), kKeptParserBytes);
    if (kept.allocate(capacity, kFastPathMaxDepth) != simdjson::SUCCESS) return std::nullopt;
  }
  dom::element root;
  if (parser->parse(body.data(), body.size(), false).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  dom::object list;
  if (root.get_object().get(list) != simdjson::SUCCESS) return std::nullopt;
  const Settings& settings = CurrentSettings();
  Page page;
  for (dom::key_value_pair field : list) {
    if (field.key == "metadata") {
      if (field.value.is_null()) continue;
      dom::object metadata;
      if (field.value.get_object().get(metadata) != simdjson::SUCCESS) return std::nullopt;
      for (dom::key_value_pair m : metadata) {
        if (m.key == "continue" && !FastOptionalText(m.value, &page.continue_token)) {
          return std::nullopt;
        }
      }
    } else if (field.key == "items") {
      page.records.clear();
      if (field.value.is_null()) continue;
      dom::array items;
      if (field.value.get_array().get(items) != simdjson::SUCCESS) return std::nullopt;
      page.records.reserve(items.size());
      for (dom::element item : items) {
        if (!FastItem(item, settings, &page.records.emplace_back())) return std::nullopt;
      }
    }
  }
  if constexpr (std::is_same_v<Page, completionRecordPageView>) OwnTexts(page);
  return page;
}

}  // namespace

base::Result<completionRecordPage> decodeCompletionRecordPage(std::string& body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  if (auto page = FastPage<completionRecordPage>(body)) return std::move(*page);
  return decodeCompletionRecordPageOnDemand(body);
}

base::Result<completionRecordPageView> decodeCompletionRecordPageView(std::string& body) {
  body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  if (auto page = FastPage<completionRecordPageView>(body)) return std::move(*page);
  ASSIGN_OR_RETURN(completionRecordPage page, decodeCompletionRecordPageOnDemand(body));
  return completionRecordPageView::CopyOf(page);
}

completionRecordPageView completionRecordPageView::CopyOf(const completionRecordPage& page) {
  completionRecordPageView out;
  out.continue_token = page.continue_token;
  out.records.reserve(page.records.size());
  for (const completionRecordSpec& r : page.records) {
    out.records.push_back(completionRecordRef::Of(r));
  }
  OwnTexts(out);
  return out;
}

completionRecordRef completionRecordRef::Of(const completionRecordSpec& r) {
  return {r.user_id,          r.user_login,      r.user_display_name, r.guide_id,
          r.guide_source,     r.guide_title,     r.guide_category,    r.path_id,
          r.source,           r.completed_at,    r.recorded_at,       r.completion_percent,
          r.duration_seconds, r.last_updated_at, r.attempt_started_at};
}

completionRecordSpec completionRecordRef::ToSpec() const {
  completionRecordSpec out;
  out.user_id = user_id;
  out.user_login = user_login;
  out.user_display_name = user_display_name;
  out.guide_id = guide_id;
  out.guide_source = guide_source;
  out.guide_title = guide_title;
  out.guide_category = guide_category;
  out.path_id = path_id;
  out.source = source;
  out.completed_at = completed_at;
  out.recorded_at = recorded_at;
  out.completion_percent = completion_percent;
  out.duration_seconds = duration_seconds;
  out.last_updated_at = last_updated_at;
  out.attempt_started_at = attempt_started_at;
  return out;
}

#undef JSON_TRY

}  // namespace plugin
