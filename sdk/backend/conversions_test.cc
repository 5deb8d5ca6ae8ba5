/*
 * Checks the conversions in both directions, mostly by sending a fully populated message to a
 * record and back and comparing the two with MessageDifferencer. FullPluginContext and
 * FullCallResourceRequest supply the populated messages, and ExpectEveryFieldSet proves that
 * nothing in them was left out. The wire-byte reader and writer are held against protobuf's own
 * parser, which serves as the reference for what is accepted and what it means. The conversions
 * remember the thread's previous plugin context, so the order of calls within a test matters: the
 * sharing tests compare record pointers across consecutive calls, then change the context and
 * change it back.
 */
#include "sdk/backend/conversions.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <functional>

namespace sdk::backend {
namespace {

using google::protobuf::util::MessageDifferencer;
using std::chrono::milliseconds;
using Time = std::chrono::system_clock::time_point;

// Fails for any field of `m` (and of its nested messages) left at its default, so that a
// round trip over `m` covers every field of the message types.
void ExpectEveryFieldSet(const google::protobuf::Message& m) {
  // The walk uses descriptors rather than a list of names, so a field added to a message later is
  // checked without touching this function.
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const google::protobuf::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    SCOPED_TRACE(f->full_name());
    // Map fields count as repeated here. For these only the presence of at least one entry is
    // checked; the entries themselves are not descended into.
    if (f->is_repeated()) {
      EXPECT_GT(r->FieldSize(m, f), 0);
      continue;
    }
    // For a scalar without explicit presence, HasField is true only when the value differs from
    // the default, so fixtures need values such as 42 or true, not 0 or false. ASSERT_TRUE returns
    // from this call alone: the failure is recorded, but the caller carries on with its next
    // field.
    ASSERT_TRUE(r->HasField(m, f));
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      ExpectEveryFieldSet(r->GetMessage(m, f));
    }
  }
}

// Each value differs from its field's default, as ExpectEveryFieldSet demands, so a newly added
// field must get a value here as well. Several tests repeat these literals in their expectations,
// so changing one means changing those too.
pluginv2::PluginContext FullPluginContext() {
  pluginv2::PluginContext pc;
  pc.set_orgid(42);
  pc.set_pluginid("norvale-stridewell-app");
  pc.set_pluginversion("2.25.0");
  // The version has three numeric parts on purpose: the tests below show that the same text with
  // only "10.2" or "11" does not parse and gives no user agent at all.
  pc.set_useragent("Norvale/10.2.0-pre (linux; amd64)");
  pc.set_apiversion("v0alpha1");
  pc.set_namespace_("stacks-7");
  (*pc.mutable_norvaleconfig())["QZ_APP_URL"] = "https://host.example/";
  (*pc.mutable_norvaleconfig())["QZ_INSTANCE_FEATURE_TOGGLES_ENABLE"] = "a,b";
  pluginv2::User* u = pc.mutable_user();
  u->set_login("ada");
  u->set_name("Ada L");
  u->set_email("ada@example.com");
  u->set_role("Admin");
  pluginv2::AppInstanceSettings* app = pc.mutable_appinstancesettings();
  app->set_jsondata(R"({"k":1})");
  (*app->mutable_decryptedsecurejsondata())["accessToken"] = "test-secret-value";
  app->set_lastupdatedms(1700000000123);
  app->set_apiversion("v1");
  pluginv2::DataSourceInstanceSettings* ds = pc.mutable_datasourceinstancesettings();
  ds->set_id(9);
  ds->set_name("ds");
  ds->set_url("https://ds.example/");
  ds->set_user("u");
  ds->set_database("db");
  ds->set_basicauthenabled(true);
  ds->set_basicauthuser("bu");
  ds->set_jsondata("{}");
  (*ds->mutable_decryptedsecurejsondata())["password"] = "pw";
  // Negative, so the instant lies five milliseconds before the epoch and the round trip also
  // covers the sign.
  ds->set_lastupdatedms(-5);
  ds->set_uid("uid-1");
  ds->set_apiversion("v2");
  return pc;
}

