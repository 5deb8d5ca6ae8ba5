// Runs under ThreadSanitizer.
#include "tools/devhost/store_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace devhost {

using base::Json;
using base::ParseJson;

namespace {

namespace fs = std::filesystem;

class StoreFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = fs::temp_directory_path() / "devhost-store-XXXXXX";
    // mkdtemp writes the final name over the X's, so `pattern` holds the real directory
    // afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  const CollectionKey key_{"g.example", "v1", "default", "assignments"};
};

TEST_F(StoreFileTest, ChangesSurviveARestart) {
  const fs::path file = dir_ / "store.json";
  {
    ResourceStore store(base::Clock::Real(), {});
    StoreFile data(store, file);
    ASSERT_TRUE(data.Load().ok()) << "a missing file is an empty store";
    // An empty callback is allowed: the writer tests it before calling.
    data.SaveOnChange({});
    ASSERT_TRUE(store.Put(key_, *ParseJson(R"({"metadata":{"name":"a1"},"spec":{"n":1}})")).ok());
    ASSERT_TRUE(store.Put(key_, *ParseJson(R"({"metadata":{"name":"a2"}})")).ok());
    // Joins the writer, so both objects are in the file before the second store loads it.
    data.Stop();  // writes what is pending
  }
  ResourceStore again(base::Clock::Real(), {});
  StoreFile data(again, file);
  ASSERT_TRUE(data.Load().ok());
  ASSERT_EQ(again.Objects(key_).size(), 2u);
  // The number comes back with its text unchanged, and "a1" kept its spec although the later write
  // was for "a2".
  EXPECT_EQ(again.Find(key_, "a1")->Find("spec")->Find("n")->text(), "1");
}

TEST_F(StoreFileTest, ABadFileIsReportedAndLeftAsItIs) {
  const fs::path file = dir_ / "store.json";
  // Cut off inside the first collection, with its brackets still open.
  const std::string broken = R"({"collections": [ {"group": "g")";
  // The unnamed stream is destroyed at the end of this statement, which flushes the file before
  // Load reads it.
  std::ofstream(file) << broken;
  ResourceStore store(base::Clock::Real(), {});
  StoreFile data(store, file);
  base::Error err = data.Load();
  ASSERT_FALSE(err.ok());
  // The path must be in the message so that a user can tell which file to look at.
  EXPECT_NE(err.Message().find(file.string()), std::string::npos) << err.Message();
  EXPECT_EQ(Read(file), broken);
  // The failed load added nothing to the store.
  EXPECT_TRUE(store.Collections().empty());
}

}  // namespace
}  // namespace devhost
