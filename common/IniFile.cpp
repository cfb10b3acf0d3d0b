#include "common/IniFile.h"

#include "common/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/HttpTypes.h"
#include "common/SystemError.h"
#include "common/Text.h"

namespace {

// One line of the file as byte offsets: [start, contentEnd) is the text,
// [contentEnd, end) its line end ("", "\n" or "\r\n").
struct TLine {
  size_t start = 0, contentEnd = 0, end = 0;
  enum { Other, Section, Entry } kind = Other;
  std::string name;   // section or key name, trimmed
  std::string value;  // entry value, trimmed
};

std::vector<TLine> ParseLines(const std::string& text) {
  std::vector<TLine> lines;
  // An editor's UTF-8 byte order mark must not hide the first section.
  const std::size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  const std::vector<std::string_view> split = SplitLines(std::string_view(text).substr(bom));
  for (std::size_t i = 0; i < split.size(); ++i) {
    TLine line;
    line.start = std::size_t(split[i].data() - text.data());
    line.contentEnd = line.start + split[i].size();
    line.end = i + 1 < split.size() ? std::size_t(split[i + 1].data() - text.data()) : text.size();
    const std::string content = Trim(split[i]);
    if (!content.empty() && content[0] == '[') {
      line.kind = TLine::Section;
      line.name = Trim(std::string_view(content).substr(1, content.find(']') - 1));
    } else if (!content.empty() && content[0] != ';') {
      const size_t eq = content.find('=');
      if (eq != std::string::npos && eq > 0) {
        line.kind = TLine::Entry;
        line.name = Trim(std::string_view(content).substr(0, eq));
        line.value = Trim(std::string_view(content).substr(eq + 1));
        if (line.name.empty()) line.kind = TLine::Other;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string OsError(const std::string& what, const std::string& file) {
  return "Cannot " + what + " settings file \"" + file + "\": " + SystemErrorText(errno);
}

// The file's bytes; "" when it does not exist. With `strict`, any other
// failure to read throws, so that a writer never replaces what it cannot see.
std::string ReadAll(const std::string& file, bool strict) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (!strict || errno == ENOENT) return {};
    throw std::runtime_error(OsError("read", file));
  }
  std::string text;
  if (!ReadFd(fd, text)) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    if (!strict) return {};
    throw std::runtime_error(OsError("read", file));
  }
  ::close(fd);
  return text;
}

bool WriteFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void WriteInPlace(const std::string& file, const std::string& text) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error(OsError("write", file));
  const bool ok = WriteFd(fd, text);
  const int saved = errno;
  if (::close(fd) != 0 || !ok) {
    if (!ok) errno = saved;
    throw std::runtime_error(OsError("write", file));
  }
}

// Writes a new copy beside the file and renames it over the old one, so that a
// full disk leaves the old settings intact. A symbolic link, or a folder that
// takes no new files, is written in place instead; so is a file of another
// owner or with several hard links, which a new copy would take from its owner
// or split from its other names.
void ReplaceFile(const std::string& file, const std::string& text) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      st.st_nlink > 1) {
    WriteInPlace(file, text);
    return;
  }
  // A read-only settings file stays read-only, even in a writable folder.
  if (::access(file.c_str(), W_OK) != 0) throw std::runtime_error(OsError("write", file));
  std::string temp = file + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    WriteInPlace(file, text);
    return;
  }
  bool ok = ::fchmod(fd, st.st_mode & 07777) == 0 && WriteFd(fd, text) && ::fsync(fd) == 0;
  const int saved = errno;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), file.c_str()) == 0) return;
  const int failure = ok ? errno : saved;
  ::unlink(temp.c_str());
  errno = failure;
  throw std::runtime_error(OsError("write", file));
}

