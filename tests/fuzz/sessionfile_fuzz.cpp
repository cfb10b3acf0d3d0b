// The session files: the ports written read back whatever lines come before
// them, any text reads without harm, and a file read while its instance holds
// it gives its whole content, while a file nobody holds reads as missing.
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "FuzzSupport.h"
#include "common/HttpTypes.h"
#include "platform/SessionFiles.h"

namespace {

std::string Folder() { return FuzzFolder(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  const int32_t http = int32_t(in.U32()), https = int32_t(in.U32());
  const std::string sessionId = in.Text(24);
  // Lines that name neither protocol, before the announcement.
  std::string before = in.TextOf(40, "ab=9\r\n -+x$");
  const std::string raw = in.Rest();

  const std::string file = SessionFileName(sessionId);
  FUZZ_CHECK(file.size() >= 4 && file.compare(file.size() - 4, 4, ".ini") == 0 &&
                 file.find_first_of("/\\:*?\"<>|") == std::string::npos,
             Shown(sessionId) + " gave " + Shown(file));

  std::string lines;
  for (std::size_t start = 0; start <= before.size();) {
    std::size_t end = before.find_first_of("\r\n", start);
    if (end == std::string::npos) end = before.size();
    const std::string line = before.substr(start, end - start);
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos || (!SameText(line.substr(0, eq), "http") &&
                                    !SameText(line.substr(0, eq), "https")))
      lines += line + "\n";
    start = end + 1;
  }
  const std::string text = lines + SessionFileText(http, https);
  FUZZ_CHECK(SessionFilePort(text, "http") == http && SessionFilePort(text, "HTTPS") == https,
             Shown(text));
  SessionFilePort(raw, "http");
  SessionFilePort(raw, "");

  // Over a real file: held, it reads whole; left behind, it reads as missing.
  const std::string path = Folder() + "session.ini";
  {
    auto held = CreateSessionFile(path, raw);
    FUZZ_CHECK(held != nullptr, "could not create " + path);
    FUZZ_CHECK(ReadSharedFile(path) == raw, Shown(raw));
  }
  FUZZ_CHECK(::access(path.c_str(), F_OK) != 0, "the file outlived its holder");
  {
    std::ofstream(path, std::ios::binary) << raw;
  }
  FUZZ_CHECK(ReadSharedFile(path).empty(), "a stale file was read");
  ::unlink(path.c_str());
  return 0;
}