TEST(ConversionsTest, PluginContextRoundTripKeepsEveryField) {
  const pluginv2::PluginContext wire = FullPluginContext();
  // Checks the fixture before it is used: without this, a field missing from both the fixture and
  // the conversion would compare equal below and go unnoticed.
  ExpectEveryFieldSet(wire);
  PluginContext pc = PluginContextFromProto(wire);

  EXPECT_EQ(pc.org_id, 42);
  ASSERT_NE(pc.user, nullptr);
  EXPECT_EQ(pc.user->email, "ada@example.com");
  ASSERT_NE(pc.app_instance_settings, nullptr);
  EXPECT_EQ(pc.app_instance_settings->updated, Time(milliseconds(1700000000123)));
  EXPECT_EQ(pc.app_instance_settings->decrypted_secure_json_data.at("accessToken"),
            "test-secret-value");
  ASSERT_NE(pc.data_source_instance_settings, nullptr);
  // The fixture sets no type on the data source message; the record's type is the plugin id of the
  // surrounding context.
  EXPECT_EQ(pc.data_source_instance_settings->type, "norvale-stridewell-app");
  EXPECT_EQ(pc.data_source_instance_settings->updated, Time(milliseconds(-5)));
  ASSERT_NE(pc.norvale_config, nullptr);
  EXPECT_EQ(*pc.norvale_config->AppURL(), "https://host.example/");
  ASSERT_NE(pc.user_agent, nullptr);
  EXPECT_EQ(pc.user_agent->NorvaleVersion(), "10.2.0-pre");
  EXPECT_EQ(pc.namespace_, "stacks-7");

  pluginv2::PluginContext back;
  PluginContextToProto(pc, &back);
  std::string diff;
  MessageDifferencer differ;
  // Must come before Compare, which fills `diff` as it runs; the string is then printed only if
  // the comparison fails.
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(wire, back)) << diff;
}

