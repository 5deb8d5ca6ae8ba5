/*
 * Checks the JSON answers byte for byte through the SDK's own resource response writer. Each
 * handler runs against a writer whose sender collects the responses in a vector, and the tests
 * compare the status, headers and body of the first one. A table covers the error envelope,
 * escaping, a type with its own encoder and a replaced content type; a second test drives an
 * encoding failure and also counts the log line it leaves.
 */
#include "pkg/plugin/json_response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "sdk/backend/log/test_log_capture.h"
#include "sdk/backend/resource/httpadapter/httpadapter.h"

namespace plugin {
namespace {

// A record with its own encoder, as handlers' answer types have.
struct Answer {
  std::string name;
  int count;
};
// Found by argument-dependent lookup, which is what lets the constrained writeJSON template accept
// an Answer.
void EncodeJSON(base::JsonWriter& j, const Answer& a) {
  j.BeginObject();
  j.Key("name");
  j.String(a.name);
  j.Key("count");
  j.Int(a.count);
  j.EndObject();
}

sdk::backend::CallResourceResponse Respond(const std::function<void(ResponseWriter&)>& handler) {
  std::vector<sdk::backend::CallResourceResponse> sent;
  auto sender = sdk::backend::CallResourceResponseSenderFunc(
      [&](const sdk::backend::CallResourceResponse& r) {
        sent.push_back(r);
        return base::Error();
      });
  sdk::httpadapter::callResourceResponseWriter w(base::Context::Background(), sender);
  handler(w);
  w.Flush();
  // at(0) throws when nothing reached the sender, so a silent handler fails the test instead of
  // reading past the end.
  return sent.at(0);
}

const sdk::backend::Headers kJSON = {{"Content-Type", {"application/json"}}};

TEST(JsonResponseTest, ByteExactEnvelopes) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"error", [](ResponseWriter& w) { writeError(w, "x", 400); }, 400, "{\"error\":\"x\"}\n"},
      {"error escapes html and separators",
       [](ResponseWriter& w) { writeError(w, "a<b>&\"c\"\xE2\x80\xA8", 503); }, 503,
       "{\"error\":\"a\\u003cb\\u003e\\u0026\\\"c\\\"\\u2028\"}\n"},
      {"value with its own encoder",
       [](ResponseWriter& w) {
         writeJSON(w, Answer{"<guide>", 3}, 201);
       },
       201, "{\"name\":\"\\u003cguide\\u003e\",\"count\":3}\n"},
      {"replaces an earlier content type",
       [](ResponseWriter& w) {
         // The later "application/json" must replace this value, not join it: a second value would
         // break the comparison with kJSON.
         sdk::httpadapter::SetHeader(w.Header(), "Content-Type", "text/html");
         writeJSON(
             w,
             [](base::JsonWriter& j) {
               j.BeginArray();
               j.EndArray();
             },
             200);
       },
       200, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sdk::backend::CallResourceResponse r = Respond(c.handler);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers, kJSON);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST(JsonResponseTest, AnEncodingFailureIsLoggedAfterTheStatus) {
  sdk::log::TestLogCapture log;
  sdk::backend::CallResourceResponse r = Respond([](ResponseWriter& w) {
    writeJSON(
        w,
        [](base::JsonWriter& j) {
          j.BeginObject();
          j.Key("ratio");
          j.Double(std::nan(""));
          j.EndObject();
        },
        200);
  });
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers, kJSON);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(log.Count({"\"@level\":\"error\"", "\"@message\":\"Failed to encode JSON response\"",
                       "\"error\":", "\"plugin\":\"norvale-stridewell-app\""}),
            1);
}

}  // namespace
}  // namespace plugin
