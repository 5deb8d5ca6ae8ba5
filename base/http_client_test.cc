/*
 * Runs the HTTP client against small servers inside the test process and checks what both ends
 * saw. Handlers run on the servers' threads, so what they record for the test goes through a
 * mutex, an atomic or the gate. Table tests walk an array of cases under SCOPED_TRACE, so a
 * failure names its row. Locals that a handler captures are declared before the server, because
 * they must outlive it. Connections are cached for the whole process: the reuse and trust-store
 * tests rely on that, and on the order of their requests.
 */
#include "base/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include "base/http_client_testing.h"
#include "base/test_certificates.h"

namespace base::http {
namespace {

using std::chrono::milliseconds;
using testing::LoopbackServer;

// Holds a handler until the test opens it, so a test can tell "the client gave up while the
// server was still busy" without measuring time.
class ServerGate {
 public:
  // May be called before a waiter arrives: the flag stays set, so a later Wait returns at once.
  // Notifying after the lock is released spares a woken waiter from blocking on the mutex again.
  void Open() {
    {
      std::lock_guard<std::mutex> g(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> g(mu_);
    return open_;
  }
  // The predicate covers spurious wake-ups and a gate that is already open. The 20-second bound
  // lets a handler go on even if the test ends without opening the gate, so server shutdown is not
  // held up forever.
  void Wait() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::seconds(20), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

TEST(HttpClientTest, SendsRequestAndReadsAnswer) {
  std::mutex mu;
  httplib::Request seen;  // guarded by mu
  LoopbackServer server([&](httplib::Server& s) {
    s.Post("/echo", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> g(mu);
        // Copied whole, because the request belongs to the server and the checks run after the
        // handler has returned.
        seen = req;
      }
      res.status = 201;
      res.set_header("X-Answer", "42");
      res.set_content("made:" + req.body, "text/plain");
    });
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.Url("/echo");
  req.headers = {{"Authorization", "Bearer t"}, {"X-Custom", "v"}};
  req.body = std::string(4096, 'b');  // large enough that libcurl would ask for 100-continue
  Result<Response> resp = client.Do(Context::Background(), req);
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_text, "201 Created");
  // The server sends "X-Answer" and the lookup asks for "x-ANSWER", so this passes only if the
  // case of the name is ignored.
  EXPECT_EQ(resp->Header("x-ANSWER"), "42");
  EXPECT_EQ(resp->body, "made:" + req.body);
  EXPECT_EQ(resp->url, req.url);

  // The handler wrote `seen` on a server thread; the lock makes that write visible here.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer t");
  EXPECT_EQ(seen.get_header_value("X-Custom"), "v");
  // Nothing the caller did not ask for.
  EXPECT_FALSE(seen.has_header("Expect"));
  // libcurl labels a POST body as form data by default, so the client has to suppress that header.
  EXPECT_FALSE(seen.has_header("Content-Type"));
}

TEST(HttpClientTest, SecondRequestReusesConnectionAcrossClients) {
  // Keep-alive must be on at the server too; if it closed the connection after the first answer,
  // there would be nothing left to reuse.
  LoopbackServer server({.keep_alive = true}, [](httplib::Server& s) {
    s.Get("/a",
          [](const httplib::Request&, httplib::Response& res) { res.set_content("a", "x/y"); });
  });
  // Each Client is a temporary that is gone before the next line runs, so the second request can
  // find an open connection only in the process-wide cache.
  Result<Response> first = Client().Do(Context::Background(), {.url = server.Url("/a")});
  Result<Response> second = Client().Do(Context::Background(), {.url = server.Url("/a")});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(first->new_connections, 1);
  EXPECT_EQ(second->new_connections, 0);
}

TEST(HttpClientTest, BodyReadsAreBounded) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      // The query chooses both the status and the body length, so one handler serves every row of
      // the table.
      res.status = std::stoi(req.get_param_value("status"));
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
  });
  struct Case {
    const char* name;
    int status;
    size_t size;
    size_t max_body_bytes;
    bool exceeded;
    size_t kept;
  };
  const Case cases[] = {
      {"exactly the bound", 200, 100, 100, false, 100},
      {"one byte over", 200, 101, 100, true, 100},
      {"far over: the transfer stops", 200, 8 << 20, 10, true, 10},
      {"empty body", 200, 0, 0, false, 0},
      {"error status uses its own bound", 500, 300, 1 << 20, true, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.url = server.Url(fmt::format("/bytes?n={}&status={}", c.size, c.status)),
                .max_body_bytes = c.max_body_bytes};
    // Once set, this function replaces max_body_bytes for every status, so it hands the row's
    // bound back for a success. In the 500 row, 300 bytes meet a bound of 256 although
    // max_body_bytes is 1 MiB: 256 bytes are kept and the rest is reported as exceeded.
    req.body_limit_for_status = [&c](int status) { return status >= 300 ? 256 : c.max_body_bytes; };
    Result<Response> resp = Client().Do(Context::Background(), req);
    // Passing the bound is not an error: the call succeeds and only `body_exceeded` tells that the
    // body was cut.
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body_exceeded, c.exceeded);
    // The byte that reveals the excess is not kept: 101 bytes against a bound of 100 leave 100.
    EXPECT_EQ(resp->body.size(), c.kept);
  }
}

