/*
 * Turns the argument list into start-up options and classifies the kind of instance they ask for.
 * ParseCommandLine returns a TCommandLine; ApplyCommandLine copies its options to the process-wide
 * Cmd variables, and InstanceKind judges the same value. Port texts pass through ReadPortValue, so
 * a port of 0 stands for both absent and unreadable.
 */
#include "app/CommandLine.h"

#include <charconv>

#include "app/StartupOptions.h"
#include "common/HttpTypes.h"
#include "common/Paths.h"

namespace {

bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  rest = text.substr(p.size());
  return true;
}

}  // namespace

int32_t ReadPortValue(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars accepts a minus sign but no plus, so the plus is skipped here.
  if (first != last && *first == '+') ++first;
  int32_t value = 0;
  const auto r = std::from_chars(first, last, value, 10);
  // The whole text must be used: "80a" stops at the a and gives 0, as does 3000000000, which
  // overflows int32_t.
  return r.ec == std::errc() && r.ptr == last ? value : 0;
}

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine line;
  if (!args.empty()) {
    if (FileExists(args[0])) line.CertificateFile = args[0];
    if (args.size() == 2) line.Exit = SameText(args[1], "EXIT");
  }
  for (const std::string& a : args) {
    std::string value;
    // "-PORT_HTTP=" and "-PORT_HTTPS=" do not begin with "-PORT=", so the
    // order of these tests does not matter.
    if (StartsWith(a, "-SESSION_ID=", value))
      line.SessionId = SameText(value, "@username") ? GetWindowsUserName("User") : value;
    else if (StartsWith(a, "-PORT=", value))
      line.Port = ReadPortValue(value);
    else if (StartsWith(a, "-PORT_HTTP=", value))
      line.PortHTTP = ReadPortValue(value);
    else if (StartsWith(a, "-PORT_HTTPS=", value))
      line.PortHTTPS = ReadPortValue(value);
    else if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && SameText(a.substr(1), "ADMIN"))
      line.Admin = true;
  }
  return line;
}

void ApplyCommandLine(const TCommandLine& line) {
  CmdExit = line.Exit;
  CmdSessionId = line.SessionId;
  CmdPort = line.Port;
  CmdPortHTTP = line.PortHTTP;
  CmdPortHTTPS = line.PortHTTPS;
  CmdAdmin = line.Admin;
}

TInstanceKind InstanceKind(const TCommandLine& line) {
  // One port above 0 outweighs negative ones: ports -1 and 8080 give PerSession, -1 alone gives
  // InvalidPort, and -PORT=abc, read as 0, stays Ordinary.
  if (!line.SessionId.empty() || line.Port > 0 || line.PortHTTP > 0 || line.PortHTTPS > 0)
    return TInstanceKind::PerSession;
  if (line.Port != 0 || line.PortHTTP != 0 || line.PortHTTPS != 0) return TInstanceKind::InvalidPort;
  return TInstanceKind::Ordinary;
}
