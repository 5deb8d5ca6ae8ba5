/*
 * Sends completion-record reads and writes to the host's resource API through one shared client,
 * with the API version and resource name fixed here. A listing takes one of two roads: a single
 * call that fetches and decodes inside the client's callback, or a fetch and a later decode that
 * may run on different threads. Single records are read, created and replaced as whole objects.
 * The object keeps no state between calls besides the client pointer, so the continue token and
 * the resourceVersion have to travel with the caller.
 */
#include "pkg/plugin/completion_records_lister.h"

#include <utility>

#include "pkg/plugin/settings.h"

namespace plugin {

namespace {

// One page of completion records listed through `client` and decoded by `decode` (owned
// records, or records that view the page's text).
template <class Page, class Decode>
base::Result<Page> ListCompletionPage(appPlatformListClient& client, const base::Context& ctx,
                                      std::string_view ns, std::string_view continue_token,
                                      Decode decode) {
  // Filled by reference from the callback, and only after a decode succeeded. A decode error goes
  // back to the client as the callback's result, and an error from the client leaves before the
  // page is returned, so callers get no partial page.
  Page page;
  RETURN_IF_ERROR(client.listPageDecoded(
      ctx, AppGroupVersion(), ns, kCompletionRecordsResource, continue_token,
      kCompletionListPageSize, kCompletionListPageBytes, [&](std::string& body) -> base::Error {
        base::Result<Page> decoded = decode(body);
        if (!decoded.ok()) return decoded.error();
        page = std::move(decoded).value();
        return {};
      }));
  return page;
}

}  // namespace

base::Result<completionRecordPage> completionHTTPClient::ListPage(const base::Context& ctx,
                                                                  std::string_view ns,
                                                                  std::string_view continue_token) {
  return ListCompletionPage<completionRecordPage>(
      *client_, ctx, ns, continue_token,
      [](std::string& body) { return decodeCompletionRecordPage(body); });
}

// ListPage is virtual, so a lister that implements only that one still serves views. The copy is
// needed because the page is a local: views into its strings would dangle after the return.
base::Result<completionRecordPageView> completionRecordLister::ListPageView(
    const base::Context& ctx, std::string_view ns, std::string_view continue_token) {
  ASSIGN_OR_RETURN(completionRecordPage page, ListPage(ctx, ns, continue_token));
  return completionRecordPageView::CopyOf(page);
}

base::Result<completionRecordPageView> completionHTTPClient::ListPageView(
    const base::Context& ctx, std::string_view ns, std::string_view continue_token) {
  return ListCompletionPage<completionRecordPageView>(
      *client_, ctx, ns, continue_token,
      [](std::string& body) { return decodeCompletionRecordPageView(body); });
}

// Reached only when a lister reports SplitsPageReads() as true without overriding this and
// DecodePageBody; the two must be overridden together.
base::Result<std::string> completionRecordLister::FetchPageBody(
    const base::Context&, std::string_view, std::string_view,
    const std::function<void(std::string_view)>&) {
  return base::Error::New(base::Code::kUnimplemented, "completion records: reads not split");
}

base::Result<completionRecordPageView> completionRecordLister::DecodePageBody(std::string_view,
                                                                              std::string&) {
  return base::Error::New(base::Code::kUnimplemented, "completion records: reads not split");
}

base::Result<std::string> completionHTTPClient::FetchPageBody(
    const base::Context& ctx, std::string_view ns, std::string_view continue_token,
    const std::function<void(std::string_view)>& progress) {
  // Same page size and byte limit as the one-call road, so a continue token stands for the same
  // next page on either.
  return client_->listPageBody(ctx, AppGroupVersion(), ns, kCompletionRecordsResource,
                               continue_token, kCompletionListPageSize, kCompletionListPageBytes,
                               progress);
}

base::Result<completionRecordPageView> completionHTTPClient::DecodePageBody(std::string_view ns,
                                                                            std::string& body) {
  base::Result<completionRecordPageView> page = decodeCompletionRecordPageView(body);
  // The fetch has already returned, so no client call is left to receive the decode error as in
  // ListCompletionPage; it is handed to the client explicitly.
  if (!page.ok())
    return client_->listPageDecodeFailure(ns, kCompletionRecordsResource, page.error());
  return page;
}

base::Error completionHTTPClient::Create(const base::Context& ctx, std::string_view ns,
                                         const completionRecordObject& object) {
  // The caller's object is const, so a copy takes the three fields, which overwrite whatever the
  // caller had set there. The rest, the record's name included, is sent as given.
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
  // Three results are kept apart: a record, an ok but empty optional, and an error. A 404 with
  // reason "NotFound" gives the empty optional, while a 404 without that reason, or a 503, comes
  // back as the error.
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

// Unlike Create, nothing is filled in here: the object must already carry its apiVersion, kind,
// namespace and the resourceVersion that was read. The byte constant limits the reply, not the
// object sent.
base::Error completionHTTPClient::Replace(const base::Context& ctx, std::string_view ns,
                                          std::string_view name, const base::Json& object) {
  return client_->replace(ctx, AppGroupVersion(), ns, kCompletionRecordsResource, name,
                          object.Encode(), kCompletionObjectBytes);
}

}  // namespace plugin
