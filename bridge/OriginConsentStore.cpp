#include "bridge/OriginConsentStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "bridge/OriginConsent.h"
#include "common/IniFile.h"
#include "common/Paths.h"

namespace {
// Whether the file can be read, without reading it (the store reads it
// next); a missing one can: it is an empty store.
bool Readable(const std::string& file, int& error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return error == ENOENT;
  }
  struct stat st {};
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  error = regular ? 0 : (S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  ::close(fd);
  return regular;
}
}  // namespace

TOriginStore::TOriginStore(std::string file) : FFile(std::move(file)) { Read(); }

std::string TOriginStore::TimeText(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

TOriginStore::TStamp TOriginStore::Stamp() const {
  struct stat st {};
  if (::stat(FFile.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

void TOriginStore::Refresh() {
  if (!(Stamp() == FStamp)) Read();
}

void TOriginStore::Read() {
  FStamp = Stamp();
  // An unreadable file would read as empty: every site allowed before would
  // be refused (or asked again) without a word. The answers read last hold.
  if (int error = 0; !Readable(FFile, error)) {
    if (!FUnreadable)
      std::fprintf(stderr, "QuilloraHttp: the answers about web sites in %s cannot be read (%s); those read before hold\n",
                   FFile.c_str(), std::strerror(error));
    FUnreadable = true;
    return;
  }
  FUnreadable = false;
  // Use noted since the last flush is newer than the file's.
  std::map<std::string, TOriginRecord> records;
  for (const auto& [origin, dirty] : FDirty)
    if (const auto it = FRecords.find(origin); it != FRecords.end()) {
      records[origin].LastUsed = it->second.LastUsed;
      records[origin].Commands = it->second.Commands;
    }
  const TIniFile ini = TIniFile::Loaded(FFile);
  auto each = [&](const char* section, auto&& take) {
    for (const auto& [key, value] : ini.ReadSectionValues(section))
      if (const std::string origin = UrlOrigin(key + "/"); !origin.empty()) take(records[origin], value);
  };
  // The first line of an origin wins, as for every key of the file.
  std::map<std::string, bool> answered;
  for (const auto& [key, value] : ini.ReadSectionValues(kAnswers))
    if (const std::string origin = UrlOrigin(key + "/"); !origin.empty() && !answered[origin]) {
      answered[origin] = true;
      records[origin].Allowed = value == "1";
    }
  each(kDecided, [](TOriginRecord& r, const std::string& value) {
    if (r.Decided.empty()) r.Decided = value;
  });
  each(kUsed, [this](TOriginRecord& r, const std::string& value) {
    if (!r.LastUsed.empty()) return;
    std::istringstream words(value);
    words >> r.LastUsed;
    for (std::string command; words >> command && r.Commands.size() < kCommandsKept;) r.Commands.push_back(command);
  });
  // An origin the file no longer answers for is asked again; one it only
  // notes a use of stays a record without an answer.
  FRecords = std::move(records);
}

std::optional<bool> TOriginStore::Answer(const std::string& origin) const {
  const auto it = FRecords.find(origin);
  return it == FRecords.end() ? std::nullopt : it->second.Allowed;
}

void TOriginStore::Write(const char* section, const std::string& origin, const std::string& value) {
  try {
    ForceFolders(ExtractFilePath(FFile));
    TIniFile ini(FFile);
    if (value.empty()) ini.DeleteKey(section, origin);
    else ini.WriteString(section, origin, value);
  } catch (...) {
    // Unwritable: the answer holds for this run.
  }
}

void TOriginStore::Decide(const std::string& origin, std::optional<bool> answer) {
  Refresh();
  if (!answer) {
    // Revoked: asked again, and nothing of it kept.
    FRecords.erase(origin);
    FDirty.erase(origin);
    for (const char* section : {kAnswers, kDecided, kUsed}) Write(section, origin, "");
    FStamp = Stamp();
    return;
  }
  TOriginRecord& r = FRecords[origin];
  r.Allowed = answer;
  r.Decided = TimeText(std::time(nullptr));
  Write(kAnswers, origin, *answer ? "1" : "0");
  Write(kDecided, origin, r.Decided);
  FStamp = Stamp();
}

void TOriginStore::NoteUse(const std::string& origin, std::string_view command) {
  TOriginRecord& r = FRecords[origin];
  r.LastUsed = TimeText(std::time(nullptr));
  auto& c = r.Commands;
  c.erase(std::remove(c.begin(), c.end(), command), c.end());
  c.insert(c.begin(), std::string(command));
  if (c.size() > kCommandsKept) c.resize(kCommandsKept);
  FDirty[origin] = true;
}

void TOriginStore::Flush() {
  Refresh();
  for (const auto& [origin, dirty] : FDirty) {
    const auto it = FRecords.find(origin);
    if (it == FRecords.end()) continue;
    std::string value = it->second.LastUsed;
    for (const std::string& c : it->second.Commands) value += " " + c;
    Write(kUsed, origin, value);
  }
  FDirty.clear();
  FStamp = Stamp();
}
