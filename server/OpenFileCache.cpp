/*
 * Asks stat about the requested path first and lets the answer decide between sharing a held
 * descriptor and opening the file anew. Entries stay ordered by open time, because new ones go to
 * the back and erasing keeps the order. Opened is not refreshed on reuse, so a busy file is still
 * reopened once kHold has passed.
 */
#include "server/OpenFileCache.h"

#include <sys/stat.h>

#include <algorithm>

namespace {
bool SameChange(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
}  // namespace

std::shared_ptr<const TOpenFile> TOpenFileCache::Open(std::string name) {
  const auto now = std::chrono::steady_clock::now();
  auto entry = std::find_if(FEntries.begin(), FEntries.end(), [&](const TEntry& e) { return e.File->Name == name; });
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
    if (entry != FEntries.end()) FEntries.erase(entry);
    return std::make_shared<const TOpenFile>(std::move(name));
  }
  if (entry != FEntries.end()) {
    const TOpenFile& held = *entry->File;
    if (held.Device == st.st_dev && held.Inode == st.st_ino && SameChange(held.Changed, st.st_ctim) &&
        now - entry->Opened < kHold)
      return std::make_shared<const TOpenFile>(std::move(name), entry->File, st);
    // Erasing drops only the cache's reference; a caller still holding the shared pointer keeps
    // the object alive.
    FEntries.erase(entry);
  }
  auto file = std::make_shared<const TOpenFile>(std::move(name));
  // Kept only when what was opened is what stat saw.
  if (file->Fd < 0 || !file->Regular || file->Device != st.st_dev || file->Inode != st.st_ino || file->Size > kMaxSize)
    return file;
  if (FEntries.size() >= kMaxEntries) FEntries.erase(FEntries.begin());  // the oldest open
  FEntries.push_back(TEntry{file, now});
  return file;
}

void TOpenFileCache::Purge(bool all) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(FEntries, [&](const TEntry& e) { return all || now - e.Opened >= kHold; });
}
