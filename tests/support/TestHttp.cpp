/*
 * Gives tests the client side of HTTP at several levels, along with scratch folders and small
 * process queries. HttpRequest runs a whole exchange through Poco, while RawExchange sends bytes
 * exactly as given and gathers whatever comes back. TSlowReader sends its request at once but
 * takes the answer only when asked, over a ConnectLoopback socket with a small receive buffer.
 * SplitReplies cuts a byte stream of several replies into bodies.
 */
#include "support/TestHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <Poco/Net/AcceptCertificateHandler.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>

namespace fs = std::filesystem;

TTempDir::TTempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qltest-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  // The trailing slash matters: callers append file names to the path directly.
  FPath = std::string(buf.data()) + "/";
}

TTempDir::~TTempDir() {
  // With an error code remove_all reports failure without a filesystem exception, which must not
  // leave a destructor.
  std::error_code ec;
  fs::remove_all(FPath, ec);
}

std::string TTempDir::Write(const std::string& relative, const std::string& bytes) const {
  // Joining with an absolute path would drop the folder, so `relative` has to be relative.
  fs::path p = fs::path(FPath) / relative;
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int ThreadCount() {
  int n = 0;
  // Linux lists one directory per thread of the process here, the calling thread included.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

THttpReply HttpRequest(int port, const THttpCall& call) {
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  if (call.Secure) {
    // Without verification the client accepts the self-signed certificates that tests make.
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", Poco::Net::Context::VERIFY_NONE);
    session = std::make_unique<Poco::Net::HTTPSClientSession>(call.Host, Poco::UInt16(port), ctx);
  } else {
    session = std::make_unique<Poco::Net::HTTPClientSession>(call.Host, Poco::UInt16(port));
  }
  session->setTimeout(Poco::Timespan(30, 0));
  Poco::Net::HTTPRequest req(call.Method, call.Target, Poco::Net::HTTPMessage::HTTP_1_1);
  // set() replaces a header of the same name, so of repeated names the last one is sent; the
  // content type and length below override these too.
  for (const auto& [n, v] : call.Headers.Items()) req.set(n, v);
  if (!call.ContentType.empty()) req.setContentType(call.ContentType);
  // A POST or PUT with an empty body still announces a length of 0, so the server knows that no
  // body follows.
  if (!call.Body.empty() || call.Method == "POST" || call.Method == "PUT")
    req.setContentLength(std::streamsize(call.Body.size()));
  session->sendRequest(req) << call.Body;
  Poco::Net::HTTPResponse resp;
  std::istream& in = session->receiveResponse(resp);
  THttpReply reply;
  reply.Status = resp.getStatus();
  reply.Reason = resp.getReason();
  for (const auto& [n, v] : resp) reply.Headers.Add(n, v);
  std::ostringstream body;
  Poco::StreamCopier::copyStream(in, body);
  reply.Body = body.str();
  return reply;
}

std::string RawExchange(int port, const std::string& bytes, int timeoutMs) {
  Poco::Net::StreamSocket s(Poco::Net::SocketAddress("127.0.0.1", Poco::UInt16(port)));
  // The second argument is in microseconds: 500 ms becomes 500000. The limit applies to each
  // receive, not to the whole exchange.
  s.setReceiveTimeout(Poco::Timespan(0, timeoutMs * 1000));
  s.sendBytes(bytes.data(), int(bytes.size()));
  std::string out;
  char buf[65536];
  // A timeout or a network error simply ends the reading; what arrived until then is returned.
  try {
    for (;;) {
      int n = s.receiveBytes(buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
  } catch (const Poco::TimeoutException&) {
  } catch (const Poco::Net::NetException&) {
  }
  return out;
}

int FreeLoopbackPort(int other) {
  for (;;) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // The port stays 0, so the system picks a free one and getsockname reads it back. The socket
    // is closed before returning, so the port is not reserved for the caller.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("no free loopback port");
    const int port = ntohs(a.sin_port);
    // Two successive calls could get the same port; passing the first as `other` keeps the pair
    // distinct.
    if (port != other) return port;
  }
}

int ConnectLoopback(int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // Set before connecting because TCP settles its window scaling during the handshake.
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  // A receive gives up after 30 seconds, so a silent server cannot hang the test. The returned
  // descriptor is the caller's to close.
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  return fd;
}

TSlowReader::TSlowReader(int port, const std::string& request) {
  // The small buffer fills quickly, so a large answer backs up to the server while the test is not
  // reading.
  FFd = ConnectLoopback(port, 4096);
  // The destructor does not run when a constructor throws, so the socket is closed by hand on
  // failure.
  if (::send(FFd, request.data(), request.size(), 0) != ssize_t(request.size())) {
    ::close(FFd);
    throw std::runtime_error("cannot send the request");
  }
}

TSlowReader::~TSlowReader() { ::close(FFd); }

bool TSlowReader::AnswerBegun() {
  char c;
  if (!FReceived.empty()) return true;
  // Waits for one byte and keeps it in FReceived, so ReadAll can still return the answer from its
  // start.
  if (::recv(FFd, &c, 1, 0) != 1) return false;
  FReceived += c;
  return true;
}

std::string TSlowReader::ReadAll() {
  std::string all = std::move(FReceived);
  // A moved-from string has no promised content, so it is emptied explicitly.
  FReceived.clear();
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::recv(FFd, buf.data(), buf.size(), 0);
    // Connection end, error and timeout all stop the loop, so the result may be a partial answer.
    if (n <= 0) break;
    all.append(buf.data(), std::size_t(n));
  }
  return all;
}

// The bodies of consecutive replies framed by Content-Length.
std::vector<std::string> SplitReplies(const std::string& bytes) {
  std::vector<std::string> bodies;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t end = bytes.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    const std::string head = bytes.substr(pos, end - pos);
    const std::size_t cl = head.find("Content-Length: ");
    // Splitting stops at the first reply that is not a 200 or lacks this exact header spelling;
    // the bodies found so far are kept.
    if (head.substr(0, 12) != "HTTP/1.1 200" || cl == std::string::npos) break;
    // "Content-Length: " is 16 characters long. With the blank line found at 40 and a length of 5,
    // the body starts at 44 and the next reply at 49. A last body that was cut off is returned as
    // far as it goes.
    const std::size_t length = std::stoul(head.substr(cl + 16));
    bodies.push_back(bytes.substr(end + 4, length));
    pos = end + 4 + length;
  }
  return bodies;
}