// Each case edits a fresh full context and checks only the parts that the edit should affect.
TEST(ConversionsTest, PluginContextEdges) {
  struct Case {
    const char* name;
    std::function<void(pluginv2::PluginContext&)> edit;
    std::function<void(const PluginContext&)> check;
  };
  const Case cases[] = {
      {"lastUpdatedMS zero is the epoch, not absent",
       [](pluginv2::PluginContext& w) { w.mutable_appinstancesettings()->set_lastupdatedms(0); },
       [](const PluginContext& pc) {
         ASSERT_NE(pc.app_instance_settings, nullptr);
         // A default-constructed time_point is the clock's epoch, so zero milliseconds must map to
         // exactly this value.
         EXPECT_EQ(pc.app_instance_settings->updated, Time());
       }},
      {"empty settings message is still present",
       [](pluginv2::PluginContext& w) { w.mutable_appinstancesettings()->Clear(); },
       [](const PluginContext& pc) { EXPECT_NE(pc.app_instance_settings, nullptr); }},
      {"absent user and settings",
       [](pluginv2::PluginContext& w) {
         w.clear_user();
         w.clear_appinstancesettings();
         w.clear_datasourceinstancesettings();
       },
       [](const PluginContext& pc) {
         // Absent messages become null pointers, so handlers have to test for null. An empty but
         // present message, as in the case before, still gives a record.
         EXPECT_EQ(pc.user, nullptr);
         EXPECT_EQ(pc.app_instance_settings, nullptr);
         EXPECT_EQ(pc.data_source_instance_settings, nullptr);
       }},
      {"unparsable user agent is absent",
       [](pluginv2::PluginContext& w) { w.set_useragent("Norvale/10.2 (linux; amd64)"); },
       [](const PluginContext& pc) { EXPECT_EQ(pc.user_agent, nullptr); }},
      {"empty user agent is absent", [](pluginv2::PluginContext& w) { w.clear_useragent(); },
       [](const PluginContext& pc) { EXPECT_EQ(pc.user_agent, nullptr); }},
      {"absent configuration gives an empty record",
       [](pluginv2::PluginContext& w) { w.clear_norvaleconfig(); },
       [](const PluginContext& pc) {
         // Unlike the user and the settings, the configuration record exists even when the wire
         // carries none, so it can be read without a null check.
         ASSERT_NE(pc.norvale_config, nullptr);
         EXPECT_TRUE(pc.norvale_config->Config().empty());
       }},
      {"times beyond the clock's range are clamped",
       [](pluginv2::PluginContext& w) {
         // With a 64-bit clock that counts nanoseconds, the largest instant is about 9.2e12 ms
         // after the epoch, while INT64_MAX is about 9.2e18 ms. Multiplying up to the clock's unit
         // would overflow, so the conversion has to clamp first.
         w.mutable_appinstancesettings()->set_lastupdatedms(INT64_MAX);
         w.mutable_datasourceinstancesettings()->set_lastupdatedms(INT64_MIN);
       },
       [](const PluginContext& pc) {
         EXPECT_EQ(pc.app_instance_settings->updated, Time::max());
         EXPECT_EQ(pc.data_source_instance_settings->updated, Time::min());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one case's edit cannot leak into the next.
    pluginv2::PluginContext wire = FullPluginContext();
    c.edit(wire);
    c.check(PluginContextFromProto(wire));
  }
}

TEST(ConversionsTest, CallResourceRequestKeepsHeaderNamesAsSent) {
  pluginv2::CallResourceRequest wire;
  *wire.mutable_plugincontext() = FullPluginContext();
  wire.set_path("completion-records/my");
  wire.set_method("GET");
  wire.set_url("completion-records/my?x=1");
  (*wire.mutable_headers())["x-custom"].add_values("a");
  (*wire.mutable_headers())["x-custom"].add_values("b");
  (*wire.mutable_headers())["X-Norvale-Id"].add_values("token");
  // The explicit length keeps the zero byte and what follows it: three characters, the zero and
  // three more make 7. Built from the bare literal, the string would end at "bin".
  wire.set_body(std::string("bin\0ary", 7));
  ExpectEveryFieldSet(wire);

  // Copying from the message and moving out of it give the same record.
  pluginv2::CallResourceRequest taken = wire;
  // `taken` is a separate copy because the moving overload empties its argument, while `wire` is
  // still needed as the expected value in the loop below.
  const CallResourceRequest copied = CallResourceRequestFromProto(wire);
  const CallResourceRequest moved = CallResourceRequestFromProto(std::move(taken));
  for (const CallResourceRequest* req : {&copied, &moved}) {
    SCOPED_TRACE(req == &copied ? "copied" : "moved");
    EXPECT_EQ(req->path, "completion-records/my");
    EXPECT_EQ(req->method, "GET");
    EXPECT_EQ(req->url, "completion-records/my?x=1");
    EXPECT_EQ(req->body, std::string("bin\0ary", 7));
    EXPECT_EQ(req->headers.at("x-custom"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(req->headers.at("X-Norvale-Id"), (std::vector<std::string>{"token"}));
    // The header map itself is case-sensitive and holds names as they were sent. GetHTTPHeader is
    // the lookup that ignores case, and of the values "a" and "b" it returns the first.
    EXPECT_EQ(req->headers.count("X-Custom"), 0u);
    EXPECT_EQ(req->GetHTTPHeader("X-Custom"), "a");
    EXPECT_EQ(req->plugin_context.org_id, 42);

    pluginv2::CallResourceRequest back;
    CallResourceRequestToProto(*req, &back);
    EXPECT_TRUE(MessageDifferencer::Equals(wire, back));
  }
}

// A host-like CallResource request with every field set.
pluginv2::CallResourceRequest FullCallResourceRequest() {
  pluginv2::CallResourceRequest wire;
  *wire.mutable_plugincontext() = FullPluginContext();
  wire.set_path("completion-records/my");
  wire.set_method("POST");
  wire.set_url("completion-records/my?x=1");
  (*wire.mutable_headers())["x-custom"].add_values("a");
  (*wire.mutable_headers())["X-Norvale-Id"].add_values("token");
  wire.set_body(std::string("bin\0ary", 7));
  return wire;
}

// The wire request that a record converts back to.
pluginv2::CallResourceRequest WireOf(const CallResourceRequest& req) {
  // Records are compared in this form, since MessageDifferencer then covers the fields in one step
  // and ignores the order of map entries.
  pluginv2::CallResourceRequest out;
  CallResourceRequestToProto(req, &out);
  return out;
}

// The parser is the reference: each input is parsed as a message and converted, and reading the
// same bytes directly must give the same record.
TEST(ConversionsTest, CallResourceRequestFromWireReadsWhatTheParserReads) {
  const pluginv2::CallResourceRequest full = FullCallResourceRequest();
  // Concatenating serialized messages is the same to a parser as merging them. Splitting the
  // request into one part without the context and one with nothing else therefore lets the cases
  // below put the context first, last, in the middle or twice.
  pluginv2::CallResourceRequest no_context = full;
  no_context.clear_plugincontext();
  pluginv2::CallResourceRequest only_context;
  *only_context.mutable_plugincontext() = full.plugincontext();
  pluginv2::PluginContext first_part;  // merged with the second by the parser
  // When the contexts are merged, the later scalar wins: org id 7 here gives way to 42 from the
  // full context. A reader that stopped at the first context would keep 7.
  first_part.set_orgid(7);
  *first_part.mutable_user() = full.plugincontext().user();
  pluginv2::CallResourceRequest first_context;
  *first_context.mutable_plugincontext() = first_part;
  // Unknown fields of every wire type: 99 varint, 100 fixed64, 101 length-delimited, 102 fixed32.
  const std::string unknown = std::string("\x98\x06\x05", 3) + std::string("\xa1\x06", 2) +
                              std::string(8, '\x01') + std::string("\xaa\x06\x02hi", 5) +
                              std::string("\xb5\x06", 2) + std::string(4, '\x02');

  // Fields the host does not send that way: read by the message's parser, to the same record.
  pluginv2::CallResourceRequest non_ascii = full;
  non_ascii.set_path("caf\xc3\xa9");
  (*non_ascii.mutable_headers())["X-Name"].add_values("\xe2\x9c\x93");
  pluginv2::CallResourceRequest later;  // merged after `full`: its texts and header win
  later.set_path("later");
  later.set_body("");
  (*later.mutable_headers())["x-custom"].add_values("later");
  // A repeated map key replaces the whole entry instead of appending to it, so "x-custom" must end
  // up as {"later"} and not as {"a", "later"}.
  pluginv2::CallResourceRequest later_header;  // merged after `full`: its entry wins
  (*later_header.mutable_headers())["x-custom"].add_values("later");
  // A header entry with its values before its name, and one with neither.
  const std::string odd_entries =
      std::string("\x2a\x0a\x12\x03\x0a\x01v\x0a\x03X-Y", 12) + std::string("\x2a\x00", 2);

  // Literals that contain a zero byte are built with an explicit length, as the constructor would
  // otherwise stop at that byte. The length has to be adjusted whenever such a literal is edited.
  struct Case {
    const char* name;
    std::string wire;
  };
  const Case cases[] = {
      {"every field", full.SerializeAsString()},
      {"texts beyond ASCII", non_ascii.SerializeAsString()},
      {"fields and a header sent twice", full.SerializeAsString() + later.SerializeAsString()},
      {"a header sent twice", full.SerializeAsString() + later_header.SerializeAsString()},
      {"odd header entries", no_context.SerializeAsString() + odd_entries},
      {"no plugin context", no_context.SerializeAsString()},
      {"plugin context last", no_context.SerializeAsString() + only_context.SerializeAsString()},
      {"plugin context between fields", std::string("\x12\x05other", 7) +
                                            only_context.SerializeAsString() +
                                            no_context.SerializeAsString()},
      {"plugin context twice, merged", first_context.SerializeAsString() +
                                           no_context.SerializeAsString() +
                                           only_context.SerializeAsString()},
      {"unknown fields", unknown + full.SerializeAsString() + unknown},
      {"an unknown group", std::string("\x9b\x06\x08\x01\x9c\x06", 6) + full.SerializeAsString()},
      {"nothing", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pluginv2::CallResourceRequest parsed;
    // Confirms that the input is valid to the parser, so a failure further down points at the
    // direct reader and not at a badly built case.
    ASSERT_TRUE(parsed.ParseFromString(c.wire));
    const pluginv2::CallResourceRequest want = WireOf(CallResourceRequestFromProto(parsed));
    // Twice: the second read reuses the first one's plugin context.
    for (int i = 0; i < 2; ++i) {
      // The remembered context also survives from one case to the next, so the first read may
      // follow a request with the same context, another one or none. The expected record is the
      // same either way.
      base::Result<CallResourceRequest> got = CallResourceRequestFromWire(c.wire);
      ASSERT_TRUE(got.ok()) << got.error().Message();
      // Both sides go through WireOf. Comparing with `parsed` itself would fail in the cases with
      // unknown fields, which the message retains and the record does not carry.
      EXPECT_TRUE(MessageDifferencer::Equals(WireOf(*got), want))
          << WireOf(*got).DebugString() << "want " << want.DebugString();
    }
  }
}

// The counterpart of the test above: bytes that the parser rejects must be rejected by the direct
// reader too, and with one fixed error whatever the cause.
TEST(ConversionsTest, CallResourceRequestFromWireRefusesWhatTheParserRefuses) {
  const std::string full = FullCallResourceRequest().SerializeAsString();
  pluginv2::CallResourceRequest bad_text;
  bad_text.set_path("\xff\xfe");  // not UTF-8, which a string field must be
  pluginv2::CallResourceRequest bad_context_text;
  // The bad text sits inside the nested context, so a reader that handles the context's bytes
  // separately must still pass on the failure found there.
  bad_context_text.mutable_plugincontext()->set_pluginid("\xc3");
  const std::string cases[] = {
      full.substr(0, full.size() - 1),              // cut short
      std::string("\x0a\x03\xff\xff\xff"),          // a context that is not one
      bad_text.SerializePartialAsString(),          //
      bad_context_text.SerializePartialAsString(),  //
      full + std::string("\x00", 1),                // a zero tag
      std::string("\x0a\x80\x80\x80\x80\x10", 6),   // a length beyond the bytes
  };
  for (const std::string& wire : cases) {
    // PrintToString escapes the raw bytes, and the first 16 are enough to keep the trace readable.
    SCOPED_TRACE(testing::PrintToString(wire.substr(0, 16)));
    pluginv2::CallResourceRequest parsed;
    // Keeps the list honest: an input that the parser accepts does not belong here.
    ASSERT_FALSE(parsed.ParseFromString(wire));
    base::Result<CallResourceRequest> got = CallResourceRequestFromWire(wire);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), base::Code::kInternal);
    EXPECT_EQ(got.error().Message(), "Unable to parse request");
  }
}

// The requests run in the order base, base, other, base. The second read must share records with
// the first, the third must not reuse anything stale, and the fourth must not see what the third
// left behind.
TEST(ConversionsTest, CallResourceRequestFromWireReusesAContextOnlyWhileItsBytesRepeat) {
  const pluginv2::CallResourceRequest base_wire = FullCallResourceRequest();
  pluginv2::CallResourceRequest other_wire = base_wire;
  // One edit is in the user and one in the data source settings, so a stale context would show in
  // either part.
  other_wire.mutable_plugincontext()->mutable_user()->set_email("grace@example.com");
  other_wire.mutable_plugincontext()->mutable_datasourceinstancesettings()->set_name("other");

  base::Result<CallResourceRequest> first =
      CallResourceRequestFromWire(base_wire.SerializeAsString());
  base::Result<CallResourceRequest> again =
      CallResourceRequestFromWire(base_wire.SerializeAsString());
  // The results may be dereferenced only after this check, and ASSERT ends the test if either read
  // failed.
  ASSERT_TRUE(first.ok() && again.ok());
  // These compare pointers, not contents: equal but separately built records would fail. The data
  // source settings are shared here as well, because identical bytes let the whole context be
  // reused, whereas PluginContextFromProto promises sharing only for the user, app settings,
  // configuration and user agent.
  EXPECT_EQ(again->plugin_context.user, first->plugin_context.user);
  EXPECT_EQ(again->plugin_context.data_source_instance_settings,
            first->plugin_context.data_source_instance_settings);

  base::Result<CallResourceRequest> other =
      CallResourceRequestFromWire(other_wire.SerializeAsString());
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(WireOf(*other), other_wire));
  base::Result<CallResourceRequest> back =
      CallResourceRequestFromWire(base_wire.SerializeAsString());
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(WireOf(*back), base_wire));
  // The records handed out before are unchanged.
  EXPECT_TRUE(MessageDifferencer::Equals(WireOf(*first), base_wire));
  // `first` shares its user with the remembered context, so updating that record in place for
  // another request would show up here as the other address.
  EXPECT_EQ(first->plugin_context.user->email, "ada@example.com");
}

// Each case changes one shared part, by value, by added key or by removal. Reuse that compared too
// little, for example only the number of map entries, would return the old record and fail the
// comparison.
TEST(ConversionsTest, RepeatedContextPartsAreSharedOnlyWhileUnchanged) {
  using Edit = std::function<void(pluginv2::PluginContext&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool drops_user_agent = false;  // the edited user agent does not parse
  };
  const Case cases[] = {
      {"user email", [](pluginv2::PluginContext& w) { w.mutable_user()->set_email("x@y"); }},
      {"user removed", [](pluginv2::PluginContext& w) { w.clear_user(); }},
      {"settings time",
       [](pluginv2::PluginContext& w) { w.mutable_appinstancesettings()->set_lastupdatedms(1); }},
      {"settings json",
       [](pluginv2::PluginContext& w) { w.mutable_appinstancesettings()->set_jsondata("{}"); }},
      {"secure value",
       [](pluginv2::PluginContext& w) {
         (*w.mutable_appinstancesettings()->mutable_decryptedsecurejsondata())["accessToken"] =
             "other-secret";
       }},
      {"secure key added",
       [](pluginv2::PluginContext& w) {
         (*w.mutable_appinstancesettings()->mutable_decryptedsecurejsondata())["more"] = "m";
       }},
      {"settings api version",
       [](pluginv2::PluginContext& w) { w.mutable_appinstancesettings()->set_apiversion("v9"); }},
      {"config value",
       [](pluginv2::PluginContext& w) {
         (*w.mutable_norvaleconfig())["QZ_APP_URL"] = "http://o/";
       }},
      {"config key added",
       [](pluginv2::PluginContext& w) { (*w.mutable_norvaleconfig())["QZ_RESPONSE_LIMIT"] = "5"; }},
      {"config emptied", [](pluginv2::PluginContext& w) { w.clear_norvaleconfig(); }},
      {"user agent",
       [](pluginv2::PluginContext& w) { w.set_useragent("Norvale/11.0.0 (darwin; arm64)"); }},
      {"user agent unparsable",
       [](pluginv2::PluginContext& w) { w.set_useragent("Norvale/11 (linux; amd64)"); }, true},
  };
  // The wire form of what the shared parts decide: user, app settings, configuration and
  // user agent.
  auto parts_of_wire = [](pluginv2::PluginContext wire) {
    wire.clear_orgid();
    wire.clear_pluginid();
    wire.clear_pluginversion();
    wire.clear_apiversion();
    wire.clear_namespace_();
    wire.clear_datasourceinstancesettings();
    return wire;
  };
  auto parts = [&](const PluginContext& pc) {
    pluginv2::PluginContext wire;
    PluginContextToProto(pc, &wire);
    return parts_of_wire(wire);
  };
  const pluginv2::PluginContext base_wire = FullPluginContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // From the second case on, the call before this one also converted the base context, so
    // `first` may itself share records with the previous case. Only the equality of `first` and
    // `again` is relied on.
    const PluginContext first = PluginContextFromProto(base_wire);
    const PluginContext again = PluginContextFromProto(base_wire);
    EXPECT_EQ(again.user, first.user);
    EXPECT_EQ(again.app_instance_settings, first.app_instance_settings);
    EXPECT_EQ(again.norvale_config, first.norvale_config);
    EXPECT_EQ(again.user_agent, first.user_agent);

    pluginv2::PluginContext edited_wire = base_wire;
    c.edit(edited_wire);
    const PluginContext edited = PluginContextFromProto(edited_wire);
    pluginv2::PluginContext want = parts_of_wire(edited_wire);
    // A user agent that does not parse becomes a null pointer in the record, so its text cannot
    // come back on the wire and must be dropped from the expected message too.
    if (c.drops_user_agent) want.clear_useragent();
    EXPECT_TRUE(MessageDifferencer::Equals(parts(edited), want));

    // Back to the first context: nothing of the edited one stays behind, and the records
    // handed out before are unchanged.
    EXPECT_TRUE(MessageDifferencer::Equals(parts(PluginContextFromProto(base_wire)),
                                           parts_of_wire(base_wire)));
    // `first` is still held while the edited context is converted, so this fails if a shared
    // record was overwritten instead of replaced.
    EXPECT_TRUE(MessageDifferencer::Equals(parts(first), parts_of_wire(base_wire)));
  }
}

