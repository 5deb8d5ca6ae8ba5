/*
 * Pins the stored format of completion records and how they are read back. Encoded specs and
 * objects are compared as whole strings, so a change in member order, escaping or omitted keys
 * fails a test, and record names are compared with fixed digests. The decoding tests cover both
 * readers: decodeStoredCompletionRecord, which keeps the raw object beside a typed spec, and
 * decodeCompletionRecordSpec, which fills the read view and is reached through the DecodeView
 * helper. Bad input must carry a JSON error that diagnostics can classify, even after further
 * wrapping.
 */
#include "pkg/plugin/completion_records_model.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json_error.h"
#include "pkg/plugin/completion_records_read_view.h"
#include "pkg/plugin/guide_diagnostics.h"

namespace plugin {
namespace {

// Gives the encoder its harder inputs: a title with characters that get escaped, an empty path
// that must still be written, and the smallest 64-bit integer. schema_version is left at its
// default of 1.
completionRecordWriteSpec FullSpec() {
  completionRecordWriteSpec s;
  s.guide_id = "g-1";
  s.guide_source = "docs";
  s.guide_title = "A <b> & c";
  s.path_id = "";
  s.source = "manual";
  s.completed_at = "2025-03-04T04:06:07Z";
  s.duration_seconds = 61;
  s.completion_percent = 100;
  s.guide_category = "interactive";
  s.platform = "oss";
  s.user_id = "user-1";
  s.user_login = "alice";
  s.user_display_name = "Alice";
  s.recorded_at = "2025-03-04T05:06:07Z";
  // Written as a subtraction because 9223372036854775808 does not fit a signed 64-bit literal, so
  // the minimum cannot be spelled directly.
  s.org_id = -9223372036854775807 - 1;
  s.stack_namespace = "stacks-7";
  s.attempt_started_at = "2025-03-04T04:00:00Z";  // never encoded
  return s;
}

TEST(CompletionRecordModelTest, WriteSpecKeysInExactOrder) {
  std::string out;
  base::JsonWriter w(&out);
  EncodeJSON(w, FullSpec());
  EXPECT_EQ(out,
            R"({"guideId":"g-1","guideSource":"docs","guideTitle":"A \u003cb\u003e \u0026 c",)"
            R"("pathId":"","source":"manual","completedAt":"2025-03-04T04:06:07Z",)"
            R"("durationSeconds":61,"completionPercent":100,"guideCategory":"interactive",)"
            R"("platform":"oss","userId":"user-1","userLogin":"alice","userDisplayName":"Alice",)"
            R"("recordedAt":"2025-03-04T05:06:07Z","orgId":-9223372036854775808,)"
            R"("stackNamespace":"stacks-7","schemaVersion":1})");

  // A partial attempt record: "completedAt" left out, every other key kept even when empty.
  completionRecordWriteSpec partial;
  // Everything else keeps its default, so the expected text shows which empty members are still
  // written and that schemaVersion starts at 1.
  partial.source = "objectives";
  out.clear();
  // A second writer is used because the first has already written a complete top-level object.
  base::JsonWriter w2(&out);
  EncodeJSON(w2, partial);
  EXPECT_EQ(out,
            R"({"guideId":"","guideSource":"","guideTitle":"","pathId":"","source":"objectives",)"
            R"("durationSeconds":0,"completionPercent":0,"guideCategory":"","platform":"",)"
            R"("userId":"","userLogin":"","userDisplayName":"","recordedAt":"","orgId":0,)"
            R"("stackNamespace":"","schemaVersion":1})");
}

// Encodes the same object twice, without and then with annotations, so the only difference between
// the two expected strings is that member.
TEST(CompletionRecordModelTest, ObjectKeysInExactOrderAndAnnotationsLeftOutWhenNone) {
  completionRecordObject obj;
  obj.api_version = "stridewellbackend.ext.norvale.com/v1alpha1";
  obj.metadata.name = "completion-0123";
  obj.metadata.namespace_ = "stacks-7";
  obj.spec.source = "skipped";
  const std::string spec_json =
      R"({"guideId":"","guideSource":"","guideTitle":"","pathId":"","source":"skipped",)"
      R"("durationSeconds":0,"completionPercent":0,"guideCategory":"","platform":"",)"
      R"("userId":"","userLogin":"","userDisplayName":"","recordedAt":"","orgId":0,)"
      R"("stackNamespace":"","schemaVersion":1})";
  // With no annotations the key is missing altogether, not present as an empty object.
  EXPECT_EQ(encodeCompletionRecordObject(obj),
            R"({"apiVersion":"stridewellbackend.ext.norvale.com/v1alpha1",)"
            R"("kind":"CompletionRecord","metadata":{"name":"completion-0123",)"
            R"("namespace":"stacks-7"},"spec":)" +
                spec_json + "}");
  // The key starting with "z" is listed first here but expected last: the map sorts its keys, so
  // the order in which they are added does not reach the output.
  obj.metadata.annotations = {
      {"z.example/b", "2"}, {"stridewell.norvale.com/attempt-started-at", "2025-03-04T04:00:00Z"}};
  EXPECT_EQ(encodeCompletionRecordObject(obj),
            R"({"apiVersion":"stridewellbackend.ext.norvale.com/v1alpha1",)"
            R"("kind":"CompletionRecord","metadata":{"name":"completion-0123",)"
            R"("namespace":"stacks-7","annotations":{)"
            R"("stridewell.norvale.com/attempt-started-at":"2025-03-04T04:00:00Z",)"
            R"("z.example/b":"2"}},"spec":)" +
                spec_json + "}");
}

// The name is how the same completion is found again, so these digests are fixed values: a failure
// here means that existing records would be looked up under other names.
TEST(CompletionRecordModelTest, RecordNamesAreTruncatedDigestsOfTheirInputs) {
  // Expected values from an independent SHA-256 of the same bytes.
  EXPECT_EQ(completionRecordName("user-1", "key-1"), "completion-23935cd28fed86702cd27cecba8b5d28");
  // Only the user differs from the first case, so two users sending the same key get separate
  // records.
  EXPECT_EQ(completionRecordName("user-2", "key-1"), "completion-eab1bb8f622a86a5827298599ead8699");
  EXPECT_EQ(completionAttemptRecordName("user-1", "att-1"),
            "completion-1e2876c0891e023ebd484064aa2c43c8");
  // 11 characters of "completion-" and 32 hex digits make 43.
  EXPECT_EQ(completionRecordName("user-1", "key-1").size(), 43u);
  // Hashed by length: zero bytes count, and an input is never cut at one.
  EXPECT_EQ(completionRecordName(std::string_view("u\0", 2), "k"),
            "completion-07c79d4edbdba1384a07a6046a52bc01");
  // An empty key is not refused; the user and the separating zero byte are still hashed.
  EXPECT_EQ(completionRecordName("u", ""), "completion-0199707edb6e99e3d874ff272404e057");
  // A view cut at its zero byte would be just "u", and the two names would be equal.
  EXPECT_NE(completionRecordName(std::string_view("u\0x", 3), "k"), completionRecordName("u", "k"));
  // Nothing is trimmed: a key with a trailing space names another record.
  EXPECT_NE(completionRecordName("user-1", "key-1 "), completionRecordName("user-1", "key-1"));
  // An attempt's record is not the completion record of the same text.
  EXPECT_NE(completionAttemptRecordName("user-1", "k"), completionRecordName("user-1", "k"));
}

// An update sends the raw object back, so whatever this type does not know must survive the round
// trip unchanged.
TEST(CompletionRecordModelTest, StoredRecordKeepsExactNumbersAndDropsManagedFields) {
  // "extra" and the exponent in "status" would lose their spelling if read as doubles, and "big"
  // exceeds 64 bits. None of them is a known spec key, so they matter only to the raw object.
  // orgId is above the 32-bit range.
  const std::string body =
      R"({"apiVersion":"g/v1alpha1","kind":"CompletionRecord","metadata":{"name":"n",)"
      R"("resourceVersion":"17","managedFields":[{"manager":"x"}],)"
      R"("annotations":{"a/attempt-started-at":"t"}},"spec":{"guideId":"g","userId":"u",)"
      R"("guideSource":"docs","completionPercent":60,"durationSeconds":0,"orgId":12345678901,)"
      R"("schemaVersion":1,"completedAt":null,"extra":1.50,"big":123456789012345678901234},)"
      R"("status":{"x":1.0e+2}})";
  base::Result<storedCompletionRecord> rec = decodeStoredCompletionRecord(body);
  ASSERT_TRUE(rec.ok()) << rec.error().Message();
  EXPECT_EQ(rec->spec.guide_id, "g");
  EXPECT_EQ(rec->spec.user_id, "u");
  EXPECT_EQ(rec->spec.completion_percent, 60);
  EXPECT_EQ(rec->spec.org_id, 12345678901);
  EXPECT_EQ(rec->spec.schema_version, 1);
  // The null "completedAt" reads as empty text in the spec, while the raw object below still holds
  // the null.
  EXPECT_EQ(rec->spec.completed_at, "");
  // Members keep their stored order and numbers their text, so the result equals the input except
  // for "managedFields".
  EXPECT_EQ(rec->raw.Encode(),
            R"({"apiVersion":"g/v1alpha1","kind":"CompletionRecord","metadata":{"name":"n",)"
            R"("resourceVersion":"17","annotations":{"a/attempt-started-at":"t"}},)"
            R"("spec":{"guideId":"g","userId":"u","guideSource":"docs","completionPercent":60,)"
            R"("durationSeconds":0,"orgId":12345678901,"schemaVersion":1,"completedAt":null,)"
            R"("extra":1.50,"big":123456789012345678901234},"status":{"x":1.0e+2}})");

  // No spec, or a null one, is an empty spec; a stored spec without "schemaVersion" holds 0.
  for (const char* b : {R"({"metadata":{}})", R"({"spec":null})", R"({"spec":{}})"}) {
    SCOPED_TRACE(b);
    base::Result<storedCompletionRecord> r = decodeStoredCompletionRecord(b);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->spec.guide_id, "");
    // A new write spec starts at 1, so 0 shows that a missing version is not taken for the current
    // one.
    EXPECT_EQ(r->spec.schema_version, 0);
  }
}

// Each body fails at one of two stages, and the prefix tells which.
TEST(CompletionRecordModelTest, StoredRecordFailuresClassifyAsInvalidJson) {
  struct Case {
    const char* body;
    const char* prefix;
  };
  // The whole body is parsed before the spec is looked at, so 01 inside "spec" is still an object
  // failure. An absent spec is allowed, but a body of null is not. 60.0 and 1e3 are refused for
  // their spelling, and 9223372036854775808 for being one above the largest signed 64-bit integer.
  const Case cases[] = {
      {"", "completion records: decode object: "},
      {"{", "completion records: decode object: "},
      {"{} {}", "completion records: decode object: "},
      {"[]", "completion records: decode object: "},
      {"null", "completion records: decode object: "},
      {R"({"spec":{"a":01}})", "completion records: decode object: "},
      {R"({"spec":"x"})", "completion records: decode spec: "},
      {R"({"spec":[]})", "completion records: decode spec: "},
      {R"({"spec":{"guideId":5}})", "completion records: decode spec: "},
      {R"({"spec":{"completionPercent":"60"}})", "completion records: decode spec: "},
      {R"({"spec":{"completionPercent":60.0}})", "completion records: decode spec: "},
      {R"({"spec":{"orgId":1e3}})", "completion records: decode spec: "},
      {R"({"spec":{"orgId":9223372036854775808}})", "completion records: decode spec: "},
      {R"({"spec":{"userId":{}}})", "completion records: decode spec: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<storedCompletionRecord> r = decodeStoredCompletionRecord(c.body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().rfind(c.prefix, 0), 0u) << r.error().Message();
    // The error has already been wrapped with a prefix by the decoder; it must still be recognised
    // as a JSON error.
    EXPECT_TRUE(base::IsJsonError(r.error()));
    EXPECT_EQ(classifyGuideProxyError(r.error()).reason, "invalid-json");
    // Wraps the error once more, as a caller might, to show that the classification follows the
    // carried detail and not the start of the message.
    std::optional<guideProxyDiagnostic> d =
        appPlatformDiagnostic(base::Errorf("get: {}", r.error()), "completionrecords", "get");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->outcome, "error");
    EXPECT_EQ(d->reason, "invalid-json");
  }
}

// Reads the member "spec" of `json` into a read view.
base::Error DecodeView(const std::string& json, completionRecordSpec* out) {
  // simdjson may read a little past the end of its input, so the text is copied into a padded
  // buffer. The buffer and the parser must both outlive the document and its values, which holds
  // here because `out` receives strings of its own.
  simdjson::padded_string padded(json);
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document doc;
  // Starting the document does not check all of it; a fault deeper in the text appears only when
  // the decoder reaches it.
  if (parser.iterate(padded).get(doc)) return base::JsonSyntaxError("iterate");
  simdjson::ondemand::value spec;
  if (doc.find_field("spec").get(spec)) return base::JsonSyntaxError("no spec");
  return decodeCompletionRecordSpec(spec, out);
}

TEST(CompletionRecordModelTest, ReadViewDecodesItsKeysStrictlyAndIgnoresTheRest) {
  completionRecordSpec v;
  // "orgId" is a text and "platform" an object, both wrong for a stored spec, yet the read view
  // has no field for them and accepts the record. decodeStoredCompletionRecord would refuse the
  // same spec.
  base::Error err = DecodeView(
      R"({"spec":{"userId":"u","userLogin":"l","userDisplayName":"d","guideId":"g",)"
      R"("guideSource":"s","guideTitle":"t","guideCategory":"interactive","pathId":"p",)"
      R"("source":"manual","completedAt":"2025-01-01T00:00:00Z","recordedAt":"r",)"
      R"("completionPercent":100,"durationSeconds":61,"orgId":"ignored","platform":{"x":[1]},)"
      R"("stackNamespace":null}})",
      &v);
  ASSERT_TRUE(err.ok()) << err.Message();
  completionRecordSpec want;
  want.user_id = "u";
  want.user_login = "l";
  want.user_display_name = "d";
  want.guide_id = "g";
  want.guide_source = "s";
  want.guide_title = "t";
  want.guide_category = "interactive";
  want.path_id = "p";
  want.source = "manual";
  want.completed_at = "2025-01-01T00:00:00Z";
  want.recorded_at = "r";
  want.completion_percent = 100;
  want.duration_seconds = 61;
  // Whole-struct equality also shows that the two annotation fields stay empty, since decoding a
  // spec does not touch them.
  EXPECT_EQ(v, want);

  // In turn: a number for a text, a text for an integer, a fraction, a spec that is a list, and a
  // dangling comma inside a member that is otherwise ignored.
  for (const char* bad :
       {R"({"spec":{"userId":1}})", R"({"spec":{"completionPercent":"1"}})",
        R"({"spec":{"durationSeconds":1.5}})", R"({"spec":[]})", R"({"spec":{"x":[1,]}})"}) {
    SCOPED_TRACE(bad);
    completionRecordSpec ignored;
    EXPECT_TRUE(base::IsJsonError(DecodeView(bad, &ignored)));
  }
}

TEST(CompletionRecordModelTest, ReadViewTimesFromAnnotations) {
  struct Case {
    const char* updated;
    const char* want_last_updated;
  };
  // The first text is kept with its fraction and offset. The last has a space where the T belongs,
  // which is enough to fall back to recorded_at.
  const Case cases[] = {
      {"2025-03-04T05:06:07.5+01:00", "2025-03-04T05:06:07.5+01:00"},
      {"", "2025-03-04T00:00:00Z"},
      {"not a time", "2025-03-04T00:00:00Z"},
      {"2025-03-04 05:06:07Z", "2025-03-04T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.updated);
    completionRecordSpec v;
    // Must be set before the call, which copies it when the annotation is unusable.
    v.recorded_at = "2025-03-04T00:00:00Z";
    setCompletionRecordAnnotations(&v, c.updated, "not validated");
    EXPECT_EQ(v.last_updated_at, c.want_last_updated);
    // The attempt start is taken as it is, even when it is not a time, so its readers have to
    // parse it themselves.
    EXPECT_EQ(v.attempt_started_at, "not validated");
  }
  completionRecordWriteSpec spec = FullSpec();
  // FullSpec fills the login, the duration and recorded_at too, so the empty values below prove
  // that they are dropped and not merely missing from the input.
  completionRecordSpec view = completionReadViewOf(spec);
  EXPECT_EQ(view.user_id, "user-1");
  EXPECT_EQ(view.completed_at, "2025-03-04T04:06:07Z");
  EXPECT_EQ(view.completion_percent, 100);
  EXPECT_EQ(view.guide_title, spec.guide_title);
  EXPECT_EQ(view.user_login, "");  // not carried
  EXPECT_EQ(view.duration_seconds, 0);
  EXPECT_EQ(view.recorded_at, "");
}

}  // namespace
}  // namespace plugin
