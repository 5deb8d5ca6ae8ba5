/*
 * Drives a plugin process through a fixed series of calls and prints one ok or FAIL line per step.
 * RunTour starts the emulated upstream services, launches the plugin with their environment, then
 * runs the list from TourSteps in order against one shared TourContext. A step calls the plugin
 * through the host client, and some also seed the store, read it back or count the requests that
 * reached an upstream. Store contents, request counts and the plugin's cache carry over between
 * steps, so many steps depend on the ones before them. Response text printed in summaries goes
 * through CompactForPrint, which masks the credential and token-shaped runs.
 */
#include "tools/devhost/tour.h"

#include <cctype>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "tools/devhost/custom_guides_seed.h"

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

// Turns a failed call into a failed outcome, so a step can return early and RunTour still goes on
// with the next step.
TourOutcome Failed(const base::Error& err) { return {false, "error: " + err.Message()}; }

// A gRPC failure has no useful HTTP status, so it is shown by its numeric code and message;
// otherwise the line is status and body. The health answer, for example, prints as 200
// {"status":"ok"}, its final newline having been turned into a space and trimmed.
std::string AnswerSummary(const ResourceAnswer& a, const Upstreams& up) {
  if (!a.rpc.ok()) {
    return fmt::format("gRPC status {}: {}", static_cast<int>(a.rpc.error_code()),
                       CompactForPrint(a.rpc.error_message(), up));
  }
  return fmt::format("{} {}", a.status, CompactForPrint(a.body, up));
}

// A step that makes one resource call and checks its answer.
TourStep ResourceStep(const std::string& method, const std::string& target,
                      std::function<bool(const ResourceAnswer&)> expect,
                      std::function<std::string(const ResourceAnswer&)> describe = {}) {
  std::string name = method + " " + target;
  // The step runs long after this function has returned, so the lambda owns copies of the method
  // and target and takes over both callbacks. Capturing by reference would leave them dangling.
  return TourStep{name,
                  [method, target, expect = std::move(expect),
                   describe = std::move(describe)](TourContext& t) -> TourOutcome {
                    auto answer = t.host.Call(method, target);
                    // The call itself failed, so there is no answer to dereference. A gRPC status
                    // inside an answer is a separate case, handled below.
                    if (!answer.ok()) return Failed(answer.error());
                    // The summary is built before the verdict and for failing answers too. A
                    // describe callback must therefore cope with a status or body that expect
                    // would reject.
                    std::string summary =
                        describe ? describe(*answer) : AnswerSummary(*answer, t.upstreams);
                    // The gRPC status is tested first, so expect sees just answers whose call
                    // succeeded and need not check it again.
                    return {answer->rpc.ok() && expect(*answer), std::move(summary)};
                  }};
}

bool IsBase64UrlChar(char c) {
  // The cast matters because isalnum is undefined for negative values, which a plain char holding
  // a UTF-8 byte can have. The padding sign '=' is not accepted, so it ends a run.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
}

