#pragma once
// TOriginStore: the user's answers about web page origins as the user's
// settings store keeps them, and what each origin did last:
//   [Origins]         <origin>=1 (allowed) or =0 (denied)
//   [OriginsDecided]  <origin>=<UTC time of the answer, "2025-01-31T09:15:00Z">
//   [OriginsUsed]     <origin>=<UTC time of its last command> <command> ...
// (the commands it used last, the latest first). The file is read again
// whenever it changed on disk (another identity, size or change time), so an
// edit made while the program runs counts at once; what the program writes
// keeps every other line of the file. A file that exists but cannot be read
// changes nothing (said once on standard error); a missing one is empty.
//
// Threads: not synchronised; TOriginConsent calls it under its lock.
#include <sys/types.h>

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TOriginRecord {
  std::optional<bool> Allowed;  // the user's answer; none: ask
  std::string Decided;          // when it was given; may be empty
  std::string LastUsed;         // when a command of the origin last ran; may be empty
  std::vector<std::string> Commands;  // the command paths it used last, the latest first
};

class TOriginStore {
 public:
  static constexpr const char* kAnswers = "Origins";
  static constexpr const char* kDecided = "OriginsDecided";
  static constexpr const char* kUsed = "OriginsUsed";
  // How many distinct commands an origin's record keeps.
  static constexpr std::size_t kCommandsKept = 5;

  explicit TOriginStore(std::string file);

  const std::string& File() const { return FFile; }
  // Reads the file again when it changed since it was last read or written.
  void Refresh();
  const std::map<std::string, TOriginRecord>& Records() const { return FRecords; }
  // The answer, or none.
  std::optional<bool> Answer(const std::string& origin) const;

  // Keeps the user's answer with the time now; `answer` none forgets the
  // origin (it is asked again; what it used goes too). The answer holds for
  // this run even when the file cannot be written.
  void Decide(const std::string& origin, std::optional<bool> answer);
  // Notes that a command of the origin ran now; kept in memory until Flush.
  void NoteUse(const std::string& origin, std::string_view command);
  // Whether NoteUse has something the file does not hold yet.
  bool Dirty() const { return !FDirty.empty(); }
  // Writes what NoteUse noted.
  void Flush();

  // The time in the stored form.
  static std::string TimeText(std::time_t t);

 private:
  struct TStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = -1;
    std::timespec Changed{};
    bool operator==(const TStamp& o) const {
      return Device == o.Device && Inode == o.Inode && Size == o.Size && Changed.tv_sec == o.Changed.tv_sec &&
             Changed.tv_nsec == o.Changed.tv_nsec;
    }
  };
  TStamp Stamp() const;
  void Read();
  // Writes one line of a section (an empty value removes it); errors are
  // dropped: the store then only holds for this run.
  void Write(const char* section, const std::string& origin, const std::string& value);

  const std::string FFile;
  TStamp FStamp;
  std::map<std::string, TOriginRecord> FRecords;
  std::map<std::string, bool> FDirty;  // origins whose use the file lacks
  bool FUnreadable = false;            // said so already
};
