#pragma once
// HTTP and HTTPS plumbing of the built-in component: sessions for a URL and
// documents fetched from a local path or a URL.
//
// Threads: stateless; each call makes its own session.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Imports/qlx_TLB.h"

// Connect, send and receive limit of one HTTP exchange (uploads).
inline constexpr std::chrono::seconds kHttpTimeout{60};
// Default of the largest document a page may have loaded from a file or a URL.
inline constexpr uint64_t kMaxDocumentBytes = 512ull * 1024 * 1024;

// What a page may make the component read: set from Setting.ini at start.
struct TDocumentLimits {
  uint64_t MaxLocalBytes = kMaxDocumentBytes;  // a local file
  uint64_t MaxFetchBytes = kMaxDocumentBytes;  // an http(s) answer's body
  std::chrono::milliseconds FetchTimeOut = kHttpTimeout;  // a fetch in all, redirects included
};
// Redirects followed when a document is fetched.
inline constexpr int kMaxRedirects = 5;

// True for "http://..." and "https://..." in any letter case.
bool IsHttpUrl(const std::string& text);
// A session for the URL's scheme, host and port; HTTPS checks the server's
// certificate against the system's authorities and its host name, except
// that at "localhost", "127.0.0.1" and "[::1]" on a port this program serves
// HTTPS on, the server must present the certificate this program serves
// there (common/ServedPorts.h). Throws EOleException for another scheme or a
// URL without a host.
std::unique_ptr<Poco::Net::HTTPClientSession> OpenSession(const Poco::URI& uri);
// The request line's target for the URL: path and query, never the fragment,
// with blanks, quotes, non-ASCII bytes and the other characters a request
// line cannot hold percent-escaped; escapes already in the URL stay.
std::string RequestTarget(const Poco::URI& uri);
// The URL without user information and query, for messages.
std::string UrlForMessage(const Poco::URI& uri);
// The bytes of a local file, a "file://" URL or an http(s) URL (GET, answer
// 200 only). Throws EOleException with a message naming the source. A local
// document is a regular file outside /proc and /sys, at most MaxLocalBytes;
// a fetch ends within FetchTimeOut in all, is refused beyond MaxFetchBytes or
// shorter than its Content-Length, and never calls this process's own
// listening ports (a command fetching from its own server would wait for itself).
TqlxBytes FetchDocument(const std::string& source, const TDocumentLimits& limits = {});

// What PostForAnswer sends. Authorization is a whole header value (it may
// hold a password: it never goes into a message).
struct THttpPost {
  std::string ContentType;
  std::string_view Body;
  std::string Accept;
  std::string Authorization;
};
// POSTs to an http(s) URL and returns the answer's body (status 200 only),
// under the same deadline, size bound and refusal of this process's own
// ports as FetchDocument; redirects are not followed. Throws EOleException
// naming the URL without its user information and query.
TqlxBytes PostForAnswer(const std::string& url, const THttpPost& post, const TDocumentLimits& limits);
