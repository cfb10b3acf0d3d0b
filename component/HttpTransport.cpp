/*
 * Loads a document from a path or URL, and posts a body for an answer, under limits of size and
 * time. FetchDocument sends http(s) sources to FetchHttp and the rest to ReadLocalDocument;
 * PostForAnswer takes the same HTTP path with a body to send. FetchHttp turns Poco's exceptions
 * into EOleException around FetchUrl, which opens a new session for each hop through OpenSession
 * and writes the request line with RequestTarget.
 */
#include "component/HttpTransport.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <Poco/String.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <linux/magic.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/ServedPorts.h"
#include "component/Files.h"
#include "component/HttpsSession.h"

namespace {
// Only the text is lowered, so the prefix has to be given in lower case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

// A URL that does not parse is not quoted at all, since its user information and query could not
// be cut out of it.
std::string SafeUrlForMessage(const std::string& url) {
  try {
    return UrlForMessage(Poco::URI(url));
  } catch (const Poco::Exception&) {
    return "the URL";
  }
}

bool ResolvesToLoopback(const std::string& host) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return false;
  bool loopback = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    if (a->ai_family == AF_INET)
      loopback = loopback || (ntohl(reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr.s_addr) >> 24) == 127;
    else if (a->ai_family == AF_INET6)
      loopback = loopback || IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr) ||
                 (IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr) &&
                  reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr[12] == 127);
  }
  ::freeaddrinfo(list);
  return loopback;
}

// The names by which pages address this program's server on this machine.
bool IsOwnLoopbackName(const std::string& host) {
  return Poco::icompare(host, "localhost") == 0 || host == "127.0.0.1" || host == "::1";
}

// GET with redirects, or with `post` one POST that follows none (a redirect
// would turn it into a GET or send the body somewhere else).
TqlxBytes FetchUrl(const std::string& url, const TDocumentLimits& limits, const THttpPost* post = nullptr) {
  using clock = std::chrono::steady_clock;
  // Set once before the loop, so redirects and body blocks share one budget: after a hop that took
  // 20 of 60 seconds, the next starts with 40.
  const auto deadline = clock::now() + limits.FetchTimeOut;
  auto remaining = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now());
    if (left.count() <= 0) throw EOleException("Timed out fetching " + SafeUrlForMessage(url));
    return Poco::Timespan(left.count());
  };
  Poco::URI uri(url);
  for (int redirect = 0;; ++redirect) {
    // Checked on each hop, so that a redirect is tested like the first URL. Port and path are
    // compared first; only a match costs a name lookup.
    if (IsServedCommandPath(uri.getPort(), uri.getPath().empty() ? "/" : uri.getPath()) && ResolvesToLoopback(uri.getHost()))
      throw EOleException("A document cannot be fetched from this server itself: " + UrlForMessage(uri));
    auto session = OpenSession(uri);
    // Replaces the fixed limit from OpenSession by what is left of the deadline.
    session->setTimeout(remaining());
    Poco::Net::HTTPRequest request(post ? Poco::Net::HTTPRequest::HTTP_POST : Poco::Net::HTTPRequest::HTTP_GET,
                                   RequestTarget(uri), Poco::Net::HTTPMessage::HTTP_1_1);
    if (post) {
      request.setContentType(post->ContentType);
      request.setContentLength(std::streamsize(post->Body.size()));
      if (!post->Accept.empty()) request.set("Accept", post->Accept);
      if (!post->Authorization.empty()) request.set("Authorization", post->Authorization);
      session->sendRequest(request).write(post->Body.data(), std::streamsize(post->Body.size()));
    } else {
      session->sendRequest(request);
    }
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    const int status = response.getStatus();
    if (!post && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308)) {
      // The counter is 0 on the first request, so five redirects are followed and the sixth is
      // refused. A redirect without Location ends here with the same message.
      if (redirect >= kMaxRedirects || !response.has("Location"))
        throw EOleException("Too many redirects for " + UrlForMessage(uri));
      // Location may be relative: "/b" answered for "/a" keeps scheme, host and port. A scheme
      // other than http or https is refused by OpenSession on the next turn.
      uri.resolve(response.get("Location"));
      continue;
    }
    if (status != 200)
      throw EOleException("HTTP " + std::to_string(status) + " " + response.getReason() +
                          " for " + UrlForMessage(uri));
    const std::string what = post ? "The answer" : "The document";
    const bool declared = response.hasContentLength();
    const uint64_t length = declared ? uint64_t(response.getContentLength64()) : 0;
    // A declared length over the limit is refused before the body is read; a chunked answer
    // declares none and is bounded block by block below.
    if (declared && length > limits.MaxFetchBytes)
      throw EOleException(what + " is too large: " + UrlForMessage(uri));
    TqlxBytes bytes;
    char block[64 * 1024];
    for (;;) {
      session->setTimeout(remaining());
      body.read(block, sizeof block);
      const std::streamsize n = body.gcount();
      if (n <= 0) break;
      if (bytes.size() + std::size_t(n) > limits.MaxFetchBytes)
        throw EOleException(what + " is too large: " + UrlForMessage(uri));
      bytes.insert(bytes.end(), block, block + n);
    }
    // An istream turns an exception from its buffer into badbit, so a connection lost within the
    // body shows up here and not as a Poco exception. Without a declared length, the end of the
    // stream ends the body.
    if (body.bad() || (declared && bytes.size() != length))
      throw EOleException(what + " ended before its length: " + UrlForMessage(uri));
    return bytes;
  }
}

