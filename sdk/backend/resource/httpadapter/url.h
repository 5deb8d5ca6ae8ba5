// The URL facilities of the resource-call adapter: those of base/url.h, under the adapter's
// names, so that handlers keep writing `sdk::httpadapter::ParseQuery` and `QueryValues`.
#pragma once

#include "base/url.h"

namespace sdk::httpadapter {

using base::url::CleanPath;
using base::url::EscapePath;
using base::url::ParsedQuery;
using base::url::ParseQuery;
using base::url::ParseRequestTarget;
using base::url::ParseURL;
using base::url::PathUnescape;
using base::url::QueryUnescape;
using base::url::QueryValues;
using base::url::URL;

}  // namespace sdk::httpadapter
