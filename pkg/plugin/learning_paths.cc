/*
 * Answers which guides a learning path consists of. The path is looked up in a catalogue, built in
 * or read from a configured file; an entry that lists its guides is answered from that list, and
 * one with only a URL has its index.json fetched and the guide IDs taken from the links in it.
 * Decoding is strict about types but takes absent or null members as unset. The process's
 * catalogue and the default fetcher are created once and shared, while an index is fetched anew
 * for each lookup that needs it.
 */
#include "pkg/plugin/learning_paths.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <utility>

#include "base/json_error.h"
#include "base/json_tree.h"
#include "base/quote.h"
#include "pkg/plugin/settings.h"
#include "sdk/backend/resource/httpadapter/url.h"

namespace plugin {
namespace {

// A catalogue file bigger than this is refused unread: the shipped one is a few KiB.
constexpr size_t kCatalogueFileMaxBytes = size_t{8} << 20;

class httpsLearningFileFetcher final : public learningFileFetcher {
 public:
  explicit httpsLearningFileFetcher(base::http::ClientOptions options)
      : client_(std::move(options)) {}
  base::Result<base::http::Response> Get(const base::Context& ctx, std::string_view url,
                                         size_t max_bytes) const override {
    base::http::Request req;
    req.url = std::string(url);
    req.max_body_bytes = max_bytes;
    return client_.Do(ctx, req);
  }

 private:
  base::http::Client client_;
};

// A string member (absent or null: `*out` unchanged) or a type error naming `where`.
base::Error StringMember(const base::Json& obj, std::string_view key, std::string_view where,
                         std::string* out) {
  const base::Json* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string())
    return base::JsonTypeError(fmt::format("{}: {} must be a string", where, key));
  *out = v->text();
  return {};
}

// A null list counts as absent, but a null inside the list is a type error. Strings are appended
// as they are read, so after an error `*out` may hold the first few; the caller drops the whole
// path then.
base::Error StringListMember(const base::Json& obj, std::string_view key, std::string_view where,
                             std::vector<std::string>* out) {
  const base::Json* v = obj.Find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) {
    return base::JsonTypeError(fmt::format("{}: {} must be an array of strings", where, key));
  }
  for (const base::Json& item : v->items()) {
    if (!item.is_string()) {
      return base::JsonTypeError(fmt::format("{}: {} must be an array of strings", where, key));
    }
    out->push_back(item.text());
  }
  return {};
}

base::Result<std::string> ReadCatalogueFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  std::string text;
  char buf[8192];
  // The last chunk is usually short, and then read() fails although bytes arrived, hence the test
  // of gcount(). A file of 10,000 bytes gives 8,192, then a failed read with 1,808, then 0 and the
  // end.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // The size is judged as the chunks arrive, so at most one buffer more than the limit is held.
    // A file of exactly 8,388,608 bytes still passes.
    if (text.size() > kCatalogueFileMaxBytes) {
      return base::Error::New(
          fmt::format("read {}: larger than {} bytes", path, kCatalogueFileMaxBytes));
    }
  }
  // The end of the file and a read error both end the loop; only bad() tells them apart, and
  // without it a partial text would be returned as whole.
  if (in.bad()) return base::Error::New(fmt::format("read {}: read failed", path));
  return text;
}

// `found` is true even for an empty list: the path is known, it just has no guides to offer.
pathGuideAnswer FoundGuides(std::vector<assignmentGuideIdentity> guides) {
  return pathGuideAnswer{.guides = std::move(guides), .found = true};
}

}  // namespace

std::vector<assignmentGuideIdentity> guideIdentities(const std::vector<std::string>& ids,
                                                     std::string_view source) {
  std::vector<assignmentGuideIdentity> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    out.push_back(assignmentGuideIdentity{.guide_id = id, .guide_source = std::string(source)});
  }
  return out;
}

assignmentGuideIdentity onlineAssignmentGuide(std::string_view id) {
  return assignmentGuideIdentity{.guide_id = std::string(id),
                                 .guide_source = std::string(kOnlineGuideSource),
                                 .alternate_source = std::string(kInteractiveTutorialsGuideSource)};
}

pathGuideAnswer trackNotFound(const sdk::log::Logger& logger, std::string_view target_id,
                              std::string_view track_id) {
  logger.Warn("assignment track not found", "targetId", target_id, "trackId", track_id);
  return FoundGuides({});
}