// A local document: a regular file of a real file system, not too large.
TqlxBytes ReadLocalDocument(const std::string& path, uint64_t maxBytes) {
  // Non-blocking, so that a FIFO cannot hold the command; fstat then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw EOleException("Cannot read the file " + path);
  struct stat st {};
  struct statfs fs {};
  // A refusal is kept here instead of thrown, so that the descriptor is closed first; the path is
  // added at the throw.
  std::string refusal;
  if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) refusal = "Cannot read the file ";
  else if (!S_ISREG(st.st_mode) || fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)
    refusal = "Not a regular file: ";
  else if (uint64_t(st.st_size) > maxBytes) refusal = "The document is too large: ";
  // Read from the descriptor that was checked, never the name again.
  TqlxBytes bytes;
  char block[64 * 1024];
  while (refusal.empty()) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) refusal = "Cannot read the file ";
    if (n <= 0) break;
    // The file may have grown since fstat, so the limit is tested again on what is really read.
    if (bytes.size() + std::size_t(n) > maxBytes) refusal = "The document is too large: ";
    else bytes.insert(bytes.end(), block, block + n);
  }
  ::close(fd);
  if (!refusal.empty()) throw EOleException(refusal + path);
  return bytes;
}
}  // namespace

bool IsHttpUrl(const std::string& text) {
  return StartsWithNoCase(text, "http://") || StartsWithNoCase(text, "https://");
}

std::string UrlForMessage(const Poco::URI& uri) {
  Poco::URI shown(uri);
  shown.setUserInfo("");
  shown.setRawQuery("");
  shown.setFragment("");
  return shown.toString();
}

std::string RequestTarget(const Poco::URI& uri) {
  std::string target;
  // getPath() is unescaped, so the path is escaped anew. "?" and "#" are named because they would
  // end the path: "/a%3Fb" arrives as "/a?b" and has to leave as "/a%3Fb".
  Poco::URI::encode(uri.getPath(), "?#", target);
  if (target.empty() || target[0] != '/') target.insert(0, 1, '/');
  const std::string& query = uri.getRawQuery();
  if (!query.empty()) {
    target += '?';
    // The query is sent as the page wrote it, escapes included; only what
    // cannot stand in a request line is escaped.
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : query) {
      // "%" is not in the list, so "%20" in the query passes unchanged. The byte 0xE9 becomes
      // "%E9": its high half 14 picks "E", its low half 9 picks "9".
      if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
        target += '%';
        target += kHex[c >> 4];
        target += kHex[c & 15];
      } else {
        target += char(c);
      }
    }
  }
  return target;
}

std::unique_ptr<Poco::Net::HTTPClientSession> OpenSession(const Poco::URI& uri) {
  const std::string scheme = Poco::toLower(uri.getScheme());
  if ((scheme != "http" && scheme != "https") || uri.getHost().empty())
    throw EOleException("Not an http or https URL: " + UrlForMessage(uri));
  std::unique_ptr<Poco::Net::HTTPClientSession> session;
  // A host other than the loopback names gets an empty certificate, which makes OpenHttpsSession
  // use the system's authorities.
  if (scheme == "https")
    // This program's own HTTPS server is known by the certificate it serves:
    // its local CA is in no system store for an ordinary user.
    session = OpenHttpsSession(uri.getHost(), uri.getPort(),
                               IsOwnLoopbackName(uri.getHost()) ? ServedCertificate(uri.getPort()) : "");
  else
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  session->setTimeout(Poco::Timespan(long(kHttpTimeout.count()), 0));
  return session;
}

namespace {
TqlxBytes FetchHttp(const std::string& source, const TDocumentLimits& limits, const THttpPost* post) {
  // TimeoutException derives from Poco::Exception, so it has to be caught first to get its own
  // message.
  try {
    return FetchUrl(source, limits, post);
  } catch (const EOleException&) {
    throw;
  } catch (const Poco::TimeoutException&) {
    throw EOleException("Timed out fetching " + SafeUrlForMessage(source));
  } catch (const Poco::Exception& e) {
    throw EOleException("Cannot fetch " + SafeUrlForMessage(source) + ": " + e.displayText());
  }
}
}  // namespace

TqlxBytes PostForAnswer(const std::string& url, const THttpPost& post, const TDocumentLimits& limits) {
  if (!IsHttpUrl(url)) throw EOleException("Not an http or https URL: " + SafeUrlForMessage(url));
  return FetchHttp(url, limits, &post);
}

TqlxBytes FetchDocument(const std::string& source, const TDocumentLimits& limits) {
  if (source.empty()) throw EOleException("No document was named");
  if (IsHttpUrl(source)) return FetchHttp(source, limits, nullptr);
  // A file URL's path is unescaped, so "%20" in it names a blank; a plain path below is taken as
  // it stands.
  if (StartsWithNoCase(source, "file://")) {
    try {
      return ReadLocalDocument(Poco::URI(source).getPath(), limits.MaxLocalBytes);
    } catch (const Poco::Exception&) {
      throw EOleException("Not a file URL: " + source);
    }
  }
  return ReadLocalDocument(source, limits.MaxLocalBytes);
}
