// Fuzz target: the catalogue item decoder (`catalogueEntryFromSpec`), which every item of a
// catalogue page goes through. Oracles beyond "no crash": no spec, however malformed, makes it
// fail; the warnings are only the three of the decoder, each at most once and in the order
// stats, drift, spec; an entry is listed only with an id; and a listed entry's encoding is
// JSON that decodes, without a warning, back to the same encoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_tree.h"
#include "base/json_writer.h"
#include "pkg/plugin/custom_guides_model.h"
#include "pkg/plugin/fuzz/fuzz_check.h"

namespace {

using plugin::customGuideRepositoryEntry;

int Rank(std::string_view message) {
  if (message == plugin::kStatsDroppedWarning) return 0;
  if (message == plugin::kManifestDriftWarning) return 1;
  if (message == plugin::kSpecDecodeWarning) return 2;
  return -1;
}

struct Decoded {
  std::optional<customGuideRepositoryEntry> entry;
  std::vector<int> warnings;  // ranks, in the order issued
};

Decoded Decode(std::string_view spec) {
  Decoded out;
  out.entry = plugin::catalogueEntryFromSpec(
      spec, [&](std::string_view message, std::string_view id, const std::string* error) {
        const int rank = Rank(message);
        FUZZ_CHECK(rank >= 0, "a warning the decoder does not issue");
        FUZZ_CHECK((rank == 0) == (error == nullptr), "the error key of a warning");
        FUZZ_CHECK(error == nullptr || !error->empty(), "a warning with an empty error");
        (void)id;
        out.warnings.push_back(rank);
      });
  return out;
}

std::string Encode(const customGuideRepositoryEntry& e) {
  std::string out;
  base::JsonWriter j(&out);
  plugin::EncodeJSON(j, e);
  FUZZ_CHECK(j.ok(), "an entry the writer cannot write");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view spec = plugin::fuzz::AsText(data, size);
  const Decoded first = Decode(spec);
  for (size_t i = 1; i < first.warnings.size(); ++i) {
    FUZZ_CHECK(first.warnings[i - 1] < first.warnings[i], "warnings out of order or repeated");
  }
  if (!first.entry) return 0;
  FUZZ_CHECK(!first.entry->id.empty(), "an entry listed without an id");
  if (first.entry->manifest && first.entry->manifest->stats) {
    FUZZ_CHECK(first.entry->manifest->stats->complete, "incomplete stats kept");
  }

  const std::string encoded = Encode(*first.entry);
  FUZZ_CHECK(base::ParseJson(encoded).ok(), "an encoding that is not JSON");
  const Decoded again = Decode(encoded);
  FUZZ_CHECK(again.warnings.empty(), "the encoding of an entry raises a warning");
  FUZZ_CHECK(again.entry.has_value(), "the encoding of an entry is not listed");
  FUZZ_CHECK(Encode(*again.entry) == encoded, "an entry changed through encode and decode");
  return 0;
}
