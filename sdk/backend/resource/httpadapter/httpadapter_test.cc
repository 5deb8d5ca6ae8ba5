/*
 * Checks how a resource call becomes an HTTP request and how a handler's writes become response
 * records, mostly by running the adapter in memory with tables of inputs and expected results. The
 * adapter calls the handler directly and returns after the last flush, so handlers may fill a
 * test's locals by reference and the test reads them afterwards. One test sends huge input through
 * a gRPC server, the logging middleware and the router instead. Another redirects the process-wide
 * log sink to a temporary file and must restore it before closing that file.
 */
#include "sdk/backend/resource/httpadapter/httpadapter.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/worker_pool.h"
#include "pluginv2/backend.grpc.pb.h"
#include "sdk/backend/log/log.h"
#include "sdk/backend/middleware.h"
#include "sdk/backend/resource/httpadapter/router.h"
#include "sdk/backend/service_adapters.h"
#include "sdk/backend/test_grpc_server.h"

namespace sdk::httpadapter {
namespace {

using backend::CallResourceRequest;
using backend::CallResourceResponse;

// Keeps a copy of each record before it answers with `fail`, so a send that reports failure still
// counts in `sent`.
struct CollectingSender final : backend::CallResourceResponseSender {
  base::Error Send(const CallResourceResponse& r) override {
    sent.push_back(r);
    return fail;
  }
  std::vector<CallResourceResponse> sent;
  // A default error means success, so sends succeed unless a test sets this.
  base::Error fail;
};

// Runs `handler` as the route table of one resource call.
struct Call {
  base::Error err;
  std::vector<CallResourceResponse> sent;
};
// The sender lives only as long as this function, so its records are moved into the result once
// CallResource has returned. On a call that fails before the handler runs, `sent` comes back empty
// and `err` holds the reason.
Call Serve(std::function<void(ResponseWriter&, const Request&)> handler,
           const CallResourceRequest& req) {
  struct FnHandler final : HttpHandler {
    std::function<void(ResponseWriter&, const Request&)> fn;
    void ServeHTTP(ResponseWriter& w, const Request& r) override { fn(w, r); }
  };
  auto h = std::make_shared<FnHandler>();
  h->fn = std::move(handler);
  CollectingSender sender;
  Call c;
  c.err = New(h)->CallResource(base::Context::Background(), req, sender);
  c.sent = std::move(sender.sent);
  return c;
}

// The organisation ID 7 is a marker: a later test looks for it in the handler's context to see
// that the plugin context travelled with the request.
CallResourceRequest Req(std::string path, std::string url, std::string method = "GET") {
  CallResourceRequest r;
  r.plugin_context.org_id = 7;
  r.plugin_context.plugin_id = "norvale-stridewell-app";
  r.path = std::move(path);
  r.url = std::move(url);
  r.method = std::move(method);
  return r;
}

// What sniffing yields for the short texts written here, such as "hello" or "x", when the handler
// sets no type.
const Headers kPlainText = {{"Content-Type", {"text/plain; charset=utf-8"}}};

// Each handler is followed by the adapter's own last flush. That is why the case that writes
// nothing still expects one record: the flush fixes the status at 200 and sends empty headers, as
// sniffing happens only inside Write.
TEST(ResponseWriterTest, StatusSniffingAndRecords) {
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    std::vector<CallResourceResponse> want;
  };
  const Case cases[] = {
      {"nothing written", [](ResponseWriter&) {}, {{200, {}, ""}}},
      {"explicit status is never sniffed",
       [](ResponseWriter& w) {
         // Fixing the status first also settles the headers: Write sniffs only while no status is
         // set, so the JSON body goes out with no content type.
         w.WriteHeader(404);
         w.Write(R"({"error":"x"})");
       },
       {{404, {}, R"({"error":"x"})"}}},
      {"plain text before any status",
       [](ResponseWriter& w) { w.Write("hello"); },
       {{200, kPlainText, "hello"}}},
      {"only the first write is sniffed",
       [](ResponseWriter& w) {
         w.Write("<html>");
         // By now the first write has fixed both status and type, so these binary bytes only
         // extend the body and the type stays HTML.
         w.Write("\x01\x02");
       },
       {{200, {{"Content-Type", {"text/html; charset=utf-8"}}}, "<html>\x01\x02"}}},
      {"a set content type is kept",
       [](ResponseWriter& w) {
         // SetHeader files the value under "Content-Type", the exact key that Write looks up, so
         // the lower-case name given here still prevents sniffing.
         SetHeader(w.Header(), "content-type", "application/json");
         w.Write("<html>");
       },
       {{200, {{"Content-Type", {"application/json"}}}, "<html>"}}},
      {"only the exact name counts",
       [](ResponseWriter& w) {
         // Writing to the map directly skips the canonical form. Write looks for the exact key
         // "Content-Type", finds none and adds a sniffed one, so both entries are sent side by
         // side.
         w.Header()["content-type"] = {"application/json"};
         w.Write("x");
       },
       {{200,
         {{"Content-Type", {"text/plain; charset=utf-8"}}, {"content-type", {"application/json"}}},
         "x"}}},
      {"transfer encoding stops sniffing",
       [](ResponseWriter& w) {
         // Unlike the content type, this header stops sniffing by having a non-empty value under
         // its canonical name, and no content type is added at all.
         SetHeader(w.Header(), "Transfer-Encoding", "chunked");
         w.Write("x");
       },
       {{200, {{"Transfer-Encoding", {"chunked"}}}, "x"}}},
      {"second status ignored",
       [](ResponseWriter& w) {
         w.WriteHeader(201);
         w.WriteHeader(500);
       },
       {{201, {}, ""}}},
      {"status after a write ignored",
       [](ResponseWriter& w) {
         w.Write("x");
         w.WriteHeader(500);
       },
       {{200, kPlainText, "x"}}},
      {"write, flush, write",
       [](ResponseWriter& w) {
         w.Write("a");
         // The first send carries status 200, the headers and "a". The "b" written next leaves
         // with the adapter's last flush as a record with status 0 and no headers, which is the
         // form of every record after the first.
         w.Flush();
         w.Write("b");
       },
       {{200, kPlainText, "a"}, {0, {}, "b"}}},
      {"headers after the first record are not sent",
       [](ResponseWriter& w) {
         // Flushing before any write sends status 200 with no headers and an empty body. It also
         // fixes the status, so the later "b" is not sniffed. The third flush and the adapter's
         // own last one find an empty body after the first record and send nothing, which leaves
         // two records from four flushes.
         w.Flush();
         SetHeader(w.Header(), "X-Late", "1");
         w.Write("b");
         w.Flush();
         w.Flush();
       },
       {{200, {}, ""}, {0, {}, "b"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Call call = Serve([&](ResponseWriter& w, const Request&) { c.handler(w); }, Req("/x", "/x"));
    EXPECT_TRUE(call.err.ok());
    // This must stop the test on a mismatch, because the loop below indexes both lists by the
    // expected size.
    ASSERT_EQ(call.sent.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(call.sent[i].status, c.want[i].status);
      EXPECT_EQ(call.sent[i].headers, c.want[i].headers);
      EXPECT_EQ(call.sent[i].body, c.want[i].body);
    }
  }
}

TEST(ResponseWriterTest, WriteReportsEveryByte) {
  size_t n = 0;
  Serve([&](ResponseWriter& w, const Request&) { n = w.Write(std::string(1000, 'a')); },
        Req("/", "/"));
  EXPECT_EQ(n, 1000u);
}

// The path comes from the call's `path` and only the query from its `url`: "/a" with "/b?y=2&y=3"
// gives the target "/a?y=2&y=3", and "/b" is dropped.
TEST(CallResourceTest, BuildsTheRequestFromTheCall) {
  struct Case {
    const char* name;
    CallResourceRequest req;
    std::string target, path, raw_query, method;
    QueryValues query;
  };
  // In the last case the percent sign rules out the short way, so the target is parsed: it keeps
  // "/p%2Fq" as sent while `path` is unescaped to "/p/q".
  const Case cases[] = {
      {"path without leading slash",
       Req("completion-records/my", "completion-records/my?x=1"),
       "/completion-records/my?x=1",
       "/completion-records/my",
       "x=1",
       "GET",
       {{"x", {"1"}}}},
      {"path wins over the url's path",
       Req("/a", "/b?y=2&y=3", "POST"),
       "/a?y=2&y=3",
       "/a",
       "y=2&y=3",
       "POST",
       {{"y", {"2", "3"}}}},
      {"empty path and url", Req("", ""), "/", "/", "", "GET", {}},
      {"empty method means GET", Req("/h", "/h", ""), "/h", "/h", "", "GET", {}},
      {"a bare question mark adds nothing", Req("/h", "/h?"), "/h", "/h", "", "GET", {}},
      {"escaped path", Req("/p%2Fq", "x"), "/p%2Fq", "/p/q", "", "GET", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler's request ends with the call, so it is copied out for the checks below.
    Request seen;
    Call call = Serve([&](ResponseWriter&, const Request& r) { seen = r; }, c.req);
    ASSERT_TRUE(call.err.ok()) << call.err.Message();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.path, c.path);
    EXPECT_EQ(seen.raw_query, c.raw_query);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.query, c.query);
    // NewRequestFromCall puts the plugin context into the request's context, and handlers find it
    // there rather than in a field of the request.
    const backend::PluginContext* pc = backend::PluginContextFromContext(seen.ctx);
    ASSERT_NE(pc, nullptr);
    EXPECT_EQ(pc->org_id, 7);
  }
}

// Calls whose target needs no parse take a shorter road; every call must come out as parsing
// its URL and then its target gives it, or fail as that does.
TEST(CallResourceTest, TheTargetIsWhatParsingGives) {
  // Pairs of path and URL from both sides of the test for a plain call. "a?b?c" is plain and
  // splits at its first question mark, giving the query "b?c". "a?b c" is plain too, since a space
  // in the query is no control character. A colon, a fragment, a non-ASCII byte, a leading "//" in
  // the URL or a question mark in the path sends the call to the parser. A new exception in the
  // plain test needs a pair here.
  const std::pair<const char*, const char*> cases[] = {
      {"health", "health"},
      {"completion-records/my", "completion-records/my?page=2&q=a+b"},
      {"//a", "//a?q"},
      {"/x", "?"},
      {"/x", "*"},
      {"/x", "a?b?c"},
      {"/x", "a??"},
      {"/x", "a?b c"},
      {"a:b", "x"},
      {"/x", "1:b"},
      {"/x", "//[x/y"},
      {"/x", "//u<v@h/p"},
      {"/x", "a?b\x7f"},
      {"/x", "a#f?g"},
      {"/caf\xc3\xa9", "x"},
      {"/x?y", "x"},
      {"", ""},
  };
  for (const auto& [path, url] : cases) {
    SCOPED_TRACE(testing::Message() << "path " << path << " url " << url);
    // The parser's answer.
    std::string want_target, want_path, want_query, want_error;
    base::Result<URL> parsed_url = ParseURL(url);
    if (parsed_url.ok()) {
      // Repeats the steps of the parsing branch in the same order. The slash goes in after the
      // query is appended, so an empty path with the query "b" becomes "?b" and then "/?b".
      want_target = path;
      if (!parsed_url->raw_query.empty()) want_target += "?" + parsed_url->raw_query;
      if (want_target.empty() || want_target[0] != '/') want_target.insert(0, "/");
      base::Result<URL> target = ParseRequestTarget(want_target);
      if (target.ok()) {
        want_path = target->path;
        want_query = target->raw_query;
      } else {
        want_error = target.error().Message();
      }
    } else {
      want_error = parsed_url.error().Message();
    }

    base::Result<Request> r = NewRequestFromCall(base::Context::Background(), Req(path, url));
    // An empty `want_error` stands for success, so the error text alone decides which outcome is
    // expected.
    if (!want_error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), want_error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->target, want_target);
    EXPECT_EQ(r->path, want_path);
    EXPECT_EQ(r->raw_query, want_query);
    // With an empty raw query the adapter skips ParseQuery and leaves the map empty, so this also
    // checks that parsing empty text would give the same.
    EXPECT_EQ(r->query, ParseQuery(want_query).values);
  }
}

TEST(CallResourceTest, HeadersAndBodyAsSent) {
  CallResourceRequest req = Req("/x", "/x", "PUT");
  // Two names that differ only in case stay separate entries. The map orders upper case before
  // lower case, so a lookup that ignores case collects "1" from "X-Custom" before "2" and "3" from
  // "x-custom".
  req.headers = {{"x-norvale-id", {"token"}}, {"X-Custom", {"1"}}, {"x-custom", {"2", "3"}}};
  req.body = "{\"a\":1}";
  Request seen;
  ASSERT_TRUE(Serve([&](ResponseWriter&, const Request& r) { seen = r; }, req).err.ok());
  EXPECT_EQ(seen.headers, req.headers);  // names kept as sent
  EXPECT_EQ(seen.body, req.body);
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"X-Norvale-Id", {"token"}},
      {"x-norvale-id", {"token"}},
      {"X-NORVALE-ID", {"token"}},
      {"x-CUSTOM", {"1", "2", "3"}},
      {"Missing", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen.HeaderValues(c.name), c.want);
    EXPECT_EQ(seen.HeaderValue(c.name), c.want.empty() ? "" : c.want.front());
  }
}

