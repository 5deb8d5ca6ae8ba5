// Guide sources for learning paths: what an assignment's path target requires, as a list of
// guide identities, and the built-in source over the compiled-in catalogue and the path indexes
// of documentation pages.
//
//   pathGuideSource bundled = bundledPathGuides(logger);
//   pathGuideAnswer a = bundled(ctx, "alerting-essentials", "", "bundled");
//   if (a.err) ... could not check: ask the next source
//   else if (a.found) ... a.guides is the answer (empty: known, but nothing to evaluate)
//
// A source answers "found" when it is authoritative for the target; "not found" sends the
// evaluator on to the next source; an error says the target could not be checked.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/result.h"
#include "sdk/backend/log/log.h"

namespace plugin {

// Source strings: of an assignment's "targetSource" and of a completion record's "guideSource".
inline constexpr std::string_view kBundledGuideSource = "bundled";
inline constexpr std::string_view kAppPlatformGuideSource = "app-platform";
inline constexpr std::string_view kOnlineGuideSource = "online-cdn";
inline constexpr std::string_view kInteractiveTutorialsGuideSource = "interactive-tutorials";

// One guide that an assignment requires.
struct assignmentGuideIdentity {
  std::string guide_id;      // as completion records carry it in "guideId"
  std::string guide_source;  // the source the guide is published under
  // A second source that counts as `guide_source` when records are matched; never serialised.
  std::string alternate_source;

  // True when `s` is non-empty and equals the source or the alternate source.
  bool matchesSource(std::string_view s) const {
    return !s.empty() && (s == guide_source || s == alternate_source);
  }
  friend bool operator==(const assignmentGuideIdentity&, const assignmentGuideIdentity&) = default;
};

// What a source answers for one target: see the file comment.
struct pathGuideAnswer {
  std::vector<assignmentGuideIdentity> guides;
  bool found = false;
  base::Error err;
};

// (context, target ID, track ID, target source) -> answer. The sources of one evaluator are
// called by one task at a time.
using pathGuideSource =
    std::function<pathGuideAnswer(const base::Context& ctx, std::string_view target_id,
                                  std::string_view track_id, std::string_view target_source)>;

// Identities with `source` and no alternate, in the given order, none dropped.
std::vector<assignmentGuideIdentity> guideIdentities(const std::vector<std::string>& ids,
                                                     std::string_view source);
// (id, "online-cdn", "interactive-tutorials").
assignmentGuideIdentity onlineAssignmentGuide(std::string_view id);
// Logs Warn "assignment track not found" and answers found with no guides.
pathGuideAnswer trackNotFound(const sdk::log::Logger& logger, std::string_view target_id,
                              std::string_view track_id);
// The text after the last "/" once leading and trailing "/" are trimmed; the whole trimmed
// text when it has no "/". "/docs/x/guide-a/" -> "guide-a", "/" -> "".
std::string_view lastPathSegment(std::string_view s);

// Redirects followed only while every target is on the learning-host allow-list (at most 10).
base::http::RedirectPolicy allowListedRedirects();

// Sends the GET of one learning file (a path index, a package manifest). The process's own
// goes out over HTTPS; tests put a loopback server behind one.
class learningFileFetcher {
 public:
  virtual ~learningFileFetcher() = default;
  // The answer as it came (any status); a transport failure as the HTTP layer reports it.
  virtual base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view url,
                                                 size_t max_bytes) const = 0;
};
// The process-wide fetcher of path indexes: 10-second time-out, redirects never followed (a
// redirect answer is the answer).
std::shared_ptr<const learningFileFetcher> pathIndexHTTPClient();

inline constexpr size_t kPathIndexMaxBytes = 2'097'152;
inline constexpr std::chrono::seconds kPathIndexTimeout{10};

// The guide IDs that the path index of the documentation page `page_url` lists: the
// "relpermalink" last segments of its entries in order, duplicates kept, entries whose
// "params"."norvale"."skip" is true left out. The page must be an https URL on an allowed
// learning host; its index is the page's path with "/" ensured and "index.json" appended, query
// and fragment dropped. Fails with "path index url must be https", "path index host not
// allowed", "status %d" for any answer but 200, a body over 2 MiB, or a decoding error.
base::Result<std::vector<std::string>> resolveGuidesFromPathIndex(
    const base::Context& ctx, std::string_view page_url, const learningFileFetcher& fetcher);
// The index URL of a page as above, without the fetch.
base::Result<std::string> pathIndexURL(std::string_view page_url);

// One path of the built-in catalogue, as the backend reads it ("id", "url", "guides").
struct bundledPath {
  std::string id;
  std::string url;
  std::vector<std::string> guides;
};
using bundledCatalogue = base::Result<std::vector<bundledPath>>;

// The catalogue compiled into the program (pkg/plugin/learning_paths_catalogue.json).
std::string_view bundledCatalogueText();
// Decodes a catalogue document: an object whose "paths" is an array of path objects with a
// string "id", an optional string "url" and an optional array of strings "guides" (null counts
// as absent); other keys are ignored. A wrong type fails the whole document.
bundledCatalogue decodeBundledCatalogue(std::string_view text);
// The catalogue in `file` (same format; at most 8 MiB), or the compiled-in one when `file` is
// empty. Errors start with "STRIDEWELL_CATALOGUE_FILE: ".
bundledCatalogue readBundledCatalogue(const std::string& file);
// The process's catalogue: the file named by STRIDEWELL_CATALOGUE_FILE when that setting is
// set, else the compiled-in one; decoded once, on the first call, and kept (paths or error)
// for the life of the process.
const bundledCatalogue& loadLocalCatalogue();

// The built-in source over the process's catalogue, fetching path indexes with `fetcher`.
pathGuideSource bundledPathGuides(
    sdk::log::Logger logger,
    std::shared_ptr<const learningFileFetcher> fetcher = pathIndexHTTPClient());
// The same over a catalogue of the caller's.
pathGuideSource bundledPathGuidesOver(std::shared_ptr<const bundledCatalogue> catalogue,
                                      sdk::log::Logger logger,
                                      std::shared_ptr<const learningFileFetcher> fetcher);

}  // namespace plugin
