#include "component/HttpTransport.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/StreamCopier.h>
#include <cstring>
#include <sstream>

#include "component/Files.h"

namespace {
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

Poco::Net::Context::Ptr ClientContext() {
  // Made once: loading the system's authorities is costly. Failed checks are
  // refused, since no certificate handler is installed that could accept them.
  static const Poco::Net::Context::Ptr context = [] {
    Poco::Net::Context::Ptr ctx = new Poco::Net::Context(
        Poco::Net::Context::TLS_CLIENT_USE, "", "", "", Poco::Net::Context::VERIFY_RELAXED, 9,
        true);
    ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
    return ctx;
  }();
  return context;
}

std::string SafeUrlForMessage(const std::string& url) {
  try {
    return UrlForMessage(Poco::URI(url));
  } catch (const Poco::Exception&) {
    return "the URL";
  }
}

TqlxBytes FetchUrl(const std::string& url) {
  Poco::URI uri(url);
  for (int redirect = 0;; ++redirect) {
    auto session = OpenSession(uri);
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, RequestTarget(uri),
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session->sendRequest(request);
    Poco::Net::HTTPResponse response;
    std::istream& body = session->receiveResponse(response);
    const int status = response.getStatus();
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      if (redirect >= kMaxRedirects || !response.has("Location"))
        throw EOleException("Too many redirects for " + UrlForMessage(uri));
      uri.resolve(response.get("Location"));
      continue;
    }
    if (status != 200)
      throw EOleException("HTTP " + std::to_string(status) + " " + response.getReason() +
                          " for " + UrlForMessage(uri));
    std::ostringstream bytes;
    Poco::StreamCopier::copyStream(body, bytes);
    const std::string s = bytes.str();
    return TqlxBytes(s.begin(), s.end());
  }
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
  Poco::URI::encode(uri.getPath(), "?#", target);
  if (target.empty() || target[0] != '/') target.insert(0, 1, '/');
  const std::string& query = uri.getRawQuery();
  if (!query.empty()) {
    target += '?';
    // The query is sent as the page wrote it, escapes included; only what
    // cannot stand in a request line is escaped.
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : query) {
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
  if (scheme == "https")
    session = std::make_unique<Poco::Net::HTTPSClientSession>(uri.getHost(), uri.getPort(),
                                                              ClientContext());
  else
    session = std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  session->setTimeout(Poco::Timespan(long(kHttpTimeout.count()), 0));
  return session;
}

TqlxBytes FetchDocument(const std::string& source) {
  if (source.empty()) throw EOleException("No document was named");
  if (IsHttpUrl(source)) {
    try {
      return FetchUrl(source);
    } catch (const EOleException&) {
      throw;
    } catch (const Poco::Exception& e) {
      throw EOleException("Cannot fetch " + SafeUrlForMessage(source) + ": " + e.displayText());
    }
  }
  if (StartsWithNoCase(source, "file://")) {
    try {
      return ReadFileBytes(Poco::URI(source).getPath());
    } catch (const Poco::Exception&) {
      throw EOleException("Not a file URL: " + source);
    }
  }
  return ReadFileBytes(source);
}