// The checks run in the order URL, method, target. A bad URL is therefore reported first, and the
// bad escape in the path shows only after the URL "/x" and the method have passed. The method is
// checked even when the call is plain and nothing is parsed.
TEST(CallResourceTest, BadCallsEndWithAnErrorAndSendNothing) {
  struct Case {
    const char* name;
    CallResourceRequest req;
    std::string message;
  };
  const Case cases[] = {
      {"bad escape in url", Req("/x", "/x?%zz#%zz"),
       R"(parse "/x?%zz#%zz": invalid URL escape "%zz")"},
      {"control character in url", Req("/x", "/x\n"),
       R"(parse "/x\n": net/url: invalid control character in URL)"},
      {"method with a space", Req("/x", "/x", "BAD METHOD"),
       R"(net/http: invalid method "BAD METHOD")"},
      {"bad escape in path", Req("/x%zz", "/x"), R"(parse "/x%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request is built before the handler is called, so a failure there must leave this false
    // and skip the last flush too.
    bool ran = false;
    Call call = Serve([&](ResponseWriter&, const Request&) { ran = true; }, c.req);
    EXPECT_EQ(call.err.Message(), c.message);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(call.sent.empty());
  }
}

// A bad `URL`, `Path` or method of any size is echoed in the call's status message and its log
// line only as a bounded prefix, as the call travels in the process: the gRPC service, the
// logging middleware, this adapter.
TEST(CallResourceTest, HugeBadInputIsEchoedOnlyInPart) {
  // The middleware and the service adapters log to the same sink, so the size limit below covers
  // the lines of both.
  auto sink = std::make_shared<log::MemorySink>();
  auto chain = backend::HandlerFromMiddlewares(New(std::make_shared<Router>()),
                                               {backend::NewLoggerMiddleware(log::Logger(sink))});
  ASSERT_TRUE(chain.ok()) << chain.error().Message();
  auto pool = std::make_shared<base::WorkerPool>(
      base::WorkerPool::Options{.warm_threads = 1, .max_threads = 4});
  backend::AdapterOptions opts;
  opts.pool = pool;
  opts.logger = log::Logger(sink);
  auto server = std::make_unique<backend::testing::TestServer>(
      backend::NewNamedServices(*chain, backend::Handler::kCallResource, opts));
  auto stub = pluginv2::Resource::NewStub(server->Channel());

  // 4,194,304 bytes, which equals gRPC's default receive limit. With its other fields each request
  // exceeds that, so the cases reach the adapter only while the test server accepts larger
  // messages.
  constexpr size_t kHuge = 4 << 20;
  // Holds a bad escape as well as control bytes. The expected message names the control character,
  // so that check has to come first in the parser.
  const std::string controls = "/%zz" + std::string(kHuge, '\x01');
  const std::string letters = "/x%zz" + std::string(kHuge, 'a');
  struct Case {
    const char* name;
    std::string path, url, method;
    std::string start;  // of the status message
    std::string rest;   // after the cut mark
    size_t size;        // of the offending text, as the cut mark gives it
  };
  // The size counts the text as received, before quoting: each control byte counts once although
  // the message shows it as the four characters \x01. For `controls` that makes 4 + 4,194,304 =
  // 4,194,308.
  const Case cases[] = {
      {"URL with control bytes", "/x", controls, "GET", R"(parse "/%zz\x01\x01)",
       ": net/url: invalid control character in URL", controls.size()},
      {"path with a bad escape", letters, "/x", "GET", R"(parse "/x%zzaaa)",
       R"(: invalid URL escape "%zz")", letters.size()},
      {"method", "/x", "/x", std::string(kHuge, 'M') + " ", R"(net/http: invalid method "MMM)", "",
       kHuge + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous case, so that the last line checked below belongs to this
    // call.
    sink->Clear();
    pluginv2::CallResourceRequest req;
    req.set_path(c.path);
    req.set_url(c.url);
    req.set_method(c.method);
    grpc::ClientContext ctx;
    auto reader = stub->CallResource(&ctx, req);
    pluginv2::CallResourceResponse msg;
    EXPECT_FALSE(reader->Read(&msg));  // nothing is sent
    // Finish comes after Read has returned false, when the stream has ended and the final status
    // is available.
    grpc::Status status = reader->Finish();
    ASSERT_FALSE(status.ok());
    // The message keeps its wording around the cut prefix.
    const std::string cut = fmt::format("\"... ({} bytes)", c.size);
    const std::string& text = status.error_message();
    EXPECT_LT(text.size(), 2048u);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(cut + c.rest)) << text;

    const std::vector<std::string> lines = sink->Lines();
    ASSERT_FALSE(lines.empty());
    // The failure output is cut as well, or one oversized line would flood the test log.
    for (const std::string& line : lines) EXPECT_LT(line.size(), 4096u) << line.substr(0, 300);
    EXPECT_NE(lines.back().find("Plugin Request Completed"), std::string::npos);
    EXPECT_NE(lines.back().find(fmt::format("... ({} bytes)", c.size)), std::string::npos)
        << lines.back().substr(0, 300);
  }
  // The server goes first because its services were given this pool through `opts`.
  server.reset();
  pool->Stop();
}