// An answer that declares its length is read into one buffer of that length (within the bound)
// plus the slack asked for; a declared length past the bound reserves no more than the bound,
// and an answer without one is still read whole.
TEST(HttpClientTest, ADeclaredLengthSizesTheBodyOnce) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'x'), "text/plain");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      // A chunked answer carries no Content-Length, so the client cannot size its buffer
      // beforehand.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // Twenty writes of 10,000 bytes make the 200,000 expected below. The temporary string
        // lives until the end of the full expression, so its data is still valid during the write.
        for (int i = 0; i < 20; ++i) sink.write(std::string(10'000, 'y').data(), 10'000);
        sink.done();
        return true;
      });
    });
  });
  struct Case {
    const char* name;
    std::string path;
    size_t max_body_bytes;
    size_t kept;
    std::optional<size_t> capacity;  // when the buffer's size is known
  };
  const Case cases[] = {
      {"declared, within the bound", "/bytes?n=300001", 1 << 20, 300'001, 300'001 + 64},
      {"declared past the bound", "/bytes?n=300001", 1000, 1000, 1000 + 64},
      {"no declared length", "/chunked", 1 << 20, 200'000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.url = server.Url(c.path), .max_body_bytes = c.max_body_bytes, .body_slack = 64};
    Result<Response> resp = Client().Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->body.size(), c.kept);
    // Each server body is one repeated letter, so finding no other byte shows that neither slack
    // nor stray memory ended up in the body.
    EXPECT_EQ(resp->body.find_first_not_of(c.path == "/chunked" ? 'y' : 'x'), std::string::npos);
    if (c.capacity) {
      // Equality is meant: a single reservation gives 300,001 + 64 = 300,065, or 1,000 + 64 =
      // 1,064 when the bound cuts it. A buffer grown piece by piece would hardly land on that
      // number.
      EXPECT_EQ(resp->body.capacity(), *c.capacity);
    }
  }
}