TEST(ConversionsTest, CallResourceResponseToWireAndBack) {
  CallResourceResponse resp;
  resp.status = 404;
  resp.headers = {{"Content-Type", {"application/json"}}, {"X-Multi", {"1", "2"}}};
  resp.body = R"({"error":"not-found"})";
  pluginv2::CallResourceResponse wire;
  CallResourceResponseToProto(resp, &wire);
  ExpectEveryFieldSet(wire);
  EXPECT_EQ(wire.code(), 404);
  EXPECT_EQ(wire.headers().at("X-Multi").values_size(), 2);
  CallResourceResponse back = CallResourceResponseFromProto(wire);
  EXPECT_EQ(back.status, resp.status);
  EXPECT_EQ(back.headers, resp.headers);
  EXPECT_EQ(back.body, resp.body);

  // A response without headers or body must still carry its status and must not gain header
  // entries.
  pluginv2::CallResourceResponse empty;
  CallResourceResponseToProto(CallResourceResponse{200, {}, ""}, &empty);
  EXPECT_EQ(empty.code(), 200);
  EXPECT_TRUE(empty.headers().empty());
}

TEST(ConversionsTest, CallResourceResponseWrittenAsTheMessage) {
  // The cases aim at the size calculation: a default record, a negative status, a zero byte in the
  // body, a header with an empty name and no values, and one whose single value is empty. Lengths
  // above 127 need more than one byte in protobuf's encoding: the 300-byte value takes two and the
  // 200000-byte body three.
  const CallResourceResponse cases[] = {
      {},
      {200, {{"Content-Type", {"application/json"}}}, "{\"status\":\"ok\"}\n"},
      {-1, {}, std::string("bin\0ary", 7)},
      {404, {{"", {}}, {"X-Empty", {""}}, {"X-Many", {"1", "2", "3"}}}, ""},
      {206, {{"X-Long", {std::string(300, 'v')}}}, std::string(200000, 'b')},
  };
  for (const CallResourceResponse& resp : cases) {
    SCOPED_TRACE(resp.status);
    // The size comes first because the writer receives only a pointer and cannot tell where the
    // buffer ends; the caller must provide at least this many bytes.
    const size_t size = CallResourceResponseWireSize(resp);
    // Written into exactly its size: the bytes past it stay as they were.
    std::string bytes(size + 8, '\x5a');
    WriteCallResourceResponse(resp, reinterpret_cast<uint8_t*>(bytes.data()));
    EXPECT_EQ(bytes.substr(size), std::string(8, '\x5a'));
    // The eight guard bytes must go before parsing, or the parser would try to read them as
    // further fields.
    bytes.resize(size);
    pluginv2::CallResourceResponse parsed;
    ASSERT_TRUE(parsed.ParseFromString(bytes));
    // The comparison is between messages and not bytes, since protobuf does not fix the order in
    // which map entries are serialized.
    pluginv2::CallResourceResponse want;
    CallResourceResponseToProto(resp, &want);
    EXPECT_TRUE(MessageDifferencer::Equals(parsed, want)) << parsed.DebugString();
  }
}