TEST(CallResourceTest, AFailedSendIsLoggedNotReturned) {
  // mkstemp replaces the six X characters in place, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/httpadapter_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The adapter reports a failed send through the default logger, which no argument can replace,
  // so the shared sink itself is pointed at the file.
  log::DefaultSink().SetFd(fd);
  struct OneHandler final : HttpHandler {
    void ServeHTTP(ResponseWriter& w, const Request&) override { w.Write("x"); }
  };
  CollectingSender sender;
  sender.fail = base::Error::New("stream closed");
  base::Error err = New(std::make_shared<OneHandler>())
                        ->CallResource(base::Context::Background(), Req("/", "/"), sender);
  // Restored before the descriptor is closed, or later log lines of the process would go to a
  // closed or reused descriptor. No check that could end the test early stands between the two
  // switches.
  log::DefaultSink().SetFd(STDERR_FILENO);
  close(fd);
  std::ifstream in(path);
  std::string line;
  // Only the first line is read, so the send failure must be the first thing logged during the
  // call.
  std::getline(in, line);
  unlink(path);
  EXPECT_TRUE(err.ok());
  // The handler never flushes, so the one attempt is the adapter's last flush, and its failure is
  // not retried.
  EXPECT_EQ(sender.sent.size(), 1u);
  EXPECT_NE(line.find(R"("@level":"error")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("@message":"Failed to send resource response")"), std::string::npos);
  EXPECT_NE(line.find(R"("error":"stream closed")"), std::string::npos);
}

