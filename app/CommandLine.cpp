/*
 * Turns the program's arguments into a TCommandLine and derives from it how the start goes on.
 * ParseCommandLine does not throw on a bad argument but records it in PortError or VerifyUsage, so
 * the caller has to look at these fields. InstanceKind then reads the filled structure, and
 * ApplyCommandLine copies part of it to the process-wide options. Ports are read twice, once
 * widely to detect a number out of range and once as the 32-bit value that is kept.
 */
#include "app/CommandLine.h"

#include <charconv>
#include <optional>

#include "app/StartupOptions.h"
#include "common/HttpTypes.h"
#include "common/Paths.h"

namespace {

// `rest` is written only on a match and may be empty, as for "-PORT=". A text shorter than the
// prefix compares unequal, so no length check is needed.
bool StartsWith(const std::string& text, const char* prefix, std::string& rest) {
  const std::string p(prefix);
  if (text.compare(0, p.size(), p) != 0) return false;
  rest = text.substr(p.size());
  return true;
}

// A decimal number with an optional sign; nullopt for any other text.
std::optional<long long> ReadNumber(const std::string& text) {
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is skipped by hand.
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  long long value = 0;
  const auto r = std::from_chars(first, last, value, 10);
  // Tested before the overflow, so a huge number followed by letters is no number at all. The
  // second test catches an empty text and a lone "+".
  if (r.ptr != last || first == last) return std::nullopt;
  // Too large even for 64 bits: the nearest value outside 0 to 65535 stands in, so ReadPort still
  // reports it.
  if (r.ec == std::errc::result_out_of_range) return first[0] == '-' ? -1 : 65536;
  if (r.ec != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

int32_t ReadPortValue(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first != last && *first == '+') ++first;
  int32_t value = 0;
  const auto r = std::from_chars(first, last, value, 10);
  // Overflow gives 0 as other text does, but a value such as 70000 is returned unchanged; the port
  // range is ReadPort's concern.
  return r.ec == std::errc() && r.ptr == last ? value : 0;
}

namespace {

// The switch's port; a number outside 1 to 65535 is noted as the line's error.
int32_t ReadPort(const std::string& arg, const std::string& value, TCommandLine& line) {
  // "-PORT=70000" sets PortError, while "-PORT=abc" yields port 0 without an error. The first
  // error stays, even if a later switch gives a valid port.
  const std::optional<long long> n = ReadNumber(value);
  if (n && (*n < 0 || *n > 65535) && line.PortError.empty()) line.PortError = arg;
  return ReadPortValue(value);
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine line;
  if (!args.empty() && args[0] == "--verify") {
    line.Verify = true;
    if (args.size() < 2 || args[1].empty()) line.VerifyUsage = "--verify needs the PDF file";
    else line.VerifyFile = args[1];
    // Takes the arguments in pairs and stops at the first mistake, so VerifyUsage keeps the
    // earliest message.
    for (std::size_t i = 2; i < args.size() && line.VerifyUsage.empty(); i += 2) {
      if (args[i] != "--trust") line.VerifyUsage = "unknown argument " + args[i];
      else if (i + 1 >= args.size()) line.VerifyUsage = "--trust needs a certificate file";
      else line.TrustFiles.push_back(args[i + 1]);
    }
    // Leaves before the ordinary switches are read; after --verify they count as unknown
    // arguments.
    return line;
  }
  if (!args.empty()) {
    if (FileExists(args[0])) line.CertificateFile = args[0];
    if (args.size() == 2) line.Exit = SameText(args[1], "EXIT");
  }
  // The first argument is examined here too, since it may be a switch instead of a file.
  for (const std::string& a : args) {
    std::string value;
    // "-PORT_HTTP=" and "-PORT_HTTPS=" do not begin with "-PORT=", so the
    // order of these tests does not matter.
    if (StartsWith(a, "-SESSION_ID=", value))
      line.SessionId = SameText(value, "@username") ? GetWindowsUserName("User") : value;
    else if (StartsWith(a, "-PORT=", value))
      line.Port = ReadPort(a, value, line);
    else if (StartsWith(a, "-PORT_HTTP=", value))
      line.PortHTTP = ReadPort(a, value, line);
    else if (StartsWith(a, "-PORT_HTTPS=", value))
      line.PortHTTPS = ReadPort(a, value, line);
    else if (a == "--help")
      line.Help = true;
    else if (a == "--version")
      line.Version = true;
    else if (a == "--headless")
      line.Headless = true;
    else if (a.size() > 1 && (a[0] == '-' || a[0] == '/') && SameText(a.substr(1), "ADMIN"))
      line.Admin = true;
  }
  return line;
}

// Copies without checking, so a port of 70000 would pass through; InstanceKind is what reports it.
void ApplyCommandLine(const TCommandLine& line) {
  CmdExit = line.Exit;
  CmdSessionId = line.SessionId;
  CmdPort = line.Port;
  CmdPortHTTP = line.PortHTTP;
  CmdPortHTTPS = line.PortHTTPS;
  CmdAdmin = line.Admin;
}

TInstanceKind InstanceKind(const TCommandLine& line) {
  // Must come first: a refused port like 70000 is above 0 and would otherwise count as PerSession.
  if (!line.PortError.empty()) return TInstanceKind::InvalidPort;
  if (!line.SessionId.empty() || line.Port > 0 || line.PortHTTP > 0 || line.PortHTTPS > 0)
    return TInstanceKind::PerSession;
  return TInstanceKind::Ordinary;
}

std::string UsageText(const std::string& programName) {
  return "Usage: " + programName + " [FILE [EXIT]] [-SESSION_ID=ID] [-PORT=N] [-PORT_HTTP=N] [-PORT_HTTPS=N]\n"
         "       [-ADMIN] [--headless] [--help] [--version]\n"
         "   or: " + programName + " --verify FILE.pdf [--trust CA.pem ...]\n"
         "Quillora HTTP Local Server: lets web pages in the browser use the signing component.\n"
         "\n"
         "  FILE            a PKCS#12 file to install as a managed certificate (first argument)\n"
         "  EXIT            after FILE, as the second of exactly two arguments: end after the installation\n"
         "  -SESSION_ID=ID  a per-session instance; ID @username stands for the user's login name\n"
         "  -PORT=N         the port of the single listener (1 to 65535)\n"
         "  -PORT_HTTP=N, -PORT_HTTPS=N  the two ports of the split HTTP and HTTPS layout\n"
         "  -ADMIN          the tray menu gets Start/Pause, and a double-click shows the window\n"
         "  --headless      no window and no tray, also on a desktop; SIGINT or SIGTERM stop it\n"
         "  --help          this text\n"
         "  --version       the program's version\n"
         "  --verify        checks the PDF's signatures offline, prints what each proves and ends:\n"
         "                  exit code 0 when all verify, 1 when one does not, 2 for a wrong line\n"
         "\n"
         "Exit codes: 0 ended normally, 1 the start failed, 2 a wrong port or settings file.\n"
         "Settings: Setting.ini beside the program (portable), else /etc/quillora-http/Setting.ini under\n"
         "$XDG_CONFIG_HOME/quillora-http/Setting.ini. See quillora-http(1).\n";
}
