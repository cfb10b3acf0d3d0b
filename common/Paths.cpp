/*
 * Builds absolute folder and file names from environment variables, the user account and
 * configured settings, and tests, creates and lists what they name on disk. A folder text carries
 * its trailing "/" from NormalizeFolder onwards, so callers join names by plain concatenation. A
 * setting passes through ExpandEnvVars, then ResolveFolder places it on a base; ResolveFileName
 * splits off the name first and adds it back afterwards. Failures come back as false, zero, an
 * empty text, nullopt or a default, not as exceptions of their own.
 */
#include "common/Paths.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace {

// A variable that is set but empty counts as unset, so the default still applies.
std::string EnvOr(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(def);
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Glob match of "*" and "?" over bytes, ASCII case ignored.
bool GlobMatch(const std::string& pat, const std::string& name) {
  // starP and starN remember the latest "*" and where its match began. On a mismatch that star
  // takes one byte more and matching resumes behind it. With "*ab" on "aab", the first "a"
  // matches, "b" fails against the second "a", the star then takes one byte and "ab" fits. Going
  // back to the latest star is enough, since an earlier one could gain nothing by taking more.
  size_t p = 0, n = 0, starP = std::string::npos, starN = 0;
  while (n < name.size()) {
    if (p < pat.size() && pat[p] == '*') {
      starP = p++;
      starN = n;
    } else if (p < pat.size() && (pat[p] == '?' || LowerAscii(pat[p]) == LowerAscii(name[n]))) {
      ++p;
      ++n;
    } else if (starP != std::string::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up here, so only trailing stars, which match nothing, may be left in the
  // pattern.
  return p == pat.size();
}

// Masks keep their desktop meaning: "*.*" lists every file, "a.*" matches "a".
bool MaskMatch(const std::string& mask, const std::string& name) {
  if (GlobMatch(mask, name)) return true;
  return mask.size() >= 2 && mask.compare(mask.size() - 2, 2, ".*") == 0 &&
         GlobMatch(mask.substr(0, mask.size() - 2), name);
}

std::string TrimBlanks(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// The process umask still clears bits from the mode, and a folder that already exists keeps its
// own.
bool EnsureFolder(const std::string& path, mode_t mode = 0777) {
  if (DirectoryExists(path)) return true;
  if (::mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have made it in the meantime.
  return errno == EEXIST && DirectoryExists(path);
}

bool MakeFolders(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  // Starting at 1 skips the root slash, and the look at the previous byte skips doubled ones:
  // "/a//b/" makes "/a", then "/a//b". The return line handles a last piece that has no slash
  // after it.
  for (size_t i = 1; i < path.size(); ++i) {
    if (path[i] == '/' && path[i - 1] != '/' && !EnsureFolder(path.substr(0, i), mode)) return false;
  }
  return path.back() == '/' || EnsureFolder(path, mode);
}

std::string XdgHome(const char* variable, const char* fallback) {
  const char* v = std::getenv(variable);
  if (v != nullptr && v[0] == '/') return NormalizeFolder(v);
  // HomeFolder ends with "/", so the fallback must not begin with one.
  return HomeFolder() + fallback;
}

}  // namespace

std::string NormalizeFolder(const std::string& path) {
  if (path.empty() || path.back() == '/') return path;
  return path + "/";
}

std::string ExpandEnvVars(const std::string& text) {
  std::string result = text;
  // Each round replaces one reference and searches from the start again, so references inside a
  // substituted value are expanded too. When the rounds run out, the text is returned with
  // whatever references remain.
  for (int round = 0; round < kMaxEnvExpansions; ++round) {
    size_t open = result.find('%');
    size_t close = std::string::npos;
    while (open != std::string::npos) {
      close = result.find('%', open + 1);
      if (close == std::string::npos) return result;
      if (close > open + 1) break;
      // For "%%HOME%" the first pair encloses nothing, so the search moves to the second percent
      // and finds HOME; the first percent stays in front of the value.
      open = close;  // "%%": the second percent may open a reference
    }
    if (open == std::string::npos) return result;
    const std::string name = result.substr(open + 1, close - open - 1);
    const char* value = std::getenv(name.c_str());
    result.replace(open, close - open + 1, value != nullptr ? value : "");
  }
  return result;
}

std::string ResolveFolder(const std::string& base, const std::string& setting) {
  const std::string s = NormalizeFolder(ExpandEnvVars(setting));
  size_t ups = 0;
  for (size_t pos = s.find(".."); pos != std::string::npos; pos = s.find("..", pos + 2)) ++ups;

  std::string result;
  // An empty setting stays empty through NormalizeFolder and so resolves to the base folder
  // itself.
  if (ups == 0) {
    if (!s.empty() && s[0] == '/') {
      result = s;
    } else {
      result = NormalizeFolder(base) + s;
    }
  } else {
    // Base "/srv/app" with setting "../data" gives the pieces "", "srv" and "app". One is dropped,
    // the other two join to "/srv/", and the tail "data/" makes "/srv/data/".
    std::vector<std::string> pieces;
    const bool absolute = !base.empty() && base[0] == '/';
    // The empty piece becomes the leading "/" when the pieces are joined. Without it the result
    // would lose its root.
    if (absolute) pieces.push_back("");  // the root is a piece of its own
    size_t start = 0;
    while (start <= base.size()) {
      size_t slash = base.find('/', start);
      if (slash == std::string::npos) slash = base.size();
      std::string piece = TrimBlanks(base.substr(start, slash - start));
      if (!piece.empty()) pieces.push_back(piece);
      start = slash + 1;
    }
    if (pieces.size() > ups) {
      for (size_t i = 0; i < pieces.size() - ups; ++i) result += pieces[i] + "/";
    }
    const size_t last = s.rfind("../");
    std::string tail = (last != std::string::npos) ? s.substr(last + 3) : s;
    while (!tail.empty() && tail[0] == '/' && !result.empty()) tail.erase(0, 1);
    result += tail;
  }
  return NormalizeFolder(result);
}

std::string ResolveFileName(const std::string& base, const std::string& setting) {
  // Only the folder part is expanded; the file name is appended as written.
  return ResolveFolder(base, ExtractFilePath(setting)) + ExtractFileName(setting);
}

bool ForceFolders(const std::string& path) { return MakeFolders(path, 0777); }

bool ForcePrivateFolders(const std::string& path) { return MakeFolders(path, 0700); }

std::string HomeFolder() {
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return NormalizeFolder(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report, hence the fixed size. The strings in pw
  // point into this buffer, so they must be copied before it goes away.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return NormalizeFolder(found->pw_dir);
  return "/";
}

std::string XdgConfigHome() { return XdgHome("XDG_CONFIG_HOME", ".config/"); }
std::string XdgDataHome() { return XdgHome("XDG_DATA_HOME", ".local/share/"); }
std::string XdgStateHome() { return XdgHome("XDG_STATE_HOME", ".local/state/"); }

int ListFiles(const std::string& mask, std::vector<std::string>* list, bool folderWanted,
              bool extensionWanted) {
  if (list != nullptr) list->clear();
  const std::string folder = ExtractFilePath(mask);
  const std::string pattern = ExtractFileName(mask);
  // A mask without a folder part searches the current directory. The deleter closes the handle on
  // every way out.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.empty() ? "." : folder.c_str()),
                                          &::closedir);
  if (!dir) return 0;
  int count = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || !MaskMatch(pattern, name)) continue;
    // Tested after the mask, so only matching names cost a stat call. The test follows links, so a
    // link to a folder is left out as well.
    if (DirectoryExists(folder + name)) continue;
    ++count;
    if (list == nullptr) continue;
    std::string item = name;
    // Only the last extension goes: "a.tar.gz" becomes "a.tar".
    if (!extensionWanted) item.resize(item.size() - ExtractFileExt(item).size());
    list->push_back(folderWanted ? folder + item : item);
  }
  return count;
}

std::string GetCommonAppDataFolder() { return NormalizeFolder(EnvOr("QUILLORA_DATA_DIR", "/tmp")); }

std::string GetCommonFilesFolder() {
  const std::string folder = NormalizeFolder(EnvOr("QUILLORA_SHARE_DIR", "/usr/local/share"));
  return ForceFolders(folder) ? folder : std::string();
}

std::string GetTempFolder() { return NormalizeFolder(EnvOr("TMPDIR", "/tmp")); }

std::string RemoveInvalidFileNameChars(const std::string& text) {
  static constexpr std::string_view kInvalid = "\"*/:<>?\\|";
  std::string result;
  result.reserve(text.size());
  // The unwanted characters are all ASCII, so dropping them byte by byte cannot split a UTF-8
  // sequence.
  for (char c : text) {
    if (kInvalid.find(c) == std::string_view::npos) result += c;
  }
  return result;
}

std::string GetWindowsUserName(const std::string& def) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->pw_name == nullptr || *found->pw_name == '\0') {
    return def;
  }
  return found->pw_name;
}

std::optional<std::chrono::system_clock::time_point> FileTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTimeOf(st);
}

std::chrono::system_clock::time_point FileTimeOf(const struct stat& st) {
  long long secs = static_cast<long long>(st.st_mtim.tv_sec);
  // In C++ -3 % 2 is -1, which the added 2 turns into 1, so -3 becomes -4; 5 becomes 4.
  secs -= ((secs % 2) + 2) % 2;  // round down, also before 1970
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::string ExtractFileExt(const std::string& path) {
  // Taking the name first keeps a dot in a folder out of it: "/a.d/b" has no extension.
  const std::string name = ExtractFileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string ExtractFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Together with ExtractFileName this splits a path without loss: the two parts joined give the
// path again.
std::string ExtractFilePath(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