// A ".." at the root is dropped: "abc/../../x" loses "abc", ignores the second ".." and ends as
// "/x". The trailing slash stays only when the input itself ends in one, so "/a/b/.." gives "/a".
TEST(RouterTest, CleanRequestPathIsRootedAndKeepsATrailingSlash) {
  struct Case {
    const char* in;
    const char* request;
  };
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"//health", "/health"},
      {"/health/", "/health/"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/../a", "/a"},
      {"/ab/..", "/"},
      {"health", "/health"},
      {"a/../..", "/"},
      {"abc/../../x", "/x"},
      {"a//b/", "/a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanRequestPath(c.in), c.request);
  }
}

TEST(RouterTest, ExactPathsNotFoundAndCleanPathRedirects) {
  auto router = std::make_shared<Router>();
  // The body names both route and method, which shows which handler ran. The name is captured by
  // value because the returned handler outlives this call.
  auto named = [](const std::string& name) {
    return [name](ResponseWriter& w, const Request& r) { w.Write(name + " " + r.method); };
  };
  ASSERT_TRUE(router->Handle("/health", named("health")).ok());
  ASSERT_TRUE(router->Handle("/custom-guide", named("guide")).ok());
  const Headers kNotFound = {{"Content-Type", {"text/plain; charset=utf-8"}},
                             {"X-Content-Type-Options", {"nosniff"}}};
  struct Case {
    const char* name;
    CallResourceRequest req;
    CallResourceResponse want;
  };
  // A path that is not clean is redirected even when no route has the cleaned path, as "/x/./y/"
  // shows. The redirect takes its query from the call's URL and leaves it as sent in Location,
  // while the link in the body has its ampersand escaped for HTML.
  const Case cases[] = {
      {"exact match", Req("/health", "/health"), {200, kPlainText, "health GET"}},
      {"any method", Req("/health", "/health", "DELETE"), {200, kPlainText, "health DELETE"}},
      {"trailing slash is another path",
       Req("/health/", "/health/"),
       {404, kNotFound, "404 page not found\n"}},
      {"no prefix match",
       Req("/custom-guides", "/custom-guides"),
       {404, kNotFound, "404 page not found\n"}},
      {"no subtree match",
       Req("/custom-guide/x", "/custom-guide/x"),
       {404, kNotFound, "404 page not found\n"}},
      {"doubled slash",
       Req("//health", "//health"),
       {301,
        {{"Content-Type", {"text/html; charset=utf-8"}}, {"Location", {"/health"}}},
        "<a href=\"/health\">Moved Permanently</a>.\n\n"}},
      {"query kept on redirect",
       Req("/a/../health", "x?b=1&c=%20"),
       {301,
        {{"Content-Type", {"text/html; charset=utf-8"}}, {"Location", {"/health?b=1&c=%20"}}},
        "<a href=\"/health?b=1&amp;c=%20\">Moved Permanently</a>.\n\n"}},
      {"trailing slash kept when cleaning, no body for POST",
       Req("/x/./y/", "/", "POST"),
       {301, {{"Location", {"/x/y/"}}}, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CollectingSender sender;
    ASSERT_TRUE(New(router)->CallResource(base::Context::Background(), c.req, sender).ok());
    ASSERT_EQ(sender.sent.size(), 1u);
    EXPECT_EQ(sender.sent[0].status, c.want.status);
    EXPECT_EQ(sender.sent[0].headers, c.want.headers);
    EXPECT_EQ(sender.sent[0].body, c.want.body);
  }
}

TEST(RouterTest, RejectsBadPatterns) {
  Router router;
  auto h = [](ResponseWriter&, const Request&) {};
  ASSERT_TRUE(router.Handle("/a", h).ok());
  EXPECT_TRUE(base::Is(router.Handle("/a", h), base::Code::kAlreadyExists));
  // Patterns must be rooted and already clean. Requests for unclean paths are redirected to the
  // cleaned form, so such a pattern would have nothing to match.
  for (const char* bad : {"", "a", "/a/../b", "//a", "/a/."}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(base::Is(router.Handle(bad, h), base::Code::kInvalidArgument));
  }
  // Uses a path not registered before, so the missing handler is the only possible reason for the
  // refusal.
  EXPECT_TRUE(base::Is(router.Handle("/b", nullptr), base::Code::kInvalidArgument));
}

}  // namespace
}  // namespace sdk::httpadapter
