#pragma once
// What the runner tests share: a response channel that records what the
// engine would send, requests built from a method and a target, and the
// folder where CMake puts the test modules and the CGI probe.
#include <memory>
#include <sstream>
#include <string>

#include "common/HttpTypes.h"

namespace runnertest {

inline std::string ModulesDir() { return std::string(QL_BINARY_DIR) + "/tests/modules/"; }

// Records the status line, the headers and the body of one response.
class TRecordingChannel : public TResponseChannel {
 public:
  std::ostream& SendHeaders(TResponse& r) override {
    Status = r.ResponseNo;
    Reason = r.ResponseText;
    ContentType = r.WireContentType();
    Location = r.Location;
    Headers = r.CustomHeaders;
    Length = r.ContentLength;
    return Body;
  }
  int Status = 0;
  std::string Reason, ContentType, Location;
  TNameValueList Headers;
  int64_t Length = -1;
  std::ostringstream Body;
};

// One request with its response, as the engine hands them to a runner.
struct TExchange {
  TRecordingChannel Channel;
  TRequest Request;
  TResponse Response{&Channel};
  std::unique_ptr<std::istringstream> BodyStream;

  // target: "/path?query"; the connection is 127.0.0.1:40000 -> 127.0.0.1:8080.
  TExchange(const std::string& method, const std::string& target) {
    Request.Method = method;
    Request.URI = target;
    const auto q = target.find('?');
    Request.Document = target.substr(0, q);
    if (q != std::string::npos) Request.QueryString = target.substr(q + 1);
    Request.Version = "HTTP/1.1";
    Request.Headers.Add("Host", "127.0.0.1:8080");
    Request.Connection = {"127.0.0.1", 40000, "127.0.0.1", 8080, false, std::nullopt, false};
    SetBody("");
  }
  // A body as it would arrive: a stream, its length and its content type.
  void SetBody(const std::string& bytes, const std::string& contentType = "") {
    BodyStream = std::make_unique<std::istringstream>(bytes);
    Request.Body = BodyStream.get();
    if (!bytes.empty()) {
      Request.ContentLength = int64_t(bytes.size());
      Request.Headers.Set("Content-Length", std::to_string(bytes.size()));
    }
    if (!contentType.empty()) {
      Request.ContentType = contentType;
      Request.Headers.Set("Content-Type", contentType);
    }
  }
  // An url-encoded form, already read from the body as the engine does.
  void SetForm(const std::string& form) {
    SetBody("", "application/x-www-form-urlencoded");
    Request.FormParams = form;
    Request.ContentLength = int64_t(form.size());
    Request.Headers.Set("Content-Length", std::to_string(form.size()));
  }
  // Sends the response the way the engine does after the runner returns.
  std::string Send() {
    Response.WriteContent();
    return Channel.Body.str();
  }
};

}  // namespace runnertest
