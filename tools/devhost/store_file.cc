/*
 * Moves the store between memory and one file. Store changes set a flag under mu_ and wake the
 * writer thread, which saves a full snapshot outside the lock. Stop detaches the listener, lets a
 * pending save finish and joins the thread.
 */
#include "tools/devhost/store_file.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace devhost {

StoreFile::StoreFile(ResourceStore& store, std::filesystem::path path)
    : store_(store), path_(std::move(path)) {}

StoreFile::~StoreFile() { Stop(); }

base::Error StoreFile::Load() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return {};
  std::ifstream in(path_, std::ios::binary);
  if (!in) return base::Errorf(base::Code::kUnavailable, "cannot read {}", path_.string());
  std::ostringstream text;
  text << in.rdbuf();
  if (base::Error err = store_.Restore(text.str())) {
    return base::Errorf("{}: {} (the file was left as it is)", path_.string(), err);
  }
  return {};
}

base::Error StoreFile::Save() {
  std::string snapshot = store_.Snapshot();
  std::filesystem::path tmp = path_;
  // The temporary file sits beside the target, so the rename stays within one filesystem; the
  // process id keeps two processes from sharing it.
  tmp += fmt::format(".tmp-{}", getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(snapshot.data(), static_cast<std::streamsize>(snapshot.size()));
    // Closing flushes the buffer, so the check that follows also sees late write errors.
    out.close();
    if (!out) return base::Errorf(base::Code::kUnavailable, "cannot write {}", tmp.string());
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path_, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return base::Errorf(base::Code::kUnavailable, "cannot replace {}", path_.string());
  }
  return {};
}

void StoreFile::SaveOnChange(std::function<void(const base::Error&)> on_error) {
  // While a writer exists, a second call does nothing and its `on_error` is dropped.
  if (writer_.joinable()) return;
  store_.SetChangeListener([this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      dirty_ = true;
    }
    cv_.notify_one();
  });
  writer_ = std::thread([this, on_error = std::move(on_error)] { WriterLoop(on_error); });
}

void StoreFile::WriterLoop(const std::function<void(const base::Error&)>& on_error) {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return dirty_ || stopping_; });
    if (!dirty_) return;  // stopping with nothing left to write
    // Cleared before saving, so a change during the save sets it again and causes another round.
    dirty_ = false;
    // The listener needs mu_; holding it here would block threads changing the store for the whole
    // write.
    lock.unlock();
    base::Error err = Save();
    if (err && on_error) on_error(err);
    lock.lock();
  }
}

void StoreFile::Stop() {
  if (!writer_.joinable()) return;
  store_.SetChangeListener(nullptr);
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  writer_.join();
}

}  // namespace devhost
