// Fuzz target: decodePackageRepositoryIndex. Oracles beyond "no crash": a refusal carries the
// JSON error detail (so the route answers "invalid-json"); an accepted index lists packages with
// a non-empty path in strictly increasing id order, each "match" is one compact JSON value, and
// an index written back from the packages decodes to the same packages.
#include <string>

#include "base/json_error.h"
#include "base/json_tree.h"
#include "base/json_writer.h"
#include "pkg/plugin/fuzz/fuzz_check.h"
#include "pkg/plugin/package_model.h"

namespace {

std::string WriteIndex(const std::vector<plugin::PackageEntry>& packages) {
  std::string out;
  base::JsonWriter w(&out);
  w.BeginObject();
  for (const plugin::PackageEntry& p : packages) {
    w.Key(p.id);
    w.BeginObject();
    w.StringMember("path", p.path);
    w.StringMember("type", p.type);
    w.StringMember("title", p.title);
    w.StringMember("description", p.description);
    if (p.targeting) {
      w.Key("targeting");
      w.BeginObject();
      w.Key("match");
      w.Raw(p.targeting->match);
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = plugin::fuzz::AsText(data, size);
  base::Result<plugin::packageRepositoryIndex> index = plugin::decodePackageRepositoryIndex(body);
  if (!index.ok()) {
    FUZZ_CHECK(base::IsJsonError(index.error()), "refusal without the JSON error detail");
    return 0;
  }
  if (index->null) {
    FUZZ_CHECK(index->packages.empty(), "packages from the JSON null");
    return 0;
  }
  for (size_t i = 0; i < index->packages.size(); ++i) {
    const plugin::PackageEntry& p = index->packages[i];
    FUZZ_CHECK(!p.path.empty(), "a package without a path");
    FUZZ_CHECK(!p.manifest.has_value(), "a manifest from the index");
    if (i > 0) FUZZ_CHECK(index->packages[i - 1].id < p.id, "ids not strictly increasing");
    if (p.targeting) {
      std::string compact;
      FUZZ_CHECK(base::AppendCompactJson(&compact, p.targeting->match), "match is not JSON");
      FUZZ_CHECK(compact == p.targeting->match, "match is not compact");
    }
  }
  base::Result<plugin::packageRepositoryIndex> again =
      plugin::decodePackageRepositoryIndex(WriteIndex(index->packages));
  FUZZ_CHECK(again.ok(), "an index written from decoded packages is refused");
  FUZZ_CHECK(again->packages == index->packages, "the packages changed through writing back");
  return 0;
}
