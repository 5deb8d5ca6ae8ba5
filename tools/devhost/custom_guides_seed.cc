/*
 * Builds the sample guides and puts them into the emulator's store. The objects read from the seed
 * file come first and the generated ones are appended, then one loop stamps type fields on them,
 * counts those with a usable id and stores them. A missing file, bad JSON or a top level that is
 * not an array ends the work before anything is stored.
 */
#include "tools/devhost/custom_guides_seed.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace devhost {

namespace {

constexpr char kSeedFile[] = "custom-guides.json";

base::Result<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New(fmt::format("cannot read {}", path.string()));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds a published guide whose numbers vary with `i`, so the samples are not alike. For i = 9, 9
// % 7 is 2: three blocks, two of them completable, last completable position 2, category "logs".
// For i = 7 the remainder is 0, which gives one block and nothing completable.
base::Json Generated(int i) {
  const std::string id = fmt::format("generated-guide-{:03d}", i);
  base::Json stats = base::Json::Object({{"version", base::Json::Int(1)},
                                         {"blockCount", base::Json::Int(i % 7 + 1)},
                                         {"sectionCount", base::Json::Int(1)},
                                         {"completableBlockCount", base::Json::Int(i % 7)},
                                         {"finalCompletablePosition", base::Json::Int(i % 7)}});
  base::Json manifest =
      base::Json::Object({{"type", base::Json::String("guide")},
                          {"category", base::Json::String(i % 2 ? "logs" : "dashboards")},
                          {"stats", std::move(stats)}});
  base::Json spec = base::Json::Object({{"id", base::Json::String(id)},
                                        {"title", base::Json::String(fmt::format("Guide {}", i))},
                                        {"status", base::Json::String("published")},
                                        {"manifest", std::move(manifest)}});
  return base::Json::Object({{"metadata", base::Json::Object({{"name", base::Json::String(id)}})},
                             {"spec", std::move(spec)}});
}

}  // namespace

base::Result<SeededCustomGuides> SeedCustomGuides(Upstreams& up, std::filesystem::path content_dir,
                                                  int generated) {
  if (content_dir.empty()) {
    ASSIGN_OR_RETURN(content_dir, FindContentDir(std::filesystem::current_path()));
  }
  ASSIGN_OR_RETURN(std::string text, ReadText(content_dir / kSeedFile));
  base::Result<base::Json> parsed = base::ParseJson(text);
  if (!parsed.ok()) return base::Errorf("{}: {}", kSeedFile, parsed.error());
  if (!parsed->is_array()) return base::Error::New(fmt::format("{}: not an array", kSeedFile));

  std::vector<base::Json> objects = parsed->items();
  // A count of zero or less adds nothing.
  for (int i = 0; i < generated; ++i) objects.push_back(Generated(i));

  SeededCustomGuides out;
  const CollectionKey key = up.Collection("interactiveguides");
  for (base::Json& object : objects) {
    object.Set("apiVersion", base::Json::String(up.app_group() + "/v1alpha1"));
    object.Set("kind", base::Json::String("InteractiveGuide"));
    const base::Json* spec = object.Find("spec");
    // `spec` and `id` point into `object`, so the count has to be taken before the object is moved
    // into the store below.
    const base::Json* id = spec != nullptr ? spec->Find("id") : nullptr;
    if (id != nullptr && id->is_string() && !id->text().empty()) ++out.listed;
    base::Result<base::Json> stored = up.store().Put(key, std::move(object));
    // The first failure ends the seeding; objects put before it stay in the store.
    if (!stored.ok()) return base::Errorf("{}: {}", kSeedFile, stored.error());
    ++out.stored;
  }
  return out;
}

}  // namespace devhost
