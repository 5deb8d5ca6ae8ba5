#include "pkg/plugin/completion_records_lister.h"

#include <utility>

#include "pkg/plugin/settings.h"

namespace plugin {

base::Result<completionRecordPage> completionHTTPClient::ListPage(const base::Context& ctx,
                                                                  std::string_view ns,
                                                                  std::string_view continue_token) {
  completionRecordPage page;
  RETURN_IF_ERROR(client_->listPageDecoded(
      ctx, AppGroupVersion(), ns, kCompletionRecordsResource, continue_token,
      kCompletionListPageSize, kCompletionListPageBytes, [&page](std::string& body) -> base::Error {
        base::Result<completionRecordPage> decoded = decodeCompletionRecordPage(body);
        if (!decoded.ok()) return decoded.error();
        page = std::move(decoded).value();
        return {};
      }));
  return page;
}

}  // namespace plugin
