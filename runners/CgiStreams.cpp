#include "runners/CgiStreams.h"

#include <algorithm>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "runners/RunnerUtils.h"
#include "runners/idCGIRunner.h"

namespace qlrun {

namespace {

// A body other than an url-encoded form reaches the program as it arrives.
bool HasRawBody(const TRequest& request) {
  if (!request.Body || !request.FormParams.empty()) return false;
  if (StartsText("application/x-www-form-urlencoded", request.ContentType)) return false;
  if (request.ContentLength > 0) return true;
  return request.ContentLength < 0 &&
         LowerCase(request.Headers.Get("Transfer-Encoding")).find("chunked") != std::string::npos;
}

}  // namespace

TInputSource::TInputSource(TRequest& request)
    : FRequest(request), FRaw(HasRawBody(request)), FLeft(request.ContentLength) {}

std::string TInputSource::Next() {
  if (!FRaw) {
    if (FDone) return {};
    FDone = true;
    return UnparsedParams(FRequest);
  }
  std::string block(kBlock, '\0');
  if (FLeft == 0 || !*FRequest.Body) return {};
  const auto want = FLeft < 0 ? block.size() : std::min<std::size_t>(block.size(), std::size_t(FLeft));
  FRequest.Body->read(block.data(), std::streamsize(want));
  block.resize(std::size_t(FRequest.Body->gcount()));
  if (FLeft > 0) FLeft -= int64_t(block.size());
  return block;
}

void TOutputForwarder::Take(std::string_view bytes) {
  if (FState == Sending) return Send(bytes);
  if (FState != Holding) return;  // drained, so that the program can finish
  FHeld.append(bytes);
  Advance();
}

void TOutputForwarder::Open() {
  FOpen = true;
  if (FState == Holding) Advance();
}

void TOutputForwarder::Advance() {
  if (!FOpen) return;
  std::size_t bodyStart = 0;
  const std::size_t end = TidCGIRunner::HeaderBlockEnd(FHeld, bodyStart);
  if (end != std::string::npos) {
    if (!TidCGIRunner::ApplyHeaderBlock(FHeld.substr(0, end), FResponse)) {
      FState = Refused;
      FHeld.clear();
      return;
    }
  } else if (FHeld.size() > kMaxHeaderBlock) {
    FResponse.ContentType = "text/html";
    FResponse.TypeAsGiven = true;
    bodyStart = 0;
  } else {
    return;
  }
  FResponse.ContentLength = -1;  // the length is known only at the end
  FState = Sending;
  const std::string body = FHeld.substr(bodyStart);
  FHeld.clear();
  Send(body);
}

void TOutputForwarder::Send(std::string_view bytes) {
  try {
    std::ostream& out = FResponse.Stream();
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.flush();
    if (!out) FState = Lost;
  } catch (const std::exception&) {
    FState = Lost;
  }
}

}  // namespace qlrun

std::size_t TidCGIRunner::HeaderBlockEnd(const std::string& output, std::size_t& bodyStart) {
  // The block ends at the first empty line, whether lines end in CR LF or LF.
  for (std::size_t pos = 0;;) {
    const std::size_t eol = output.find('\n', pos);
    if (eol == std::string::npos) return std::string::npos;
    if (eol == pos || (eol == pos + 1 && output[pos] == '\r')) {
      bodyStart = eol + 1;
      return pos;
    }
    pos = eol + 1;
  }
}

bool TidCGIRunner::ApplyHeaderBlock(const std::string& block, TResponse& response) {
  struct TLine {
    std::string Name, Value;
  };
  std::vector<TLine> lines;
  std::vector<std::string> raw;
  if (!qlrun::HeaderBlockLines(block, raw)) return false;
  for (const std::string& line : raw) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    std::size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    lines.push_back({line.substr(0, colon), line.substr(v)});
  }
  response.TypeAsGiven = true;
  bool haveType = false, haveStatus = false;
  for (const auto& [name, value] : lines) {
    // These travel in the response's own fields; everything else is passed on.
    if (SameText(name, "Content-Type")) {
      if (!haveType) response.ContentType = value;
      haveType = true;
    } else if (SameText(name, "Status")) {
      if (!haveStatus) {
        const std::string code = value.substr(0, 3);
        const bool numeric = code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos &&
                             code[0] >= '1' && code[0] <= '5';
        response.ResponseNo = numeric ? std::stoi(code) : 200;
      }
      haveStatus = true;
    } else if (SameText(name, "Location")) {
      if (!value.empty() && response.Location.empty()) response.Location = value;
    } else if (!SameText(name, "Content-Length")) {
      response.CustomHeaders.Add(name, value);
    }
  }
  if (!response.Location.empty()) response.ResponseNo = 302;
  return true;
}

bool TidCGIRunner::ParseOutput(const std::string& output, TResponse& response) {
  response.TypeAsGiven = true;
  std::size_t bodyStart = 0;
  const std::size_t end = HeaderBlockEnd(output, bodyStart);
  if (end == std::string::npos) {
    response.ContentType = "text/html";
    response.ContentText = output;
  } else {
    if (!ApplyHeaderBlock(output.substr(0, end), response)) return false;
    response.ContentText = output.substr(bodyStart);
  }
  response.ContentLength = int64_t(response.ContentText.size());
  return true;
}
