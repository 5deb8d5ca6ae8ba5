// The main of every folder's test executable. Each test file of the folder is one ctest entry
// that runs this executable with --test_file=<file name>, so that only that file's tests run
// (in a process of their own, as when every file was an executable of its own). Without the
// flag every test of the folder runs. A --gtest_filter given as well wins over --test_file: a
// death test's child process is started again with both.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFileFlag = "--test_file=";

// Whether `path`, a test's source file as the compiler saw it, is the file named `name`.
bool IsFile(std::string_view path, std::string_view name) {
  if (!path.ends_with(name)) return false;
  return path.size() == name.size() || path[path.size() - name.size() - 1] == '/';
}

// A filter that names every test defined in the file `name`, or "" when there is none.
std::string FilterForFile(std::string_view name) {
  std::string filter;
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const testing::TestInfo& info = *suite.GetTestInfo(j);
      if (!IsFile(info.file(), name)) continue;
      if (!filter.empty()) filter += ':';
      filter.append(info.test_suite_name()).append(".").append(info.name());
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string_view file;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(kFileFlag)) {
      std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], argv[i]);
      return 2;
    }
    file = arg.substr(kFileFlag.size());
  }
  if (!file.empty() && GTEST_FLAG_GET(filter) == "*") {
    std::string filter = FilterForFile(file);
    if (filter.empty()) {
      std::fprintf(stderr, "%s: no test is defined in %.*s\n", argv[0],
                   static_cast<int>(file.size()), file.data());
      return 1;
    }
    GTEST_FLAG_SET(filter, filter);
  }
  return RUN_ALL_TESTS();
}
