#include "runners/RunnerUtils.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/Text.h"

namespace qlrun {

bool HeaderBlockLines(const std::string& block, std::vector<std::string>& lines) {
  lines.clear();
  for (const std::string_view line : SplitLines(block)) {
    if (line.find('\r') != std::string_view::npos) return false;
    lines.emplace_back(line);
  }
  return true;
}

std::string HeaderValue(const TRequest& request, const std::string& name) {
  std::string value = request.Headers.Get(name);
  // The name as written goes first; only when that gives nothing is "USER_AGENT" tried as
  // "USER-AGENT".
  if (value.empty() && name.find('_') != std::string::npos) {
    std::string dashed = name;
    for (char& c : dashed)
      if (c == '_') c = '-';
    value = request.Headers.Get(dashed);
  }
  return value;
}

std::string UnparsedParams(const TRequest& request) {
  if (!request.FormParams.empty() && !request.QueryString.empty())
    return request.FormParams + "&" + request.QueryString;
  return request.FormParams.empty() ? request.QueryString : request.FormParams;
}

std::string UpToExtension(const std::string& document, const std::string& ext) {
  // For "/a/x.dll/info" and ".dll" the match is at 4, so the first 8 characters remain:
  // "/a/x.dll". The cut is made in the original text, which keeps its case.
  const std::size_t at = LowerCase(document).find(LowerCase(ext));
  return at == std::string::npos ? document : document.substr(0, at + ext.size());
}

std::string ReverseLookup(const std::string& address) {
  addrinfo hints{};
  // Accepts numeric addresses only, so a host name passed in fails here without a forward lookup.
  // NI_NAMEREQD below likewise makes a missing name an error.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (address.empty() || ::getaddrinfo(address.c_str(), nullptr, &hints, &found) != 0 || !found)
    return address;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, &::freeaddrinfo);
  char host[NI_MAXHOST];
  if (::getnameinfo(found->ai_addr, found->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return address;
  return host;
}

// Works on the text alone: the path need not exist and symbolic links are not followed.
// "/a/./b//../c/" collects a and b, drops b at "..", adds c and gives "/a/c/".
std::string ExpandFileName(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    std::vector<char> cwd(4096);
    if (::getcwd(cwd.data(), cwd.size())) full = std::string(cwd.data()) + "/" + full;
    else full = "/" + full;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= full.size()) {
    std::size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    std::string piece = full.substr(start, end - start);
    if (piece == "..") {
      // At the root there is nothing to take away, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!piece.empty() && piece != ".") {
      parts.push_back(std::move(piece));
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  if (full.back() == '/') out += "/";
  return out;
}

}  // namespace qlrun
