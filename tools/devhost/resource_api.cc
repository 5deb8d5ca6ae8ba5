/*
 * Routes HTTP requests by path and method to a ResourceStore and writes its answers back as JSON.
 * Serve first handles the signing-key path, which needs no token, then checks the path's shape,
 * then the token for the namespace in the path, and last the method. That order decides which
 * error a request with several mistakes gets: a malformed path is 404 even without a token.
 */
#include "tools/devhost/resource_api.h"

#include <vector>

namespace devhost {
namespace {

constexpr char kJson[] = "application/json";

// Empty segments are kept: "/a/" gives "a" and "", and "/" gives one empty segment. The views
// point into path, which must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 1;  // after the leading "/"
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void Answer(httplib::Response& res, const StoreAnswer& a) {
  res.status = a.status;
  res.set_content(a.body, kJson);
}

void Refuse(httplib::Response& res, int code, std::string_view reason, std::string_view message) {
  Answer(res, StoreAnswer{code, StatusJson(code, reason, message)});
}

}  // namespace

ResourceApiServer::ResourceApiServer(ResourceStore& store, std::function<std::string()> stack_jwks,
                                     AccessCheck access_check)
    : store_(store), stack_jwks_(std::move(stack_jwks)), access_check_(std::move(access_check)) {}

// Stops here because store_ and the two callbacks that Serve uses are gone by the time the base
// destructor runs.
ResourceApiServer::~ResourceApiServer() { Stop(); }

base::Error ResourceApiServer::Start(int port) {
  return FakeServer::Start(std::make_unique<httplib::Server>(), "http", "127.0.0.1", port);
}

void ResourceApiServer::Serve(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/api/signing-keys/keys") {
    if (req.method != "GET") {
      Refuse(res, 405, "MethodNotAllowed", "the server does not allow this method");
      return;
    }
    res.status = 200;
    res.set_content(stack_jwks_(), kJson);
    return;
  }

  std::vector<std::string_view> seg = Segments(req.path);
  // apis / group / version / namespaces / ns / resource [/ name [/ status]]
  bool shaped = seg.size() >= 6 && seg.size() <= 8 && seg[0] == "apis" && seg[3] == "namespaces";
  // A trailing slash after the resource makes seven segments with an empty name; this turns it
  // into a 404 instead of a lookup of "".
  for (size_t i = 0; shaped && i < seg.size(); ++i) shaped = !seg[i].empty();
  if (shaped && seg.size() == 8) shaped = seg[7] == "status";
  if (!shaped) {
    Refuse(res, 404, "NotFound", "the server could not find the requested resource");
    return;
  }
  CollectionKey key{std::string(seg[1]), std::string(seg[2]), std::string(seg[4]),
                    std::string(seg[5])};

  std::string token = req.get_header_value("X-Access-Token");
  // A missing token and a refused one get the same answer, and the check's error text is dropped.
  if (token.empty() || !access_check_(token, key.namespace_).ok()) {
    Refuse(res, 401, "Unauthorized", "Unauthorized");
    return;
  }

  const std::string& m = req.method;
  if (seg.size() == 6) {
    if (m == "GET") {
      return Answer(
          res, store_.List(key, req.get_param_value("limit"), req.get_param_value("continue")));
    }
    if (m == "POST") return Answer(res, store_.Create(key, req.body));
  } else if (seg.size() == 7) {
    if (m == "GET") return Answer(res, store_.Get(key, seg[6]));
    if (m == "PUT") return Answer(res, store_.Replace(key, seg[6], req.body));
    if (m == "DELETE") return Answer(res, store_.Delete(key, seg[6]));
  } else {
    // Reading the status path returns the whole object, just as the path without "/status" does.
    if (m == "GET") return Answer(res, store_.Get(key, seg[6]));
    if (m == "PUT") return Answer(res, store_.UpdateStatus(key, seg[6], req.body));
  }
  Refuse(res, 405, "MethodNotAllowed",
         "the server does not allow this method on the requested resource");
}

}  // namespace devhost