// A reader shown the body as it arrives sees it grow, each time a longer start of the final
// body, with the answer's status; the body of a redirect that is followed is never shown.
TEST(HttpClientTest, TheBodyIsShownAsItArrives) {
  LoopbackServer server([](httplib::Server& s) {
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.status = 203;
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        // Four parts, 'a' to 'd', of 50,000 bytes each. Different letters let the prefix check
        // below notice parts that are out of order or repeated.
        for (char c = 'a'; c < 'e'; ++c) {
          sink.write(std::string(50'000, c).data(), 50'000);
          // The pause gives the client time to take in one part before the next is sent; without
          // it, parts could arrive run together.
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        sink.done();
        return true;
      });
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/chunked");
      // Gives the redirect a body of its own. If it were shown, its status would not be 203 and
      // its 'r' bytes would not start the final body, so the loop below would fail.
      res.set_content(std::string(1000, 'r'), "text/plain");
    });
  });
  for (const char* path : {"/chunked", "/moved"}) {
    SCOPED_TRACE(path);
    std::vector<std::pair<int, std::string>> shown;
    Request req{.url = server.Url(path)};
    req.on_body_progress = [&shown](int status, std::string_view body) {
      // Stores a copy, so that the checks compare what was shown at that moment and not the buffer
      // as it is later.
      shown.emplace_back(status, body);
    };
    ClientOptions options;
    // One hop is just enough for /moved; /chunked uses none.
    options.redirects = RedirectPolicy::FollowUpTo(1);
    Result<Response> resp = Client(options).Do(Context::Background(), req);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_EQ(resp->body.size(), 200'000u);
    // Each of the four parts was shown before the next was sent.
    ASSERT_GE(shown.size(), 4u);
    // The last call must already show the complete body, so a reader that only watches progress
    // misses nothing.
    EXPECT_EQ(shown.back().second, resp->body);
    for (size_t i = 0; i < shown.size(); ++i) {
      EXPECT_EQ(shown[i].first, 203);
      EXPECT_TRUE(resp->body.starts_with(shown[i].second)) << "shown " << i;
      if (i > 0) {
        // Strictly greater: a call that brought no new bytes would fail here.
        EXPECT_GT(shown[i].second.size(), shown[i - 1].second.size());
      }
    }
  }
}

TEST(HttpClientTest, RedirectPolicies) {
  std::atomic<int> away_hits{0};
  // Listens on its own port, which is enough to make it another origin. It is declared before
  // `server`, whose handler asks it for its URL.
  LoopbackServer away([&](httplib::Server& s) {
    s.Get("/x", [&](const httplib::Request&, httplib::Response& res) {
      ++away_hits;
      res.set_content("away", "text/plain");
    });
  });
  LoopbackServer server([&](httplib::Server& s) {
    // /r/<n> redirects n times before answering "done".
    s.Get(R"(/r/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      // matches[1] is the number captured from the path. /r/3 thus leads through /r/2 and /r/1 to
      // /r/0, which is three redirects and then "done".
      int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("done", "text/plain");
      res.set_redirect("/r/" + std::to_string(n - 1), 302);
    });
    s.Post("/post",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r/0", 303); });
    s.Get("/away", [&](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(away.Url("/x"), 302);
    });
  });
  // Called before each hop; a default-constructed Error lets it go ahead. `redirects_so_far` does
  // not count the hop in question, so /r/3 passes with 0, 1 and 2, while the fourth hop of /r/4
  // arrives with 3 and is refused. That is the same limit as FollowUpTo(3).
  auto same_origin = [](const RedirectHop& hop) -> Error {
    if (hop.redirects_so_far >= 3) return Error::New("too many hops");
    if (hop.next.scheme != hop.first.scheme || hop.next.host != hop.first.host) {
      return Error::New(fmt::format("left {}://{}", hop.first.scheme, hop.first.host));
    }
    return {};
  };
  struct Case {
    const char* name;
    RedirectPolicy policy;
    std::string method;
    std::string path;
    int status;        // 0: the request fails
    std::string text;  // body, or a part of the error
  };
  const Case cases[] = {
      {"never: the 3xx is the answer", RedirectPolicy::Never(), "GET", "/r/1", 302, ""},
      {"follow up to 3", RedirectPolicy::FollowUpTo(3), "GET", "/r/3", 200, "done"},
      {"one too many", RedirectPolicy::FollowUpTo(3), "GET", "/r/4", 0,
       "stopped after 3 redirects"},
      {"checked hops", RedirectPolicy::FollowChecked(same_origin), "GET", "/r/3", 200, "done"},
      {"checked: too many", RedirectPolicy::FollowChecked(same_origin), "GET", "/r/4", 0,
       "too many hops"},
      {"checked: another origin", RedirectPolicy::FollowChecked(same_origin), "GET", "/away", 0,
       "left http://127.0.0.1:"},
      {"checked: 303 turns a POST into a GET", RedirectPolicy::FollowChecked(same_origin), "POST",
       "/post", 200, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.redirects = c.policy;
    Request req{
        .method = c.method, .url = server.Url(c.path), .body = c.method == "POST" ? "b" : ""};
    Result<Response> resp = Client(opts).Do(Context::Background(), req);
    if (c.status == 0) {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().Message().find(c.text), std::string::npos) << resp.error().Message();
      // A refusal by the policy must not look like a time-out, or a caller that retries time-outs
      // would repeat it.
      EXPECT_FALSE(IsTimeout(resp.error()));
      continue;
    }
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.text);
    if (c.status == 302) {
      // The header is returned as the server sent it, still relative and not resolved against the
      // request's URL.
      EXPECT_EQ(resp->Header("Location"), "/r/0");
    }
  }
  // The check has to run before the hop is sent: had it run afterwards, the error would be the
  // same but the other origin would have been hit.
  EXPECT_EQ(away_hits.load(), 0);
}

