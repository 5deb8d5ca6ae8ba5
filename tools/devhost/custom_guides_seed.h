// The emulator's sample custom guides: the hand-written ones of the content folder
// ("custom-guides.json": a published path with milestones and tracks, a journey, a draft, and
// items with malformed fields and stats variants) and enough generated published guides that
// the catalogue takes more than one page, stored as "interactiveguides" of the stack namespace.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "tools/devhost/upstreams.h"

namespace devhost {

// Generated guides seeded beside the hand-written ones: past one catalogue page of 500.
inline constexpr int kGeneratedCustomGuides = 520;

struct SeededCustomGuides {
  int stored = 0;  // objects stored
  int listed = 0;  // of them, those the catalogue lists (a non-empty text "id")
};

// Stores the guides of `content_dir` (empty: looked up from the working directory) and
// `generated` more ("generated-guide-000", ...), overwriting objects of the same names.
base::Result<SeededCustomGuides> SeedCustomGuides(Upstreams& up,
                                                  std::filesystem::path content_dir = {},
                                                  int generated = kGeneratedCustomGuides);

}  // namespace devhost
