// The CGI runner's parsers: any program output becomes a response whose body
// is exactly what followed the header block, with a valid status, without the
// headers the response carries in its own fields and without a line break in
// a value (or it is refused whole); a header block we
// build comes back field by field; a program line quoted for the shell splits
// back into its words.
#include <stdexcept>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "common/HttpTypes.h"
#include "runners/idCGIRunner.h"

namespace {

void AnyOutput(const std::string& output) {
  TResponse r;
  if (!TidCGIRunner::ParseOutput(output, r)) {
    // A refused block leaves nothing of itself in the response.
    FUZZ_CHECK(r.CustomHeaders.Empty() && r.Location.empty() && r.ResponseNo == 200, Shown(output));
    return;
  }
  std::size_t bodyStart = 0;
  const std::size_t end = TidCGIRunner::HeaderBlockEnd(output, bodyStart);
  const std::string body = end == std::string::npos ? output : output.substr(bodyStart);
  FUZZ_CHECK(r.ContentText == body && r.ContentLength == int64_t(body.size()), Shown(output));
  FUZZ_CHECK(r.ResponseNo >= 100 && r.ResponseNo <= 599, std::to_string(r.ResponseNo));
  FUZZ_CHECK(r.Location.empty() || r.ResponseNo == 302, Shown(output));
  for (const auto& [name, value] : r.CustomHeaders.Items()) {
    FUZZ_CHECK(!name.empty() && name.find_first_of(":\n") == std::string::npos, Shown(name));
    FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos, Shown(value));
    for (const char* own : {"Content-Type", "Status", "Location", "Content-Length"})
      FUZZ_CHECK(!SameText(name, own), Shown(name));
  }
}

void BuiltOutput(TFuzzInput& in) {
  const char* const kNames[] = {"Content-Type", "status", "Location", "X-Extra", "Set-Cookie",
                                "content-length", "Cache-Control"};
  const char kValueChars[] = "abc 019/:;=-\t";
  std::string output, type, location;
  int status = 0;
  TNameValueList custom;
  for (std::size_t n = 1 + in.Below(5); n > 0; --n) {
    const std::string name = kNames[in.Below(7)];
    std::string value = in.TextOf(20, kValueChars);
    value = value.substr(value.find_first_not_of(" \t") == std::string::npos ? value.size()
                                                                            : value.find_first_not_of(" \t"));
    if (SameText(name, "Status")) {
      const int code = 100 + int(in.Below(500));
      value = std::to_string(code) + " Reason";
      if (status == 0) status = code;
    } else if (SameText(name, "Content-Type")) {
      if (type.empty()) type = value.empty() ? "\x01" : value;
    } else if (SameText(name, "Location")) {
      if (location.empty()) location = value;
    } else if (!SameText(name, "Content-Length")) {
      custom.Add(name, value);
    }
    output += name + ":" + (in.Bool() ? " " : "") + value + "\r\n";
  }
  const std::string body = in.Rest();
  output += "\r\n" + body;
  if (output.find("\r\n\r\n") != output.size() - body.size() - 4) return;  // a CR LF in a value
  TResponse r;
  TidCGIRunner::ParseOutput(output, r);
  const std::string what = Shown(output);
  FUZZ_CHECK(r.ContentText == body, what);
  if (!type.empty()) FUZZ_CHECK(r.ContentType == (type == "\x01" ? "" : type), what);
  FUZZ_CHECK(r.Location == location, what);
  FUZZ_CHECK(r.ResponseNo == (!location.empty() ? 302 : status ? status : 200), what);
  FUZZ_CHECK(r.CustomHeaders.Items() == custom.Items(), what);
}

// Single quotes keep everything; a quote itself is closed, escaped, reopened.
std::string ShellQuote(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void CommandLine(TFuzzInput& in) {
  std::vector<std::string> words(in.Below(5));
  std::string line;
  for (std::string& w : words) {
    w = in.Text(16);
    line += (in.Bool() ? " \t" : " ") + ShellQuote(w);
  }
  FUZZ_CHECK(SplitCommandLine(line) == words, Shown(line));
  // Any line splits or is refused for an open quote, nothing else.
  try {
    SplitCommandLine(in.Rest());
  } catch (const std::invalid_argument&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  TFuzzInput in(data, size);
  switch (in.Below(3)) {
    case 0: AnyOutput(in.Rest()); break;
    case 1: BuiltOutput(in); break;
    default: CommandLine(in); break;
  }
  return 0;
}