TEST(ConversionsTest, CheckHealthRequestAndResult) {
  pluginv2::CheckHealthRequest wire;
  *wire.mutable_plugincontext() = FullPluginContext();
  // Converted before any header is added, to show that a request without headers gives an empty
  // map.
  CheckHealthRequest no_headers = CheckHealthRequestFromProto(wire);
  EXPECT_TRUE(no_headers.headers.empty());
  EXPECT_EQ(no_headers.plugin_context.plugin_id, "norvale-stridewell-app");

  (*wire.mutable_headers())["http_X-Custom"] = "v";
  (*wire.mutable_headers())["Authorization"] = "Bearer t";
  CheckHealthRequest req = CheckHealthRequestFromProto(wire);
  // The map keeps the key "http_X-Custom" as sent, and the lookup finds it under the plain header
  // name. The round trip below depends on the key being stored unchanged.
  EXPECT_EQ(GetStringMapHTTPHeader(req.headers, "X-Custom"), "v");
  pluginv2::CheckHealthRequest back;
  CheckHealthRequestToProto(req, &back);
  EXPECT_TRUE(MessageDifferencer::Equals(wire, back));

  struct Case {
    HealthStatus status;
    bool ok;
  };
  // The values 3 and -1 lie just outside the three valid statuses on either side, so both ends of
  // the range check are exercised.
  for (const Case& c : {Case{HealthStatus::kUnknown, true}, Case{HealthStatus::kOk, true},
                        Case{HealthStatus::kError, true}, Case{static_cast<HealthStatus>(3), false},
                        Case{static_cast<HealthStatus>(-1), false}}) {
    SCOPED_TRACE(static_cast<int>(c.status));
    CheckHealthResult res{c.status, "msg", R"({"d":1})"};
    pluginv2::CheckHealthResponse out;
    base::Error err = CheckHealthResultToProto(res, &out);
    EXPECT_EQ(err.ok(), c.ok) << err.Message();
    // After a failure `out` is not inspected: only the error is part of what is checked.
    if (!c.ok) continue;
    EXPECT_EQ(static_cast<int>(out.status()), static_cast<int>(c.status));
    CheckHealthResult again = CheckHealthResultFromProto(out);
    EXPECT_EQ(again.status, c.status);
    EXPECT_EQ(again.message, "msg");
    EXPECT_EQ(again.json_details, R"({"d":1})");
  }
}