TEST(HttpClientTest, TimeOutsAndCancellationEndTheTransferWhileTheServerIsBusy) {
  // Declared before the server so that it outlives handlers that are still waiting on it.
  ServerGate gate;
  std::atomic<int> hits{0};
  LoopbackServer server([&](httplib::Server& s) {
    s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
      ++hits;
      gate.Wait();
      res.set_content("late", "text/plain");
    });
  });
  const Request req{.url = server.Url("/slow")};

  ClientOptions short_timeout;
  short_timeout.timeout = milliseconds(100);
  Result<Response> r1 = Client(short_timeout).Do(Context::Background(), req);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(IsTimeout(r1.error()));
  // The Background context has no deadline, so a time-out from the client's own option must not be
  // reported as the Context's.
  EXPECT_FALSE(Is(r1.error(), ContextDeadlineExceeded()));

  ClientOptions long_timeout;
  long_timeout.timeout = std::chrono::seconds(30);
  Result<Response> r2 =
      Client(long_timeout).Do(Context::Background().WithTimeout(milliseconds(100)), req);
  ASSERT_FALSE(r2.ok());
  // The Context's 100 ms undercut the client's 30 s, and the error has to say which of the two
  // ended the request. It counts as a time-out as well.
  EXPECT_TRUE(Is(r2.error(), ContextDeadlineExceeded()));
  EXPECT_TRUE(IsTimeout(r2.error()));

  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  // Hits one and two come from the requests above, so the third means that this request has
  // reached its handler. Cancelling then tests a transfer under way, not one that has yet to
  // start.
  std::thread canceller([&] {
    while (hits.load() < 3) std::this_thread::sleep_for(milliseconds(1));
    cancel();
  });
  Result<Response> r3 = Client(long_timeout).Do(ctx, req);
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(r3.ok());
  EXPECT_TRUE(Is(r3.error(), ContextCanceled()));
  EXPECT_FALSE(IsTimeout(r3.error()));

  // All three ended while the handler was still held.
  EXPECT_FALSE(gate.IsOpen());
  // Releases the three held handlers now, so that they need not sit out the gate's own limit at
  // shutdown.
  gate.Open();

  // A context that has already ended sends nothing.
  Result<Response> r4 = Client().Do(ctx, req);
  EXPECT_TRUE(Is(r4.error(), ContextCanceled()));
  // Still three: the request on the cancelled context never reached the handler.
  EXPECT_EQ(hits.load(), 3);
}

