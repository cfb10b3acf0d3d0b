// THTTPServerBase: the settings file and the property setters.
#include "server/HTTPServerBase.h"

#include "common/Convert.h"
#include "common/IniFile.h"
#include "common/Paths.h"
#include "common/SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
const char* const kSection = "HTTPSERVER";

// A file that exists must be readable: a silent "every default" would start
// on port 80 for a reason nobody sees.
bool CheckReadable(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st {};
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (!folder) return true;
    errno = EISDIR;
  } else if (errno == ENOENT) {
    return false;
  }
  throw ESettingsError("Cannot read the settings file \"" + file + "\": " + SystemErrorText(errno));
}
}  // namespace

TIniFile THTTPServerBase::Settings(bool loaded) const {
  TIniFile admin = loaded ? TIniFile::Loaded(FIniFile) : TIniFile(FIniFile);
  if (FUserIniFile.empty()) return admin;
  return TIniFile::Over(loaded ? TIniFile::Loaded(FUserIniFile) : TIniFile(FUserIniFile), std::move(admin));
}

// A line without '=' is all name: find gives npos, and substr then takes the whole line. "a=b=c"
// gives "a".
std::string ListName(const std::string& line) { return line.substr(0, line.find('=')); }

std::string ListValue(const std::string& line) {
  std::size_t eq = line.find('=');
  // Only the first '=' divides, so a value may hold more of them: "a=b=c" gives "b=c". A line
  // without '=' has an empty value.
  return eq == std::string::npos ? std::string() : line.substr(eq + 1);
}

void THTTPServerBase::LoadConfig(const std::string& fileName) {
  FIniFile = ResolveFileName(FMainRoot, fileName);
  FSettingsFileMissing = !CheckReadable(FIniFile);
  if (!FUserIniFile.empty()) CheckReadable(FUserIniFile);
  const TIniFile ini = Settings(true);
  auto text = [&](const char* key, const char* def) { return ini.ReadString(kSection, key, def); };
  auto integer = [&](const char* key, int def) { return IniIntDef(text(key, ""), def); };
  auto flag = [&](const char* key, bool def) { return integer(key, def ? 1 : 0) != 0; };

  SetPathLog(text("PathLog", "log"));
  SetMaxThreads(integer("MaxThreads", 0));
  SetPoolSize(integer("PoolSize", 0));
  SetLogHttpActive(flag("LogHttpActive", false));
  SetLogRequestActive(flag("LogRequestActive", false));
  // A port outside 0 to 65535 would be cut to 16 bits and listen elsewhere.
  auto port = [&](const char* key, int def) {
    const int value = integer(key, def);
    if (value < 0 || value > 65535)
      throw ESettingsError("The setting " + std::string(key) + "=" + text(key, "") + " of \"" + FIniFile +
                           (FUserIniFile.empty() ? "" : "\" or \"" + FUserIniFile) +
                           "\" is not a port (0 to 65535)");
    return value;
  };
  SetDefaultPort(port("DefaultPort", 80));
  SetDefaultPortHTTP(port("DefaultPortHTTP", 0));
  SetDefaultPortHTTPS(port("DefaultPortHTTPS", 0));
  SetSessionTimeOut(integer("SessionTimeOut", 10000));
  SetKeepAlive(flag("KeepAlive", false));
  SetCacheActive(flag("CacheActive", true));
  SetFilesDir(text("FilesDir", "files"));
  SetFilesUrl(text("FilesUrl", "/files/"));
  SetIsapiDir(text("IsapiDir", "isapi"));
  SetIsapiUrl(text("IsapiUrl", "/isapi/"));
  SetSSLEnabled(flag("SSLEnabled", false));
  SetSSLCertFile(text("SSLCertFile", ""));
  SetSSLCertKeyFile(text("SSLCertKeyFile", ""));
  // Only an explicit "1" opens the listener beyond this machine.
  SetListenAllInterfaces(IsFlagOn(text("ListenAllInterfaces", "")));
  SetAllowOtherUsers(IsFlagOn(text("AllowOtherUsers", "")));
  SetOtherUserConnections(integer("OtherUserConnections", kDefaultOtherUserConnections));
  SetExternalDNSName(text("ExternalDNSName", ""));
  SetSendTimeOut(integer("SendTimeOut", kDefaultSendTimeOut));
  SetKeepAliveTimeOut(integer("KeepAliveTimeOut", kDefaultKeepAliveTimeOut));
  SetLogHttpMaxMB(integer("LogHttpMaxMB", kDefaultLogHttpMaxMB));

  auto lines = [&](const char* section) {
    TStringList out;
    for (const auto& [k, v] : ini.ReadSectionValues(section)) out.push_back(k + "=" + v);
    return out;
  };
  FCGIApplications = lines("CGI");
  FISAPIFilters = lines("ISAPI");
  FMIMETypes = lines("MIME");
}

std::string THTTPServerBase::GetConfig(const std::string& key) const {
  return Settings().ReadString(kSection, key, "");
}

