#include "pkg/plugin/completion_records_lister.h"

#include <simdjson.h>

#include <utility>

#include "base/json_decode.h"
#include "base/json_error.h"
#include "pkg/plugin/completion_records_read_view.h"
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

base::Result<completionRecordPage> decodeCompletionRecordPage(std::string& body) {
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

#undef JSON_TRY

base::Result<completionRecordPage> completionHTTPClient::ListPage(const base::Context& ctx,
                                                                  std::string_view ns,
                                                                  std::string_view continue_token) {
  completionRecordPage page;
  RETURN_IF_ERROR(client_->listPageDecoded(
      ctx, AppGroupVersion(), ns, kCompletionRecordsResource, continue_token,
      kCompletionListPageSize, kCompletionListPageBytes, [&page](std::string& body) -> base::Error {
        base::Result<completionRecordPage> decoded = decodeCompletionRecordPage(body);
        if (!decoded.ok()) return decoded.error();
        page = std::move(decoded).value();
        return {};
      }));
  return page;
}

base::Error completionHTTPClient::Create(const base::Context& ctx, std::string_view ns,
                                         const completionRecordObject& object) {
  completionRecordObject out = object;
  out.api_version = AppGroupVersion();
  out.kind = std::string(kCompletionRecordKind);
  out.metadata.namespace_ = std::string(ns);
  // Our encoder cannot fail: every member is a text, an integer or a map of texts.
  return client_->create(ctx, AppGroupVersion(), ns, kCompletionRecordsResource,
                         encodeCompletionRecordObject(out), kCompletionObjectBytes);
}

base::Result<std::optional<storedCompletionRecord>> completionHTTPClient::Get(
    const base::Context& ctx, std::string_view ns, std::string_view name) {
  base::Result<std::string> body = client_->get(
      ctx, AppGroupVersion(), ns, kCompletionRecordsResource, name, kCompletionObjectBytes);
  if (!body.ok()) {
    const auto* up = base::As<appPlatformUpstreamError>(body.error());
    // Only the host's own answer for an absent object; a bare 404 (a proxy in between, a
    // resource not served) must not read as "create it".
    if (up != nullptr && up->status == 404 && upstreamStatusReasonOf(body.error()) == "NotFound") {
      return std::optional<storedCompletionRecord>();
    }
    return body.error();
  }
  // A failure carries its JSON error, so that it classifies as "invalid-json".
  ASSIGN_OR_RETURN(storedCompletionRecord stored, decodeStoredCompletionRecord(*body));
  return std::optional<storedCompletionRecord>(std::move(stored));
}

base::Error completionHTTPClient::Replace(const base::Context& ctx, std::string_view ns,
                                          std::string_view name, const base::Json& object) {
  return client_->replace(ctx, AppGroupVersion(), ns, kCompletionRecordsResource, name,
                          object.Encode(), kCompletionObjectBytes);
}

}  // namespace plugin