TEST(HttpClientTest, TransportFailuresAreNetworkErrors) {
  testing::RefusingUrl refusing("/x");
  // A reference into `refusing`, which has to stay alive as long as `url` is used.
  const std::string& url = refusing.url();
  Result<Response> refused = Client().Do(Context::Background(), {.url = url});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsNetworkError(refused.error()));
  EXPECT_FALSE(IsTimeout(refused.error()));
  EXPECT_TRUE(Is(refused.error(), Code::kUnavailable));
  EXPECT_NE(refused.error().Message().find(url), std::string::npos);

  // The URL has a scheme but no host, so it is refused before sending: an invalid argument, not a
  // network failure.
  Result<Response> bad_url = Client().Do(Context::Background(), {.url = "http://"});
  ASSERT_FALSE(bad_url.ok());
  EXPECT_TRUE(Is(bad_url.error(), Code::kInvalidArgument));
  EXPECT_TRUE(IsInvalidRequest(bad_url.error()));
  EXPECT_FALSE(IsNetworkError(bad_url.error()));

  // A long URL is quoted in the error text only up to a bounded prefix.
  const std::string long_url = url + "?q=" + std::string(1 << 20, 'q');
  Result<Response> long_refused = Client().Do(Context::Background(), {.url = long_url});
  ASSERT_FALSE(long_refused.ok());
  EXPECT_LT(long_refused.error().Message().size(), 1024u);
  // The quoted URL must keep at least its first 200 characters, and the next check wants the cut
  // marked with the full length in bytes.
  EXPECT_NE(long_refused.error().Message().find(fmt::format("GET \"{}", long_url.substr(0, 200))),
            std::string::npos);
  EXPECT_NE(long_refused.error().Message().find(fmt::format("\"... ({} bytes): ", long_url.size())),
            std::string::npos)
      << long_refused.error().Message();
}