void THTTPServerBase::SetConfig(const std::string& key, const std::string& value) {
  if (FUserIniFile.empty()) return TIniFile(FIniFile).WriteString(kSection, key, value);
  const std::string folder = ExtractFilePath(FUserIniFile);
  if (!folder.empty() && !ForcePrivateFolders(folder))
    throw std::runtime_error("Cannot create the folder \"" + folder + "\": " + SystemErrorText(errno));
  TIniFile(FUserIniFile).WriteString(kSection, key, value);
}

#define QL_RESTARTING_SETTER(Name, Type, Field)            \
  void THTTPServerBase::Set##Name(Type v) {                \
    if (Field == v) return;                                \
    Restart([&] { Field = v; });                           \
  }
QL_RESTARTING_SETTER(MaxThreads, int, FMaxThreads)
QL_RESTARTING_SETTER(PoolSize, int, FPoolSize)
QL_RESTARTING_SETTER(LogHttpActive, bool, FLogHttpActive)
QL_RESTARTING_SETTER(LogRequestActive, bool, FLogRequestActive)
QL_RESTARTING_SETTER(DefaultPort, int, FDefaultPort)
QL_RESTARTING_SETTER(DefaultPortHTTP, int, FDefaultPortHTTP)
QL_RESTARTING_SETTER(DefaultPortHTTPS, int, FDefaultPortHTTPS)
QL_RESTARTING_SETTER(SessionTimeOut, int, FSessionTimeOut)
QL_RESTARTING_SETTER(KeepAlive, bool, FKeepAlive)
QL_RESTARTING_SETTER(CacheActive, bool, FCacheActive)
QL_RESTARTING_SETTER(SessionState, bool, FSessionState)
QL_RESTARTING_SETTER(SSLEnabled, bool, FSSLEnabled)
QL_RESTARTING_SETTER(ListenAllInterfaces, bool, FListenAllInterfaces)
QL_RESTARTING_SETTER(AllowOtherUsers, bool, FAllowOtherUsers)
QL_RESTARTING_SETTER(ExternalDNSName, const std::string&, FExternalDNSName)
QL_RESTARTING_SETTER(SSLCertFile, const std::string&, FSSLCertFile)
QL_RESTARTING_SETTER(SSLCertKeyFile, const std::string&, FSSLCertKeyFile)
#undef QL_RESTARTING_SETTER

void THTTPServerBase::SetKeepAliveTimeOut(int v) {
  if (v <= 0) v = kDefaultKeepAliveTimeOut;
  if (v != FKeepAliveTimeOut) Restart([&] { FKeepAliveTimeOut = v; });
}

void THTTPServerBase::SetSendTimeOut(int v) {
  // Replaced before the comparison: 0 means the default, and passing 0 while the default is in
  // force causes no restart.
  if (v <= 0) v = kDefaultSendTimeOut;
  if (v != FSendTimeOut) Restart([&] { FSendTimeOut = v; });
}

void THTTPServerBase::SetOtherUserConnections(int v) {
  if (v < 0) v = kDefaultOtherUserConnections;
  if (v != FOtherUserConnections) Restart([&] { FOtherUserConnections = v; });
}

void THTTPServerBase::SetLogHttpMaxMB(int v) {
  // Only negative values fall back to the default; 0 is kept as a setting of its own.
  if (v < 0) v = kDefaultLogHttpMaxMB;
  if (v != FLogHttpMaxMB) Restart([&] { FLogHttpMaxMB = v; });
}

void THTTPServerBase::SetPathLog(const std::string& v) {
  // The resolved folder is compared and stored, so two spellings that resolve to the same text
  // count as no change.
  const std::string resolved = ResolveFolder(FMainRoot, v);
  if (resolved == FPathLog) return;  // folders differing in case are different folders
  Restart([&] { FPathLog = resolved; });
}

// The router reads these on every request: a running server stops for the change.
void THTTPServerBase::SetFilesDir(const std::string& v) {
  const std::string resolved = ResolveFolder(FMainRoot, v);
  // Done before the comparison, so a missing folder is made again even when the setting stays the
  // same, and before Restart, so creation is attempted before the field names the folder.
  if (!DirectoryExists(resolved)) ForceFolders(resolved);
  if (resolved != FFilesDir) Restart([&] { FFilesDir = resolved; });
}

void THTTPServerBase::SetIsapiDir(const std::string& v) {
  const std::string resolved = ResolveFolder(FMainRoot, v);
  if (resolved != FIsapiDir) Restart([&] { FIsapiDir = resolved; });
}

// Stores the prefix with a closing slash: "/files" becomes "/files/", and the two compare as
// equal. An empty value stays empty and does not turn into "/".
void THTTPServerBase::SetFilesUrl(const std::string& v) {
  const std::string url = (!v.empty() && v.back() != '/') ? v + "/" : v;
  if (url != FFilesUrl) Restart([&] { FFilesUrl = url; });
}

void THTTPServerBase::SetIsapiUrl(const std::string& v) {
  const std::string url = (!v.empty() && v.back() != '/') ? v + "/" : v;
  if (url != FIsapiUrl) Restart([&] { FIsapiUrl = url; });
}
