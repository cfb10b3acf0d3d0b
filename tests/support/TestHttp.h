#pragma once
// Test helpers: a temporary folder, an HTTP client over loopback and a raw
// socket exchange for malformed requests.
#include <string>
#include <vector>

#include "common/HttpTypes.h"

// A fresh folder under the temporary folder, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  // The folder with a trailing "/".
  const std::string& Path() const { return FPath; }
  // Writes a file below the folder (creating sub-folders) and returns its path.
  std::string Write(const std::string& relative, const std::string& bytes) const;

 private:
  std::string FPath;
};

struct THttpReply {
  int Status = 0;
  std::string Reason;
  TNameValueList Headers;
  std::string Body;
};

struct THttpCall {
  std::string Method = "GET";
  std::string Target = "/";
  TNameValueList Headers;
  std::string Body;
  std::string ContentType;
  bool Secure = false;  // TLS without checking the server's certificate
  std::string Host = "127.0.0.1";
};

// One request on a new connection; throws when the connection fails.
THttpReply HttpRequest(int port, const THttpCall& call);
inline THttpReply HttpGet(int port, const std::string& target) {
  THttpCall c;
  c.Target = target;
  return HttpRequest(port, c);
}
// Sends the bytes as they are and returns everything the server answers until
// it closes the connection or `timeoutMs` passes without data.
std::string RawExchange(int port, const std::string& bytes, int timeoutMs = 5000);
// A client that sends one request and does not read its answer until told:
// its small receive buffer makes the server meet a full socket at once.
class TSlowReader {
 public:
  TSlowReader(int port, const std::string& request);
  ~TSlowReader();
  TSlowReader(const TSlowReader&) = delete;
  TSlowReader& operator=(const TSlowReader&) = delete;
  // Waits (up to 30 s) for the first bytes of the answer.
  bool AnswerBegun();
  // Everything the server sends until it closes (ask with Connection: close).
  std::string ReadAll();

 private:
  int FFd = -1;
  std::string FReceived;
};

// The bodies of consecutive 200 replies framed by Content-Length; stops at
// the first other reply.
std::vector<std::string> SplitReplies(const std::string& bytes);

// Reads a whole file.
std::string ReadFile(const std::string& path);
// The threads this process runs now.
int ThreadCount();
// A loopback port that nothing listened on a moment ago (the system may hand
// the same one out twice in a row; pass the first to get a different one).
int FreeLoopbackPort(int other = 0);

// A socket connected to 127.0.0.1:port with a 30 s receive time-out; a
// positive `receiveBuffer` makes it small, so a server meets a full socket
// soon. Throws when the connection fails.
int ConnectLoopback(int port, int receiveBuffer = 0);
