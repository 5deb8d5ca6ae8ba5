// For tests: points the process-wide log sink at a temporary file while the object lives, so a
// test can read back the lines its code logged.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/backend/log/log.h"

namespace sdk::log {

class TestLogCapture {
 public:
  TestLogCapture() {
    fd_ = mkstemp(path_);
    DefaultSink().SetFd(fd_);
  }
  ~TestLogCapture() {
    DefaultSink().SetFd(STDERR_FILENO);
    close(fd_);
    unlink(path_);
  }
  TestLogCapture(const TestLogCapture&) = delete;
  TestLogCapture& operator=(const TestLogCapture&) = delete;

  std::vector<std::string> Lines() const {
    DefaultSink().Flush();  // the sink writes from its own thread
    std::ifstream in(path_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // How many lines contain every one of `parts`.
  int Count(std::initializer_list<std::string_view> parts) const {
    int n = 0;
    for (const std::string& line : Lines()) {
      bool all = true;
      for (std::string_view p : parts) all = all && line.find(p) != std::string::npos;
      n += all ? 1 : 0;
    }
    return n;
  }

 private:
  char path_[32] = "/tmp/stridewell_log_XXXXXX";
  int fd_ = -1;
};

}  // namespace sdk::log