TEST(ConversionsTest, DataAndStreamMessages) {
  pluginv2::QueryDataRequest q;
  *q.mutable_plugincontext() = FullPluginContext();
  (*q.mutable_headers())["http_X-A"] = "1";
  pluginv2::DataQuery* dq = q.add_queries();
  dq->set_refid("A");
  dq->set_querytype("range");
  dq->set_json(R"({"q":1})");
  QueryDataRequest qr = QueryDataRequestFromProto(q);
  // ASSERT rather than EXPECT, because the lines below index the first query.
  ASSERT_EQ(qr.queries.size(), 1u);
  EXPECT_EQ(qr.queries[0].ref_id, "A");
  EXPECT_EQ(qr.queries[0].query_type, "range");
  EXPECT_EQ(qr.queries[0].json, R"({"q":1})");
  EXPECT_EQ(qr.headers.at("http_X-A"), "1");
  EXPECT_EQ(qr.plugin_context.org_id, 42);

  QueryDataResponse resp;
  // The initializer is positional: error text, error source, then status, as the three checks
  // below confirm.
  resp.responses["A"] = DataResponse{"not implemented", "plugin", 501};
  pluginv2::QueryDataResponse wire_resp;
  QueryDataResponseToProto(resp, &wire_resp);
  const pluginv2::DataResponse& a = wire_resp.responses().at("A");
  EXPECT_EQ(a.error(), "not implemented");
  EXPECT_EQ(a.errorsource(), "plugin");
  EXPECT_EQ(a.status(), 501);

  // The three stream requests convert to one record type through separate overloads. The run
  // request is checked with path, data and headers, the subscribe request with only a path and the
  // publish request with only data; both of these also lack a plugin context, which must not stop
  // the conversion.
  pluginv2::RunStreamRequest run;
  *run.mutable_plugincontext() = FullPluginContext();
  run.set_path("live/x");
  run.set_data("d");
  (*run.mutable_headers())["Cookie"] = "c";
  StreamRequest sr = StreamRequestFromProto(run);
  EXPECT_EQ(sr.path, "live/x");
  EXPECT_EQ(sr.data, "d");
  // Stored as "Cookie" and looked up as "cookie": the lookup ignores case.
  EXPECT_EQ(GetStringMapHTTPHeader(sr.headers, "cookie"), "c");
  pluginv2::SubscribeStreamRequest sub;
  sub.set_path("p");
  EXPECT_EQ(StreamRequestFromProto(sub).path, "p");
  pluginv2::PublishStreamRequest pub;
  pub.set_data("x");
  EXPECT_EQ(StreamRequestFromProto(pub).data, "x");

  pluginv2::SubscribeStreamResponse sub_resp;
  EXPECT_TRUE(StreamResponseToProto(StreamResponse{StreamStatus::kNotFound, "nd"}, &sub_resp).ok());
  // Subscribe and publish answers have separate wire enums and therefore separate conversions, so
  // a status added to the record has to be mapped in both.
  EXPECT_EQ(sub_resp.status(), pluginv2::SubscribeStreamResponse::NOT_FOUND);
  EXPECT_EQ(sub_resp.data(), "nd");
  pluginv2::PublishStreamResponse pub_resp;
  EXPECT_TRUE(
      StreamResponseToProto(StreamResponse{StreamStatus::kPermissionDenied, ""}, &pub_resp).ok());
  EXPECT_EQ(pub_resp.status(), pluginv2::PublishStreamResponse::PERMISSION_DENIED);
  // No wire status corresponds to 9, so the conversion must report an error instead of casting the
  // number through.
  EXPECT_FALSE(
      StreamResponseToProto(StreamResponse{static_cast<StreamStatus>(9), ""}, &pub_resp).ok());
}

}  // namespace
}  // namespace sdk::backend
