// The custom-path source's drain over the organisation's custom guide catalogue: the catalogue
// backend of the call, drained page after page, reduced to what path resolution reads.
//
//   std::shared_ptr<const customGuideCatalogueDrain> drain = newCustomGuideCatalogueDrain(app, r);
//   pathGuideSource custom = lazyCustomPathGuides(drain, logger);  // null drain: unavailable
#pragma once

#include <memory>
#include <vector>

#include "pkg/plugin/app.h"
#include "pkg/plugin/custom_guides_model.h"
#include "pkg/plugin/learning_paths_custom.h"
#include "sdk/backend/resource/httpadapter/http.h"

namespace plugin {

// What path resolution reads of catalogue entries, in listing order.
std::vector<customPathEntry> customPathEntries(
    const std::vector<customGuideRepositoryEntry>& entries);

// A drain over the call's custom guide backend; null when the backend is unavailable.
std::shared_ptr<const customGuideCatalogueDrain> newCustomGuideCatalogueDrain(
    App& app, const sdk::httpadapter::Request& r);

}  // namespace plugin
