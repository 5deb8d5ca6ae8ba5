// Keeps the emulator's store in a file across runs (`devhost serve --data FILE`): loads it at
// start, and a writer thread writes the whole store after changes (several quick changes make
// one write), through a temporary file and a rename so that a crash never leaves half a file.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/error.h"
#include "tools/devhost/resource_store.h"

namespace devhost {

class StoreFile {
 public:
  StoreFile(ResourceStore& store, std::filesystem::path path);
  // Stop().
  ~StoreFile();
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // Restores the store from the file; a missing file is an empty store. A file that does not
  // decode is an error and stays untouched.
  base::Error Load();
  // Writes the current store now. Not while the writer thread runs.
  base::Error Save();
  // Starts the writer thread: every change of the store is written soon after; failures go to
  // `on_error`.
  void SaveOnChange(std::function<void(const base::Error&)> on_error);
  // Ends the writer thread after it has written the changes so far.
  void Stop();

 private:
  void WriterLoop(const std::function<void(const base::Error&)>& on_error);

  ResourceStore& store_;
  const std::filesystem::path path_;
  std::thread writer_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool dirty_ = false;     // guarded by mu_: a change not yet written
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace devhost
