// Fuzz target: decodePackageManifest. Oracles beyond "no crash": a refusal carries the JSON
// error detail (so manifest failures count "invalid-json"); an accepted manifest is an object
// whose members are sorted by name and unique at every level, nested within the bound, and
// whose encoding decodes to the same manifest and encodes again to the same bytes.
#include <string>

#include "base/json_error.h"
#include "base/json_tree.h"
#include "base/json_writer.h"
#include "pkg/plugin/fuzz/fuzz_check.h"
#include "pkg/plugin/package_model.h"

namespace {

void CheckCanonical(const base::Json& v, size_t depth) {
  FUZZ_CHECK(depth <= plugin::kPackageManifestMaxDepth, "nested deeper than the bound");
  switch (v.kind()) {
    case base::Json::Kind::kObject:
      for (size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) {
          FUZZ_CHECK(v.members()[i - 1].first < v.members()[i].first, "members not sorted");
        }
        CheckCanonical(v.members()[i].second, depth + 1);
      }
      break;
    case base::Json::Kind::kArray:
      for (const base::Json& item : v.items()) CheckCanonical(item, depth + 1);
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = plugin::fuzz::AsText(data, size);
  base::Result<base::Json> manifest = plugin::decodePackageManifest(body);
  if (!manifest.ok()) {
    FUZZ_CHECK(base::IsJsonError(manifest.error()), "refusal without the JSON error detail");
    return 0;
  }
  FUZZ_CHECK(manifest->is_object(), "accepted a manifest that is not an object");
  CheckCanonical(*manifest, 1);
  const std::string once = manifest->Encode();
  base::Result<base::Json> again = plugin::decodePackageManifest(once);
  FUZZ_CHECK(again.ok(), "the encoding of a manifest is refused");
  FUZZ_CHECK(*again == *manifest, "decoding the encoding changed the manifest");
  FUZZ_CHECK(again->Encode() == once, "encoding is not stable");
  return 0;
}
