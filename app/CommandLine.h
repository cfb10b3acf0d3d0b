#pragma once
// The command line of QuilloraHttp read into start-up options.
//
//   <existing file>        argument 1 only: install it as a managed certificate
//   EXIT                   argument 2 of exactly two, any case: end afterwards
//   -SESSION_ID=<id>       per-session instance; "@username" (any case) is the
//                          logon name of the user (or "User")
//   -PORT=<n> -PORT_HTTP=<n> -PORT_HTTPS=<n>   port overrides (decimal)
//   -ADMIN or /ADMIN       any case: the tray menu gets its administrator items
//   --help, --version      print the usage or the version and end
//   --headless             no window even on a desktop
//   --verify <file.pdf> [--trust <ca.pem>]...
//                          as the first argument: verifies the PDF's
//                          signatures offline and ends (app/VerifyCommand.h)
//
// Prefixes are case-sensitive, values are taken unchanged, the last occurrence
// of a switch wins and every other argument is ignored. A port switch whose
// value is a number outside 1 to 65535 (0 counts as not given) is refused.
#include <cstdint>
#include <string>
#include <vector>

struct TCommandLine {
  std::string CertificateFile;  // argument 1 when it names an existing file
  bool Exit = false;
  std::string SessionId;
  int32_t Port = 0;
  int32_t PortHTTP = 0;
  int32_t PortHTTPS = 0;
  bool Admin = false;
  bool Help = false;
  bool Version = false;
  bool Headless = false;
  // The first port switch with a number outside 1 to 65535, as written; "" when none.
  std::string PortError;
  // --verify: the file and the trust anchors; VerifyUsage says what is
  // wrong with the rest of the line (empty: nothing).
  bool Verify = false;
  std::string VerifyFile;
  std::vector<std::string> TrustFiles;
  std::string VerifyUsage;
};

// The text --help prints.
std::string UsageText(const std::string& programName);

// `args` are the arguments after the program's own name.
TCommandLine ParseCommandLine(const std::vector<std::string>& args);

// A decimal 32-bit integer with an optional sign, nothing else around it; 0
// for any other text.
int32_t ReadPortValue(const std::string& text);

// Writes the process-wide Cmd... options of app/StartupOptions.h.
void ApplyCommandLine(const TCommandLine& line);

// How the entry goes on after the command line.
enum class TInstanceKind {
  Ordinary,     // no session id, no port: the single-instance guard decides
  PerSession,   // a session id or a port above 0: the guard is not asked
  InvalidPort,  // a port switch outside 1 to 65535: the program ends at once
};
TInstanceKind InstanceKind(const TCommandLine& line);