// "/docs/a/b/" gives "b", a text without slashes comes back whole, and one of slashes only gives
// an empty view. The result points into the argument, so it must not outlive that text.
std::string_view lastPathSegment(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

base::http::RedirectPolicy allowListedRedirects() {
  return base::http::RedirectPolicy::FollowChecked([](const base::http::RedirectHop& hop) {
    if (hop.redirects_so_far >= 10) return base::Error::New("stopped after 10 redirects");
    if (!isAllowedInteractiveLearningHost(hop.next_url)) {
      return base::Error::New(
          fmt::format("redirect to {} refused: host not allowed", base::GoQuote(hop.next_url)));
    }
    return base::Error();
  });
}

// Redirects are off because pathIndexURL checks only the first address: following one could lead
// to a host that was not checked. The pointer is never freed, so the client stays usable while the
// process shuts down.
std::shared_ptr<const learningFileFetcher> pathIndexHTTPClient() {
  static const auto* const kClient = new std::shared_ptr<const learningFileFetcher>(
      std::make_shared<httpsLearningFileFetcher>(base::http::ClientOptions{
          .timeout = kPathIndexTimeout, .redirects = base::http::RedirectPolicy::Never()}));
  return *kClient;
}

base::Result<std::string> pathIndexURL(std::string_view page_url) {
  // Parsed before anything is appended: text appended to a URL with a query would land in it.
  base::Result<sdk::httpadapter::URL> u = sdk::httpadapter::ParseURL(page_url);
  if (!u.ok()) return u.error();
  if (u->scheme != "https" || u->host.empty()) {
    return base::Error::New(base::Code::kInvalidArgument, "path index url must be https");
  }
  if (!isAllowedInteractiveLearningHost(page_url)) {
    return base::Error::New(base::Code::kInvalidArgument, "path index host not allowed");
  }
  // Once the URL parsed, its first "?" or "#" ends the path as written, so the path keeps its
  // escapes byte for byte.
  std::string_view path_part = page_url.substr(0, page_url.find_first_of("?#"));
  // A path "/docs/a?x=1" ends up as "/docs/a/index.json", and "/docs/a/" gets no second slash.
  std::string out(path_part);
  if (out.empty() || out.back() != '/') out += '/';
  out += "index.json";
  return out;
}

base::Result<std::vector<std::string>> resolveGuidesFromPathIndex(
    const base::Context& ctx, std::string_view page_url, const learningFileFetcher& fetcher) {
  ASSIGN_OR_RETURN(std::string url, pathIndexURL(page_url));
  const base::Context bounded = ctx.WithTimeout(kPathIndexTimeout);
  ASSIGN_OR_RETURN(base::http::Response resp, fetcher.Get(bounded, url, kPathIndexMaxBytes));
  if (resp.status != 200) return base::Error::New(fmt::format("status {}", resp.status));
  // Checked before parsing, since a cut body would otherwise be reported as malformed JSON and
  // hide the real cause.
  if (resp.body_exceeded) {
    return base::JsonSyntaxError(
        fmt::format("decode path index: body exceeds {} bytes", kPathIndexMaxBytes));
  }
  base::Result<base::Json> doc = base::ParseJson(resp.body);
  if (!doc.ok()) return doc.error().Wrap("decode path index");
  if (!doc->is_array()) return base::JsonTypeError("decode path index: not a JSON array");
  std::vector<std::string> ids;
  for (const base::Json& entry : doc->items()) {
    if (entry.is_null()) continue;
    if (!entry.is_object()) {
      return base::JsonTypeError("decode path index: an entry is not an object");
    }
    std::string link;
    RETURN_IF_ERROR(StringMember(entry, "relpermalink", "decode path index", &link));
    // A null or missing value at each level down to `skip` means the entry is not skipped, whereas
    // a wrong type fails the whole index.
    bool skip = false;
    if (const base::Json* params = entry.Find("params"); params && !params->is_null()) {
      if (!params->is_object())
        return base::JsonTypeError("decode path index: params must be an object");
      if (const base::Json* nv = params->Find("norvale"); nv && !nv->is_null()) {
        if (!nv->is_object()) {
          return base::JsonTypeError("decode path index: params.norvale must be an object");
        }
        if (const base::Json* s = nv->Find("skip"); s && !s->is_null()) {
          if (!s->is_bool()) {
            return base::JsonTypeError("decode path index: params.norvale.skip must be a boolean");
          }
          skip = s->bool_value();
        }
      }
    }
    if (skip) continue;
    // The view points into `link`, which lives for one round of the loop, so emplace_back has to
    // copy it. An entry with no link gives an empty ID and is left out.
    std::string_view id = lastPathSegment(link);
    if (!id.empty()) ids.emplace_back(id);
  }
  return ids;
}

// One malformed entry fails the whole catalogue, but a missing list of paths gives an empty one.
// An entry without an ID, guides or URL is still kept here; the lookup passes over those with
// neither guides nor a URL.
bundledCatalogue decodeBundledCatalogue(std::string_view text) {
  base::Result<base::Json> doc = base::ParseJson(text);
  if (!doc.ok()) return doc.error().Wrap("decode catalogue");
  if (!doc->is_object()) return base::JsonTypeError("decode catalogue: not a JSON object");
  std::vector<bundledPath> paths;
  const base::Json* list = doc->Find("paths");
  if (list == nullptr || list->is_null()) return paths;
  if (!list->is_array()) return base::JsonTypeError("decode catalogue: paths must be an array");
  for (const base::Json& p : list->items()) {
    if (!p.is_object()) return base::JsonTypeError("decode catalogue: a path is not an object");
    bundledPath path;
    RETURN_IF_ERROR(StringMember(p, "id", "decode catalogue", &path.id));
    RETURN_IF_ERROR(StringMember(p, "url", "decode catalogue", &path.url));
    RETURN_IF_ERROR(StringListMember(p, "guides", "decode catalogue", &path.guides));
    paths.push_back(std::move(path));
  }
  return paths;
}

// Only an empty file name selects the built-in catalogue. A configured file that cannot be read or
// decoded gives an error, with no fallback to the built-in one.
bundledCatalogue readBundledCatalogue(const std::string& file) {
  if (file.empty()) return decodeBundledCatalogue(bundledCatalogueText());
  base::Result<std::string> text = ReadCatalogueFile(file);
  if (!text.ok()) return text.error().Wrap("STRIDEWELL_CATALOGUE_FILE");
  bundledCatalogue decoded = decodeBundledCatalogue(*text);
  if (!decoded.ok()) return decoded.error().Wrap("STRIDEWELL_CATALOGUE_FILE");
  return decoded;
}

// An error is kept just like a catalogue: after a failed first read, a corrected file takes effect
// only when the process restarts.
const bundledCatalogue& loadLocalCatalogue() {
  // Decoded once, on the first call, even when several requests reach it together; never freed.
  static const bundledCatalogue* const kCatalogue =
      new bundledCatalogue(readBundledCatalogue(CurrentSettings().catalogue_file));
  return *kCatalogue;
}

pathGuideSource bundledPathGuides(sdk::log::Logger logger,
                                  std::shared_ptr<const learningFileFetcher> fetcher) {
  // The process's catalogue is never freed: a pointer that owns nothing is enough.
  std::shared_ptr<const bundledCatalogue> catalogue(std::shared_ptr<void>(), &loadLocalCatalogue());
  return bundledPathGuidesOver(std::move(catalogue), std::move(logger), std::move(fetcher));
}

// `catalogue` must not be null, as lookups for a bundled or unnamed source dereference it. A null
// fetcher, by contrast, selects the shared client.
pathGuideSource bundledPathGuidesOver(std::shared_ptr<const bundledCatalogue> catalogue,
                                      sdk::log::Logger logger,
                                      std::shared_ptr<const learningFileFetcher> fetcher) {
  if (fetcher == nullptr) fetcher = pathIndexHTTPClient();
  return [catalogue = std::move(catalogue), logger = std::move(logger),
          fetcher = std::move(fetcher)](const base::Context& ctx, std::string_view target_id,
                                        std::string_view track_id,
                                        std::string_view target_source) -> pathGuideAnswer {
    if (!target_source.empty() && target_source != kBundledGuideSource) return {};
    if (!catalogue->ok()) {
      logger.Info("bundled path catalogue unavailable", "error", catalogue->error());
      return {};
    }
    for (const bundledPath& p : catalogue->value()) {
      // An entry with neither guides nor a URL does not end the search, so a later one with the
      // same ID can still answer.
      if (p.id != target_id || (p.guides.empty() && p.url.empty())) continue;
      // A track ID is turned down before any fetch, as catalogue entries carry no tracks.
      if (!track_id.empty()) return trackNotFound(logger, target_id, track_id);
      if (!p.guides.empty()) return FoundGuides(guideIdentities(p.guides, kBundledGuideSource));
      base::Result<std::vector<std::string>> ids = resolveGuidesFromPathIndex(ctx, p.url, *fetcher);
      // `found` together with an error says that the path exists but its guides could not be
      // learned, which a caller can tell from an unknown path.
      if (!ids.ok()) return pathGuideAnswer{.found = true, .err = ids.error()};
      return FoundGuides(guideIdentities(*ids, kBundledGuideSource));
    }
    return {};
  };
}

}  // namespace plugin