// Replaces every run shaped like a compact signed token (a JSON header "eyJ...", then two more
// dot-separated base64url parts) with "<token>".
std::string RedactTokens(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    // Near the end substr gives a shorter view instead of failing, so the comparison is simply
    // false there.
    if (s.substr(i, 3) == "eyJ") {
      size_t j = i;
      int dots = 0;
      // Scans as far as the run can reach, letting two dots through. A third dot stops it:
      // "eyJa.b.c.d" becomes "<token>.d". The parts after the dots may be empty, so "eyJa.."
      // counts as a token as well.
      while (j < s.size()) {
        if (IsBase64UrlChar(s[j])) {
          ++j;
        } else if (s[j] == '.' && dots < 2) {
          ++dots;
          ++j;
        } else {
          break;
        }
      }
      // With fewer than two dots the run is ordinary text. Nothing is skipped then: one character
      // is copied and the search resumes at the next, so a token that begins later in the same run
      // is still found.
      if (dots == 2) {
        out += "<token>";
        i = j;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// A completion body for the tour: finished a minute ago, for one guide; with an attempt
// identifier an attempt report of `percent`.
std::string TourCompletionBody(int percent, std::string_view attempt_id) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() -
                                                                std::chrono::minutes(1));
  std::tm tm{};
  // The format below ends in a literal Z, so the broken-down time has to be UTC and not local
  // time. The text takes 20 characters plus the terminator, well within the 32-byte buffer.
  gmtime_r(&secs, &tm);
  char completed_at[32];
  std::strftime(completed_at, sizeof completed_at, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // The idempotency key is the same in each body built here. The repeated-completion step relies
  // on that to get the same record name back, even though completedAt may have moved on by then.
  Json body = Json::Object({
      {"guideSource", Json::String("docs")},
      {"guideId", Json::String("explore-logs")},
      {"guideTitle", Json::String("Explore logs")},
      {"guideCategory", Json::String("interactive")},
      {"completionPercent", Json::Int(percent)},
      {"source", Json::String("manual")},
      {"completedAt", Json::String(completed_at)},
      {"durationMs", Json::Int(90'000)},
      {"platform", Json::String("oss")},
      {"idempotencyKey", Json::String("tour-1")},
  });
  // Leaving the member out is what makes the body a plain completion; an attempt identifier turns
  // it into a progress report.
  if (!attempt_id.empty()) body.Set("attemptId", Json::String(std::string(attempt_id)));
  return body.Encode();
}

// A completion write: the status it must get, and the stored percent of the record it names
// afterwards. `name` keeps the first record name seen and must match every later one.
TourStep CompletionWriteStep(const std::string& label, int percent, const std::string& attempt_id,
                             int status, int stored_percent,
                             const std::shared_ptr<std::string>& name) {
  // The lambda copies the shared pointer, not the string, so the steps built with one pointer see
  // the same name. The first of them to get a name fills it in, which ties them to running in list
  // order.
  return TourStep{
      "POST /completion-records (" + label + ")", [=](TourContext& t) -> TourOutcome {
        auto answer =
            t.host.Call("POST", "/completion-records", TourCompletionBody(percent, attempt_id));
        if (!answer.ok()) return Failed(answer.error());
        auto body = ParseJson(answer->body);
        // A body that does not parse yields an empty name. The verdict rejects that, and the
        // shared name stays empty for the next step to fill.
        const std::string got = body.ok() ? body->StringAt("name") : "";
        if (name->empty()) *name = got;
        // Looks in the store itself and not just at the answer, so a write that is acknowledged
        // but not stored fails the step.
        std::optional<Json> stored = t.upstreams.Stored("completionrecords", got);
        const Json* spec = stored ? stored->Find("spec") : nullptr;
        const Json* stored_at = spec ? spec->Find("completionPercent") : nullptr;
        // The percent is compared as text with the decimal form of the expected number, so 60 must
        // be stored as 60 and not as 60.0. The null check comes before the dereference.
        const bool ok = answer->rpc.ok() && answer->status == status && !got.empty() &&
                        got == *name && stored_at != nullptr &&
                        stored_at->text() == std::to_string(stored_percent);
        return {ok, fmt::format("{}, stored at {}%", AnswerSummary(*answer, t.upstreams),
                                stored_at ? stored_at->text() : "-")};
      }};
}

// A finished completion of `guide` under `source`, recorded with its own idempotency key.
std::string TourGuideCompletionBody(std::string_view guide, std::string_view source) {
  // Starts from the general completion body and replaces what identifies the guide. The key
  // becomes, for instance, "tour-connect-data", so these completions do not collide with each
  // other or with "tour-1".
  auto body = ParseJson(TourCompletionBody(100, ""));
  if (!body.ok()) return {};
  body->Set("guideId", Json::String(std::string(guide)));
  body->Set("guideSource", Json::String(std::string(source)));
  body->Set("idempotencyKey", Json::String("tour-" + std::string(guide)));
  return body->Encode();
}

// Whether the store holds "status"."satisfied" true for the assignment.
bool AssignmentMarked(Upstreams& up, std::string_view name) {
  // A missing assignment, a missing status and a value that is not a boolean all count as not
  // marked, so callers need no checks of their own.
  std::optional<Json> a = up.Stored("assignments", name);
  const Json* status = a ? a->Find("status") : nullptr;
  const Json* satisfied = status ? status->Find("satisfied") : nullptr;
  return satisfied != nullptr && satisfied->is_bool() && satisfied->bool_value();
}

// The status writes the resource API has received for the assignment.
size_t StatusWritesTo(Upstreams& up, std::string_view name) {
  // The path has to be the same as in AwaitStatusWrites, since one counts and the other waits for
  // the same requests.
  const std::string path = "/apis/" + up.app_group() + "/v1alpha1/namespaces/" + up.namespace_() +
                           "/assignments/" + std::string(name) + "/status";
  return up.resource_api().RequestsTo("PUT", path).size();
}

// Waits until the resource API has received `count` status writes for the assignment.
bool AwaitStatusWrites(Upstreams& up, std::string_view name, size_t count) {
  const std::string path = "/apis/" + up.app_group() + "/v1alpha1/namespaces/" + up.namespace_() +
                           "/assignments/" + std::string(name) + "/status";
  // The count is a total, not a number of further writes, so writes that arrived before this call
  // are included. It gives up after ten seconds.
  return up.resource_api().WaitForRequests("PUT", path, count, std::chrono::seconds(10));
}

// The completion listings the resource API has received.
size_t CompletionListings(Upstreams& up) {
  return up.resource_api()
      .RequestsTo("GET", "/apis/" + up.app_group() + "/v1alpha1/namespaces/" + up.namespace_() +
                             "/completionrecords")
      .size();
}

// A completion of a guide that the unmarked assignment `assignment` requires. Its background
// check reads the caller's completion records before it decides; the step waits for that read,
// so that checks of consecutive steps never overlap, and then for the status write when the
// completion is the assignment's last.
TourStep AssignmentCompletionStep(const std::string& guide, const std::string& source,
                                  const std::string& assignment, bool marks) {
  return TourStep{"POST /completion-records (" + guide + " for " + assignment + ")",
                  [=](TourContext& t) -> TourOutcome {
                    // The baseline is taken before the POST. Taken afterwards, it could already
                    // include the background check's listing, and the wait below would then be for
                    // one listing too many.
                    const size_t listings = CompletionListings(t.upstreams);
                    auto answer = t.host.Call("POST", "/completion-records",
                                              TourGuideCompletionBody(guide, source));
                    if (!answer.ok()) return Failed(answer.error());
                    const std::string path = "/apis/" + t.upstreams.app_group() +
                                             "/v1alpha1/namespaces/" + t.upstreams.namespace_() +
                                             "/completionrecords";
                    // The POST can answer before the background check has run, so the step waits
                    // for one listing beyond the baseline. A timeout makes the step fail through
                    // checked, not return early.
                    bool checked = t.upstreams.resource_api().WaitForRequests(
                        "GET", path, listings + 1, std::chrono::seconds(10));
                    // When a mark is expected, the store is read after the status write has
                    // arrived; reading sooner could miss it. When none is expected there is no
                    // write to wait for, so the store is read once straight away.
                    const bool marked = marks ? AwaitStatusWrites(t.upstreams, assignment, 1) &&
                                                    AssignmentMarked(t.upstreams, assignment)
                                              : AssignmentMarked(t.upstreams, assignment);
                    // Comparing marked with marks makes the step fail in both directions: a
                    // missing mark on the last guide and a premature one on an earlier guide.
                    return {answer->rpc.ok() && answer->status == 201 && checked && marked == marks,
                            fmt::format("{}, {}", AnswerSummary(*answer, t.upstreams),
                                        marked ? "marked satisfied" : "not satisfied yet")};
                  }};
}

}  // namespace

// Passes the emulator's credential as the secret to mask, so callers that hold the upstreams need
// not name it.
std::string CompactForPrint(std::string_view text, const Upstreams& upstreams, size_t max) {
  return CompactForPrint(text, upstreams.credential(), max);
}

std::string CompactForPrint(std::string_view text, std::string_view secret, size_t max) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Line breaks and tabs become spaces so that a result stays on one line of the report. Each is
    // replaced one for one; runs of spaces are not collapsed.
    out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // The empty check is needed because find reports an empty string at position 0, and the loop
  // would then insert text for ever. Each search resumes at the position of the last replacement.
  for (size_t pos = out.find(secret); !secret.empty() && pos != std::string::npos;
       pos = out.find(secret, pos)) {
    out.replace(pos, secret.size(), "<secret>");
  }
  // Masking comes before shortening. A token cut in the middle could lose its second dot, and
  // RedactTokens would then leave the rest of it readable.
  out = RedactTokens(out);
  if (out.size() > max) {
    // The byte at cut is the first one dropped. If it is a continuation byte, cut moves back to
    // the start of its character: with max 4, "abcéd" has the second byte of é at index 4, so cut
    // becomes 3 and the result is "abc...". The dots come on top of max, so the result can be up
    // to three bytes longer.
    size_t cut = max;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out += "...";
  }
  return out;
}

// Builds the steps without running anything; the calls happen when RunTour invokes each one. The
// order is part of the test: routes are read before and after seeding, and later checks count on
// records and requests left by earlier steps. A new step that writes completions or assignments
// can change what those checks see.
std::vector<TourStep> TourSteps() {
  std::vector<TourStep> steps;
  steps.push_back(
      {"CheckHealth", [](TourContext& t) -> TourOutcome {
         auto health = t.host.CheckHealth();
         if (!health.ok()) return Failed(health.error());
         return {health->status() == pluginv2::CheckHealthResponse::OK &&
                     health->message() == "Plugin is running",
                 fmt::format("{} {:?}",
                             pluginv2::CheckHealthResponse::HealthStatus_Name(health->status()),
                             health->message())};
       }});
  // Looks for the name of the counter in the metrics text and ignores its value, so the step does
  // not depend on how many calls came before.
  steps.push_back({"CollectMetrics", [](TourContext& t) -> TourOutcome {
                     auto metrics = t.host.CollectMetrics();
                     if (!metrics.ok()) return Failed(metrics.error());
                     bool has = metrics->find("grpc_server_handled_total") != std::string::npos;
                     return {has, fmt::format("{} bytes, {} grpc_server_handled_total",
                                              metrics->size(), has ? "with" : "WITHOUT")};
                   }});
  // The body is compared byte for byte, including the final newline, so a change in JSON spacing
  // or member order fails the step.
  steps.push_back(ResourceStep("GET", "/health", [](const ResourceAnswer& a) {
    return a.status == 200 && a.body == "{\"status\":\"ok\"}\n" &&
           a.Header("Content-Type") == "application/json";
  }));
  steps.push_back(ResourceStep("GET", "/no-such-route", [](const ResourceAnswer& a) {
    return a.status == 404 && a.body == "404 page not found\n";
  }));
  // The redirect itself is the expected answer, so the description prints the Location header in
  // place of the body.
  steps.push_back(ResourceStep(
      "GET", "//health",
      [](const ResourceAnswer& a) { return a.status == 301 && a.Header("Location") == "/health"; },
      [](const ResourceAnswer& a) {
        return fmt::format("{} Location: {}", a.status, a.Header("Location"));
      }));
  // The settings route: never configured, then configured once the store holds the object.
  steps.push_back(
      ResourceStep("GET", "/stridewell-settings?absence=explicit", [](const ResourceAnswer& a) {
        // This has to run before the next step, which stores the settings object and so ends the
        // not-configured state.
        return a.status == 200 && a.body == "{\"state\":\"not-configured\"}\n" &&
               a.Header("Cache-Control") == "no-store";
      }));
  steps.push_back({"GET /stridewell-settings (seeded)", [](TourContext& t) -> TourOutcome {
                     auto object =
                         ParseJson(R"({"kind":"StridewellSettings","metadata":{"name":"default"},)"
                                   R"("spec":{"welcomeGuide":"explore-logs"}})");
                     if (!object.ok()) return Failed(object.error());
                     // The API group is known to the upstreams and not fixed here, so apiVersion
                     // is added to the parsed object at run time.
                     object->Set("apiVersion", Json::String(t.upstreams.app_group() + "/v1alpha1"));
                     // The object goes straight into the store, not through the plugin. The same
                     // request as in the previous step must now return its spec.
                     auto stored = t.upstreams.store().Put(
                         t.upstreams.Collection("stridewellsettings"), *object);
                     if (!stored.ok()) return Failed(stored.error());
                     auto answer = t.host.Call("GET", "/stridewell-settings?absence=explicit");
                     if (!answer.ok()) return Failed(answer.error());
                     auto body = ParseJson(answer->body);
                     const Json* spec = body.ok() ? body->Find("spec") : nullptr;
                     return {answer->rpc.ok() && answer->status == 200 && spec != nullptr &&
                                 spec->StringAt("welcomeGuide") == "explore-logs",
                             AnswerSummary(*answer, t.upstreams)};
                   }});
  // The completion write route: a completion recorded and repeated (one record, one name), then
  // one attempt reported at rising, falling and final progress.
  auto completion = std::make_shared<std::string>();
  // Both steps share one name pointer, so the repeat must get 201 again and name the same record.
  steps.push_back(CompletionWriteStep("completion", 100, "", 201, 100, completion));
  steps.push_back(CompletionWriteStep("same completion again", 100, "", 201, 100, completion));
  // A separate pointer, because the attempt is another record than the completion above. Reusing
  // the first pointer would make the name comparison fail.
  auto attempt = std::make_shared<std::string>();
  steps.push_back(CompletionWriteStep("attempt at 30%", 30, "tour-attempt", 201, 30, attempt));
  steps.push_back(CompletionWriteStep("attempt at 60%", 60, "tour-attempt", 200, 60, attempt));
  // The report of 45% is accepted with 200, but the store must still hold 60: progress does not go
  // backwards.
  steps.push_back(CompletionWriteStep("attempt at 45%", 45, "tour-attempt", 200, 60, attempt));
  steps.push_back(CompletionWriteStep("attempt at 100%", 100, "tour-attempt", 200, 100, attempt));
  // The caller's completions and whether completion records can be used: after the writes
  // above, or on an empty store, the index answers with the caller's lists.
  steps.push_back(
      ResourceStep("GET", "/completion-records/capability", [](const ResourceAnswer& a) {
        return a.status == 200 && a.body == "{\"available\":true,\"progressRecords\":true}\n";
      }));
  steps.push_back(ResourceStep(
      "GET", "/completion-records/my",
      [](const ResourceAnswer& a) {
        auto body = ParseJson(a.body);
        const Json* capability = body.ok() ? body->Find("capability") : nullptr;
        return a.status == 200 && capability != nullptr &&
               capability->Encode() == "{\"available\":true,\"progressRecords\":true}" &&
               body->StringAt("userId") == "user:1" && body->Find("completions") != nullptr &&
               body->Find("completions")->is_array() && body->Find("inProgress") != nullptr &&
               body->Find("inProgress")->is_array() && !body->StringAt("asOf").empty();
      },
      [](const ResourceAnswer& a) {
        // Parses the body again because the description also runs for answers that failed the
        // check. Without both lists it falls back to status and body, so the items calls below
        // never meet a null pointer.
        auto body = ParseJson(a.body);
        if (a.status != 200 || !body.ok() || body->Find("completions") == nullptr ||
            body->Find("inProgress") == nullptr) {
          return fmt::format("{} {}", a.status, CompactForPrint(a.body, ""));
        }
        return fmt::format("{} {} completions, {} in progress, asOf {}", a.status,
                           body->Find("completions")->items().size(),
                           body->Find("inProgress")->items().size(), body->StringAt("asOf"));
      }));
  // Learning insights over the whole namespace: an organisation Admin gets the aggregate of
  // the default period (the completions written above are today's, so none is listed), a
  // viewer is refused.
  steps.push_back(ResourceStep(
      "GET", "/learning-insights",
      [](const ResourceAnswer& a) {
        auto body = ParseJson(a.body);
        const Json* capability = body.ok() ? body->Find("capability") : nullptr;
        return a.status == 200 && capability != nullptr &&
               capability->Encode() == "{\"available\":true}" && !body->StringAt("asOf").empty() &&
               !body->StringAt("from").empty() && body->Find("people") != nullptr &&
               body->Find("people")->is_array() && body->Find("assignments") != nullptr &&
               body->Find("assignments")->is_array();
      },
      [](const ResourceAnswer& a) {
        auto body = ParseJson(a.body);
        if (a.status != 200 || !body.ok() || body->Find("people") == nullptr ||
            body->Find("completions") == nullptr || body->Find("assignments") == nullptr) {
          return fmt::format("{} {}", a.status, CompactForPrint(a.body, ""));
        }
        return fmt::format("{} {} {} people, {} completions, {} assignments, {} to {}", a.status,
                           body->StringAt("completeness"), body->Find("people")->items().size(),
                           body->Find("completions")->items().size(),
                           body->Find("assignments")->items().size(), body->StringAt("from"),
                           body->StringAt("to"));
      }));
  // The options change the calling user for this one request. The refusal must be a 403 with
  // exactly this body, sent as an ordinary answer over a successful gRPC call.
  steps.push_back({"GET /learning-insights (viewer)", [](TourContext& t) -> TourOutcome {
                     CallOptions viewer;
                     viewer.user = "viewer";
                     auto answer = t.host.Call("GET", "/learning-insights", {}, viewer);
                     if (!answer.ok()) return Failed(answer.error());
                     return {answer->rpc.ok() && answer->status == 403 &&
                                 answer->body == "{\"error\":\"learning-insights-forbidden\"}\n",
                             AnswerSummary(*answer, t.upstreams)};
                   }});
  // The custom guides: the sample catalogue seeded (more than one page of it, malformed items
  // included), then each of the three routes over it.
  steps.push_back({"GET /custom-guide-repository (seeded)", [](TourContext& t) -> TourOutcome {
                     auto seeded = SeedCustomGuides(t.upstreams, t.content_dir);
                     if (!seeded.ok()) return Failed(seeded.error());
                     auto answer = t.host.Call("GET", "/custom-guide-repository");
                     if (!answer.ok()) return Failed(answer.error());
                     auto body = ParseJson(answer->body);
                     const Json* guides = body.ok() ? body->Find("guides") : nullptr;
                     const Json* available = body.ok() && body->Find("capability") != nullptr
                                                 ? body->Find("capability")->Find("available")
                                                 : nullptr;
                     const size_t listed = guides != nullptr ? guides->items().size() : 0;
                     // The number of guides must equal the seeder's listed count, not its stored
                     // count, because the malformed items are stored too but are not expected in
                     // this answer.
                     return {answer->rpc.ok() && answer->status == 200 && available != nullptr &&
                                 available->bool_value() && body->Find("asOf") != nullptr &&
                                 listed == static_cast<size_t>(seeded->listed),
                             fmt::format("{} available {}, {} guides of {} stored", answer->status,
                                         available != nullptr && available->bool_value(), listed,
                                         seeded->stored)};
                   }});
  // A body that does not parse, or has no items, counts as zero. The size check below then fails
  // without a special case.
  auto item_count = [](const ResourceAnswer& a) -> size_t {
    auto body = ParseJson(a.body);
    const Json* items = body.ok() ? body->Find("items") : nullptr;
    return items != nullptr ? items->items().size() : 0;
  };
  steps.push_back(ResourceStep(
      "GET", "/custom-guides",
      [item_count](const ResourceAnswer& a) {
        // Every stored object, the one without an id included, over several pages of 100.
        return a.status == 200 && item_count(a) > static_cast<size_t>(kGeneratedCustomGuides) &&
               a.Header("Cache-Control") == "no-store";
      },
      [item_count](const ResourceAnswer& a) {
        return fmt::format("{} {} items", a.status, item_count(a));
      }));
  steps.push_back(ResourceStep("GET", "/custom-guide?name=observability-basics-path",
                               [](const ResourceAnswer& a) {
                                 auto body = ParseJson(a.body);
                                 const Json* spec = body.ok() ? body->Find("spec") : nullptr;
                                 return a.status == 200 && spec != nullptr &&
                                        spec->StringAt("id") == "observability-basics-path";
                               }));
  // A name made of dots has to be refused with 400 as an invalid name, not looked up and reported
  // as not found.
  steps.push_back(ResourceStep("GET", "/custom-guide?name=..", [](const ResourceAnswer& a) {
    return a.status == 400 && a.body == "{\"error\":\"invalid guide name\"}\n";
  }));
  // Package recommendations: the first call refreshes the cache from the content server, the
  // next is served from it without a fetch.
  auto package_step = [](std::string name, const std::string& want_cache) {
    return TourStep{
        std::move(name), [want_cache](TourContext& t) -> TourOutcome {
          // The content server's request count is a running total, so it is read before and after
          // the call and the difference is this call's share. A rise from 3 to 4, for example, is
          // one fetch.
          const size_t fetched =
              t.upstreams.content().RequestsTo("GET", "/packages/repository.json").size();
          auto answer = t.host.Call("GET", "/package-recommendations");
          if (!answer.ok()) return Failed(answer.error());
          auto body = ParseJson(answer->body);
          const Json* d = body.ok() ? body->Find("diagnostics") : nullptr;
          const Json* packages = body.ok() ? body->Find("packages") : nullptr;
          const size_t fetches =
              t.upstreams.content().RequestsTo("GET", "/packages/repository.json").size() - fetched;
          // The reported cache state and the observed traffic must agree: "refresh" needs exactly
          // one index fetch and "hit" needs none. A plugin that reports a hit but still fetches
          // fails here.
          const bool ok = answer->rpc.ok() && answer->status == 200 && d != nullptr &&
                          d->StringAt("cache") == want_cache && packages != nullptr &&
                          packages->is_array() && !packages->items().empty() &&
                          fetches == (want_cache == "refresh" ? 1u : 0u);
          return {ok, fmt::format("{} cache {}, {} packages, {} index fetch(es)", answer->status,
                                  d ? d->StringAt("cache") : "?",
                                  packages ? packages->items().size() : 0, fetches)};
        }};
  };
  // These two steps belong together in this order. The first fills the cache that the second
  // expects to find, and an earlier call to the same route would turn the first into a hit.
  steps.push_back(package_step("GET /package-recommendations (refresh)", "refresh"));
  steps.push_back(package_step("GET /package-recommendations (hit)", "hit"));
  steps.push_back(ResourceStep("POST", "/package-recommendations", [](const ResourceAnswer& a) {
    return a.status == 405 && a.body == "Method not allowed\n";
  }));
  // Assignments: one of a guide and one of a documentation path, each marked satisfied in the
  // store once its last guide is completed.
  steps.push_back({"GET /assignments/my (seeded)", [](TourContext& t) -> TourOutcome {
                     // The guide assigned here is explore-metrics, not the explore-logs that
                     // earlier steps completed, so the assignment starts out unsatisfied.
                     const std::pair<const char*, const char*> seeds[] = {
                         {"tour-guide",
                          R"({"userId":"user:1","targetType":"guide","targetId":"explore-metrics",)"
                          R"("targetSource":"docs","assignedAt":"2030-01-02T00:00:00Z",)"
                          R"("lifecycle":"active"})"},
                         {"tour-path",
                          R"({"userId":"user:1","targetType":"path",)"
                          R"("targetId":"getting-started","targetSource":"bundled",)"
                          R"("assignedAt":"2030-01-01T00:00:00Z","lifecycle":"active"})"},
                     };
                     for (const auto& [name, spec] : seeds) {
                       // The doubled braces are literal braces to the formatter. The spec is an
                       // argument, so its own braces need no doubling; the result has the form
                       // {"metadata":{"name":"tour-guide"},"spec":{...}}.
                       auto stored = t.upstreams.Seed(
                           "assignments",
                           fmt::format(R"({{"metadata":{{"name":"{}"}},"spec":{}}})", name, spec));
                       if (!stored.ok()) return Failed(stored.error());
                     }
                     auto answer = t.host.Call("GET", "/assignments/my");
                     if (!answer.ok()) return Failed(answer.error());
                     auto body = ParseJson(answer->body);
                     const Json* list = body.ok() ? body->Find("assignments") : nullptr;
                     // Demands exactly two entries, which also makes the two index accesses below
                     // valid. The checks expect the guide assignment first and the path second.
                     bool shaped = list != nullptr && list->is_array() && list->items().size() == 2;
                     if (shaped) {
                       const Json& guide = list->items()[0];
                       const Json& path = list->items()[1];
                       const Json* guides = path.Find("guides");
                       shaped = guide.StringAt("targetType") == "guide" &&
                                !guide.Find("satisfied")->bool_value() &&
                                path.StringAt("targetType") == "path" &&
                                !path.Find("satisfied")->bool_value() && guides != nullptr &&
                                guides->items().size() == 3;
                     }
                     return {answer->rpc.ok() && answer->status == 200 && shaped,
                             fmt::format("{} {} assignments, none satisfied", answer->status,
                                         list != nullptr ? list->items().size() : 0)};
                   }});
  // The assignment has one guide, so this single completion must mark it.
  steps.push_back(AssignmentCompletionStep("explore-metrics", "docs", "tour-guide", true));
  // The path lists three guides, completed one per step. The first two must leave it unsatisfied
  // and the third must mark it, so the order of the flags matters while they run.
  steps.push_back(AssignmentCompletionStep("tour-home", "bundled", "tour-path", false));
  steps.push_back(AssignmentCompletionStep("connect-data", "bundled", "tour-path", false));
  steps.push_back(AssignmentCompletionStep("first-dashboard", "bundled", "tour-path", true));
  steps.push_back({"GET /assignments/my (both satisfied)", [](TourContext& t) -> TourOutcome {
                     auto answer = t.host.Call("GET", "/assignments/my");
                     if (!answer.ok()) return Failed(answer.error());
                     auto body = ParseJson(answer->body);
                     const Json* list = body.ok() ? body->Find("assignments") : nullptr;
                     size_t satisfied = 0;
                     // The conditional yields a temporary vector, which the range-based loop keeps
                     // alive until it ends. A missing list gives an empty one and so zero
                     // satisfied.
                     for (const Json& a : list != nullptr ? list->items() : std::vector<Json>{}) {
                       const Json* s = a.Find("satisfied");
                       if (s != nullptr && s->bool_value()) ++satisfied;
                     }
                     // Both are stored as satisfied: the read writes nothing more.
                     const size_t writes = StatusWritesTo(t.upstreams, "tour-guide") +
                                           StatusWritesTo(t.upstreams, "tour-path");
                     // The write count covers the whole tour: one for each assignment from the
                     // completion steps. A third would mean that a read or a later check had
                     // written the status again.
                     return {
                         answer->rpc.ok() && answer->status == 200 && satisfied == 2 && writes == 2,
                         fmt::format("{} {} satisfied, {} status writes in all", answer->status,
                                     satisfied, writes)};
                   }});
  return steps;
}

// Returns 0 when all steps passed and 1 when a step failed or the upstreams or the plugin could
// not be started.
int RunTour(const TourOptions& opts, std::ostream& out) {
  auto upstreams = Upstreams::Start({.content_dir = opts.content_dir});
  if (!upstreams.ok()) {
    out << "tour: " << upstreams.error().Message() << "\n";
    return 1;
  }
  // Start gives a result holding a pointer, hence the double dereference. The upstreams must be
  // running before the launch, because the plugin's environment is taken from them. Being declared
  // first, they are also destroyed after the plugin.
  Upstreams& up = **upstreams;
  LaunchOptions launch;
  launch.executable = opts.plugin.string();
  launch.mutual_tls = opts.mutual_tls;
  for (auto& [name, value] : up.PluginEnvironment()) launch.env.emplace_back(name, value);
  auto plugin = PluginProcess::Launch(launch);
  if (!plugin.ok()) {
    // The launch error is masked like any other output, but with a limit of 2000 bytes so that a
    // longer message from the plugin stays readable.
    out << "tour: cannot start the plugin " << opts.plugin.string() << ": "
        << CompactForPrint(plugin.error().Message(), up, 2000) << "\n";
    return 1;
  }
  out << fmt::format("tour: plugin {} (pid {}), resource API {}, auth {}, content {}\n",
                     opts.plugin.string(), (*plugin)->pid(), up.app_url(), up.auth().base_url(),
                     up.content().base_url());
  HostClient host(up, **plugin);
  TourContext ctx{up, **plugin, host, opts.content_dir};
  int passed = 0;
  int failed = 0;
  const std::vector<TourStep> steps = TourSteps();
  size_t width = 0;
  // A first pass finds the longest step name, so that the summaries line up in one column.
  for (const TourStep& step : steps) width = std::max(width, step.name.size());
  for (const TourStep& step : steps) {
    // A failed step does not end the run. Later steps that build on its data may then fail as
    // well, so the first FAIL line is the one to look at first.
    TourOutcome outcome = step.run(ctx);
    (outcome.ok ? passed : failed)++;
    // The inner braces take the column width from the argument after the name. The first column is
    // four wide to fit FAIL.
    out << fmt::format("  {:<4}  {:<{}}  {}\n", outcome.ok ? "ok" : "FAIL", step.name, width,
                       outcome.summary);
  }
  // Stopped explicitly so that the way the plugin ended can be printed. A failure to stop appears
  // in that line but does not count as a failed step.
  auto stopped = (*plugin)->Stop();
  out << fmt::format("tour: plugin stopped ({})\n",
                     stopped.ok() ? stopped->Text() : stopped.error().Message());
  out << fmt::format("tour: {} passed, {} failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}

}  // namespace devhost