TEST(HttpClientTest, HeadersThatWouldBreakTheFramingAreNeverSent) {
  testing::RawRecordingServer server;
  // Part of each header value below, so that an error text repeating a value would fail the exact
  // comparison.
  constexpr char kSecret[] = "svc-secret";
  struct Case {
    const char* name;
    std::string method;
    std::string header_name;
    std::string header_value;
    const char* message;  // after the request's method and URL
  };
  // The messages are raw strings: the backslashes in them are literal characters, so the error
  // text must show line breaks escaped. The NUL is added as a one-character string, because a
  // literal converted from a char pointer would end at it.
  const Case cases[] = {
      {"CR LF in a value", "POST", "Authorization",
       std::string("Bearer ") + kSecret + "\r\nX-Evil: injected",
       R"(: invalid header field value for "Authorization")"},
      {"a second request after the value", "POST", "Authorization",
       std::string("Bearer ") + kSecret + "\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
       R"(: invalid header field value for "Authorization")"},
      {"bare LF in a value", "GET", "X-Access-Token", std::string(kSecret) + "\nX-Evil: 1",
       R"(: invalid header field value for "X-Access-Token")"},
      {"bare CR in a value", "GET", "X-Access-Token", std::string(kSecret) + "\r",
       R"(: invalid header field value for "X-Access-Token")"},
      {"NUL in a value", "GET", "X-Access-Token", std::string(kSecret) + std::string(1, '\0') + "x",
       R"(: invalid header field value for "X-Access-Token")"},
      {"CR LF in a name", "GET", "X-A\r\nX-Evil", kSecret,
       R"(: invalid header field name "X-A\r\nX-Evil")"},
      {"a colon in a name", "GET", "X-Evil: injected\r\nX-B", kSecret,
       R"(: invalid header field name "X-Evil: injected\r\nX-B")"},
      {"an empty name", "GET", "", kSecret, R"(: invalid header field name "")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request req{.method = c.method, .url = server.Url("/x"), .headers = {{"Accept", "*/*"}}};
    // The bad header comes after a sound one, so a check of the first header alone would not be
    // enough.
    req.headers.emplace_back(c.header_name, c.header_value);
    if (c.method == "POST") req.body = "{}";
    Result<Response> resp = Client().Do(Context::Background(), req);
    ASSERT_FALSE(resp.ok());
    // Compares the whole text, which also rules out any trace of the header's value.
    EXPECT_EQ(resp.error().Message(),
              fmt::format("{} \"{}\"{}", c.method, server.Url("/x"), c.message));
    EXPECT_TRUE(IsInvalidRequest(resp.error()));
    EXPECT_TRUE(Is(resp.error(), Code::kInvalidArgument));
    EXPECT_FALSE(IsNetworkError(resp.error()));
  }
  // A method is a token too: a request line cannot be extended through it.
  Result<Response> bad_method =
      Client().Do(Context::Background(),
                  {.method = "GET /smuggled HTTP/1.1\r\nX:", .url = server.Url("/x"), .body = "b"});
  ASSERT_FALSE(bad_method.ok());
  EXPECT_EQ(
      bad_method.error().Message(),
      fmt::format(R"(invalid method "GET /smuggled HTTP/1.1\r\nX:" for "{}")", server.Url("/x")));
  EXPECT_TRUE(IsInvalidRequest(bad_method.error()));
  // No connection at all was opened, so the refusal comes before connecting and not merely before
  // writing.
  EXPECT_EQ(server.Connections(), 0);

  // The same server sees a sound request byte for byte, so the silence above is the client's.
  Result<Response> sound = Client().Do(
      Context::Background(),
      {.url = server.Url("/x"), .headers = {{"X-Access-Token", kSecret}, {"X-Empty", ""}}});
  ASSERT_TRUE(sound.ok()) << sound.error().Message();
  EXPECT_EQ(sound->status, 200);
  std::vector<std::string> got = server.Received();
  ASSERT_EQ(got.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(got[0].rfind("GET /x HTTP/1.1\r\n", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(std::string("\r\nX-Access-Token: ") + kSecret + "\r\n"), std::string::npos);
  // libcurl reads a custom header "Name:" with nothing after it as an order to drop that header,
  // so an empty value needs its special form to reach the wire.
  EXPECT_NE(got[0].find("\r\nX-Empty:\r\n"), std::string::npos) << got[0];
}

TEST(HttpClientTest, UrlHelpers) {
  struct Case {
    const char* base;
    const char* joined;  // null: the base does not parse
  };
  // In the fourth row "a/.." cancels out and leaves /sub; the path is joined there, and "?x=1"
  // stays at the end instead of ending up in the middle.
  const Case cases[] = {
      {"http://stack:3000", "http://stack:3000/api/signing-keys/keys"},
      {"http://stack:3000/", "http://stack:3000/api/signing-keys/keys"},
      {"https://stack/sub//", "https://stack/sub/api/signing-keys/keys"},
      {"https://stack/a/../sub?x=1", "https://stack/sub/api/signing-keys/keys?x=1"},
      {"not a url", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Result<std::string> joined = JoinUrlPath(c.base, "/api/signing-keys/keys");
    if (c.joined == nullptr) {
      EXPECT_FALSE(joined.ok());
    } else {
      ASSERT_TRUE(joined.ok()) << joined.error().Message();
      EXPECT_EQ(*joined, c.joined);
    }
  }
  Result<UrlOrigin> o = OriginOf("HTTPS://stack:8443/x?y");
  // Only scheme and authority survive: "HTTPS" is lowered, the port stays with the host, and path
  // and query are dropped.
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->scheme, "https");
  EXPECT_EQ(o->host, "stack:8443");
  EXPECT_EQ(OriginOf("http://stack/x")->host, "stack");
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// An HTTPS server on 127.0.0.1 with a certificate of `certs`' authority; connections are kept.
class TlsServer {
 public:
  // Each answer comes `answer_after` after its request, on a thread of its own.
  explicit TlsServer(const TestCertificates& certs, milliseconds answer_after = milliseconds(0))
      : server_(certs.server_cert.get(), certs.server_key.get()) {
    server_.set_tcp_nodelay(true);
    // A high count keeps the server from closing a connection after a few requests, which would
    // hide wrong reuse.
    server_.set_keep_alive_max_count(1000);
    server_.set_keep_alive_timeout(1);
    // A kept connection occupies a worker in httplib, and a handler may still sleep after its
    // client has given up, so the pool is much larger than the sixteen callers below. The server
    // takes ownership of the returned pool.
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.Get("/x", [answer_after](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(answer_after);
      res.set_content("secure", "text/plain");
    });
    // Binding before the thread starts means `port_` is final before Url() can read it; the
    // constructor then returns only once the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  ~TlsServer() {
    // Stopping makes the listen call return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpClientTest, AClientsOwnTrustStoreIsTheOnlyOneItUses) {
  Result<TestCertificates> ca = GenerateTestCertificates();
  // A second, separately generated authority, which did not sign the server's certificate.
  Result<TestCertificates> stranger = GenerateTestCertificates();
  ASSERT_TRUE(ca.ok() && stranger.ok());
  TlsServer server(*ca);
  // Must be a writable array, since mkstemp replaces the X's with the name it chose.
  char path[] = "/tmp/stridewell_client_ca_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, ca->ca_pem.data(), ca->ca_pem.size()),
            static_cast<ssize_t>(ca->ca_pem.size()));
  close(fd);

  auto get = [&](ClientOptions opts) {
    return Client(std::move(opts)).Do(Context(), {.url = server.Url()});
  };
  // The two trusting clients go first on purpose: they leave verified connections to this host in
  // the shared cache for the later clients to be tempted by.
  Result<Response> by_pem = get({.ca_pem = ca->ca_pem});
  ASSERT_TRUE(by_pem.ok()) << by_pem.error().Message();
  EXPECT_EQ(by_pem->body, "secure");
  Result<Response> by_file = get({.ca_file = path});
  ASSERT_TRUE(by_file.ok()) << by_file.error().Message();
  EXPECT_EQ(by_file->body, "secure");
  // The connections verified for the others are not reused by a client that trusts another
  // authority, nor by one that trusts the system's.
  for (const ClientOptions& opts : {ClientOptions{.ca_pem = stranger->ca_pem}, ClientOptions{}}) {
    Result<Response> refused = get(opts);
    ASSERT_FALSE(refused.ok());
    // A failed certificate check counts as a transport failure, because no answer was received.
    EXPECT_TRUE(IsNetworkError(refused.error())) << refused.error().Message();
  }
  unlink(path);
}

// A deadline error means the caller's Context has ended: a budget that frees a slot on the
// error and then asks its Context whether to start another fetch must find it done. Over TLS,
// libcurl's timer (kept in whole milliseconds) ends some transfers a fraction of a millisecond
// before the deadline it was given; a hundred transfers, sixteen at a time, show it.
TEST(HttpClientTest, ADeadlineErrorComesOnlyOnceTheContextHasEnded) {
  Result<TestCertificates> ca = GenerateTestCertificates();
  ASSERT_TRUE(ca.ok());
  // Answers take 300 ms and the longest deadline is just under 250 ms, so each transfer should end
  // by its deadline.
  TlsServer server(*ca, milliseconds(300));
  std::atomic<int> early{0}, other{0};
  std::vector<std::thread> callers;
  callers.reserve(16);
  for (int t = 0; t < 16; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs; the rest is
    // shared by reference and outlives the joins below. Sixteen callers with eight requests each
    // make 128 transfers. For t = 1 and i = 1 the spread is 112,648 % 50,000 = 12,648, which gives
    // a deadline of 212,648 microseconds.
    callers.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Deadlines spread over 200-250 ms, so that they fall on every phase of a millisecond.
        const Context ctx = Context::Background().WithTimeout(
            std::chrono::microseconds(200'000 + (t * 7919 + i * 104729) % 50'000));
        Result<Response> r = Client({.ca_pem = ca->ca_pem}).Do(ctx, {.url = server.Url()});
        if (r.ok() || !Is(r.error(), ContextDeadlineExceeded())) {
          ++other;
        } else if (!ctx.Done()) {
          // The Context is asked right after Do returns, so even a fraction of a millisecond too
          // early is counted.
          ++early;
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // Checked as well because an answer or another kind of error would leave `early` at zero without
  // having tested anything.
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(early.load(), 0) << "deadline errors returned while the Context was still live";
}

}  // namespace
}  // namespace base::http
