// Keeps the emulator's store in a file across runs (`devhost serve --data FILE`): loads it at
// start and writes the whole store after every change, through a temporary file and a rename
// so that a crash never leaves half a file.
#pragma once

#include <filesystem>
#include <mutex>

#include "base/error.h"
#include "tools/devhost/resource_store.h"

namespace devhost {

class StoreFile {
 public:
  StoreFile(ResourceStore& store, std::filesystem::path path);

  // Restores the store from the file; a missing file is an empty store. A file that does not
  // decode is an error and stays untouched.
  base::Error Load();
  // Writes the current store; safe to call from several threads.
  base::Error Save();
  // Saves after every change from now on; failures go to `on_error`.
  void SaveOnChange(std::function<void(const base::Error&)> on_error);

 private:
  ResourceStore& store_;
  const std::filesystem::path path_;
  std::mutex
      save_mu_;  // serialises snapshot-and-write, so a later write never loses to an older one
};

}  // namespace devhost
