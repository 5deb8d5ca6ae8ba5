// The records of the package repository: the entries of its index ("repository.json"), the
// recommended packages built from them, and the decoding of package manifests. Decoding only:
// nothing here touches the network.
//
//   ASSIGN_OR_RETURN(packageRepositoryIndex index, decodePackageRepositoryIndex(body));
//   if (index.null) { ... the body was the JSON null ... }
//   for (PackageEntry& p : index.packages) { ... p.targeting ... }
//   ASSIGN_OR_RETURN(base::Json manifest, decodePackageManifest(manifest_body));
//   manifest.Encode();  // members sorted by name at every level, numbers as doubles
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_tree.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace plugin {

// A package's targeting rules, passed through to the browser without being evaluated.
struct PackageTargeting {
  // "match": its JSON text as the index gave it, compacted; "null" when the index has none.
  std::string match = "null";

  friend bool operator==(const PackageTargeting&, const PackageTargeting&) = default;
};

// One recommended package; members are written in this order.
struct PackageEntry {
  std::string id;                             // "id": the member name in the index
  std::string path;                           // "path"
  std::string title;                          // "title", left out when empty
  std::string description;                    // "description", left out when empty
  std::string type;                           // "type", left out when empty
  std::optional<PackageTargeting> targeting;  // "targeting", left out when absent
  // "manifest": the decoded manifest (`decodePackageManifest`); left out when absent, which is
  // also what a failed fetch leaves.
  std::optional<base::Json> manifest;

  friend bool operator==(const PackageEntry&, const PackageEntry&) = default;
};
void EncodeJSON(base::JsonWriter& w, const PackageEntry& p);

// What the repository index holds.
struct packageRepositoryIndex {
  bool null = false;  // the body was the JSON null
  // The members whose "path" is not empty, ordered by id. A repeated member name keeps its last
  // value; a member whose value is null counts as one with an empty "path".
  std::vector<PackageEntry> packages;
};

// Decodes the index: an object whose members are objects with the string members "path",
// "type", "title" and "description" and the object "targeting" ({"match": any JSON}); other
// members are checked as JSON and ignored, and a null member value leaves the field as it was.
// A value of another type fails with a JSON type error, a malformed text with a JSON syntax
// error. Bytes that are not UTF-8 are read as U+FFFD.
base::Result<packageRepositoryIndex> decodePackageRepositoryIndex(std::string_view body);

// How deeply a manifest's arrays and objects may nest (the manifest itself is level 1).
inline constexpr size_t kPackageManifestMaxDepth = 128;

// Decodes a manifest: a JSON object, given back in canonical form. Members are sorted by name
// in byte order at every level, a repeated name keeps its last value, and every number becomes
// the shortest text that reads back as the same double ("1e+21", "1e-7", "-0";
// 12345678901234567890 becomes 12345678901234567000; a value below the smallest double becomes
// 0). Bytes that are not UTF-8 are read as U+FFFD. Null, any other type, a number beyond the
// range of a double, nesting deeper than `kPackageManifestMaxDepth` and malformed text fail
// with a JSON error. Decoding a canonical manifest's encoding gives it back unchanged.
base::Result<base::Json> decodePackageManifest(std::string_view body);

// `text` with every byte that does not start or continue a valid UTF-8 sequence replaced by
// U+FFFD, one replacement per byte; `text` itself when it is valid.
std::string replaceInvalidUtf8(std::string_view text);

}  // namespace plugin