void RequireSingleLine(const std::string& s, const char* what) {
  if (s.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument(std::string("Settings ") + what + " must not contain a line break");
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

TIniFile TIniFile::Loaded(std::string fileName) {
  TIniFile ini(std::move(fileName));
  ini.FText = ReadAll(ini.FFileName, false);
  return ini;
}

std::string TIniFile::Text() const { return FText ? *FText : ReadAll(FFileName, false); }

TIniFile TIniFile::Over(TIniFile top, TIniFile under) {
  top.FUnder = std::make_shared<const TIniFile>(std::move(under));
  return top;
}

std::optional<std::string> TIniFile::Find(const std::string& section, const std::string& key) const {
  const std::string text = Text();
  // Asked names lose their blanks as written ones do, so a write reads back.
  const std::string wantedSection = Trim(section), wantedKey = Trim(key);
  bool inSection = false;
  for (const TLine& line : ParseLines(text)) {
    if (line.kind == TLine::Section) {
      inSection = SameText(line.name, wantedSection);
    } else if (inSection && line.kind == TLine::Entry && SameText(line.name, wantedKey)) {
      return line.value;
    }
  }
  if (FUnder) return FUnder->Find(section, key);
  return std::nullopt;
}

std::string TIniFile::ReadString(const std::string& section, const std::string& key,
                                 const std::string& def) const {
  return Find(section, key).value_or(def);
}

std::vector<std::pair<std::string, std::string>> TIniFile::ReadSectionValues(
    const std::string& section) const {
  const std::string text = Text();
  std::vector<std::pair<std::string, std::string>> values;
  const std::string wantedSection = Trim(section);
  bool inSection = false;
  for (const TLine& line : ParseLines(text)) {
    if (line.kind == TLine::Section) {
      inSection = SameText(line.name, wantedSection);
    } else if (inSection && line.kind == TLine::Entry) {
      values.emplace_back(line.name, line.value);
    }
  }
  if (FUnder) {
    const std::size_t own = values.size();
    for (auto& [name, value] : FUnder->ReadSectionValues(section)) {
      bool shadowed = false;
      for (std::size_t i = 0; i < own && !shadowed; ++i) shadowed = SameText(values[i].first, name);
      if (!shadowed) values.emplace_back(std::move(name), std::move(value));
    }
  }
  return values;
}

void TIniFile::WriteString(const std::string& section, const std::string& key,
                           const std::string& value) {
  RequireSingleLine(section, "section");
  RequireSingleLine(key, "key");
  RequireSingleLine(value, "value");
  if (Trim(key).empty() || key.find('=') != std::string::npos)
    throw std::invalid_argument("Settings key must be non-empty and must not contain \"=\"");
  if (section.find(']') != std::string::npos)
    throw std::invalid_argument("Settings section must not contain \"]\"");
  // Such a line would read back as a comment or as a section.
  if (Trim(key)[0] == ';' || Trim(key)[0] == '[')
    throw std::invalid_argument("Settings key must not begin with \";\" or \"[\"");

  std::string text = ReadAll(FFileName, true);
  const std::vector<TLine> lines = ParseLines(text);
  const std::string wantedKey = Trim(key);
  const std::string wantedSection = Trim(section);

  bool inSection = false;
  const TLine* lastOfSection = nullptr;  // last non-blank line of the first such section
  bool firstSectionDone = false;
  for (const TLine& line : lines) {
    if (line.kind == TLine::Section) {
      if (inSection) firstSectionDone = true;
      inSection = SameText(line.name, wantedSection);
      if (inSection && !firstSectionDone) lastOfSection = &line;
      continue;
    }
    if (!inSection) continue;
    if (line.kind == TLine::Entry && SameText(line.name, wantedKey)) {
      text.replace(line.start, line.contentEnd - line.start, line.name + "=" + value);
      ReplaceFile(FFileName, text);
      if (FText) FText = std::move(text);
      return;
    }
    if (!firstSectionDone && line.contentEnd > line.start &&
        !Trim(std::string_view(text).substr(line.start, line.contentEnd - line.start)).empty()) {
      lastOfSection = &line;
    }
  }

  const std::string entry = wantedKey + "=" + value;
  // What ends the line before `end` when it is the file's last one without a
  // LF: a lone CR there must become CR LF, or the line would swallow the next.
  const auto endLine = [&](size_t end) -> std::string {
    if (end == 0 || text[end - 1] == '\n') return "";
    return text[end - 1] == '\r' ? "\n" : "\r\n";
  };
  if (lastOfSection != nullptr) {
    text.insert(lastOfSection->end, endLine(lastOfSection->end) + entry + "\r\n");
  } else {
    text += endLine(text.size()) + "[" + wantedSection + "]\r\n" + entry + "\r\n";
  }
  ReplaceFile(FFileName, text);
  if (FText) FText = std::move(text);
}

void TIniFile::DeleteKey(const std::string& section, const std::string& key) {
  std::string text = ReadAll(FFileName, true);
  const std::vector<TLine> lines = ParseLines(text);
  const std::string wantedKey = Trim(key);
  const std::string wantedSection = Trim(section);
  bool inSection = false;
  std::vector<const TLine*> doomed;
  for (const TLine& line : lines) {
    if (line.kind == TLine::Section) inSection = SameText(line.name, wantedSection);
    else if (inSection && line.kind == TLine::Entry && SameText(line.name, wantedKey)) doomed.push_back(&line);
  }
  if (doomed.empty()) return;
  // From the end, so that the offsets of the lines still to cut hold.
  for (auto it = doomed.rbegin(); it != doomed.rend(); ++it) text.erase((*it)->start, (*it)->end - (*it)->start);
  ReplaceFile(FFileName, text);
  if (FText) FText = std::move(text);
}
