#pragma once
// The HTTPS client session of the built-in component, apart from the rest of
// its HTTP plumbing: the program loads POCO's TLS client library only for it
// (app/EmbeddedModule.h), when a document is first fetched over HTTPS.
#include <Poco/Net/HTTPClientSession.h>
#include <cstdint>
#include <memory>
#include <string>

// A session to host:port over TLS 1.2 or later. Without `pinnedDer` it checks
// the server's certificate against the system's authorities and its host
// name; with it, the server must present exactly that certificate (DER),
// which then stands for the host name too.
// Threads: any; the client contexts are made once and shared.
std::unique_ptr<Poco::Net::HTTPClientSession> OpenHttpsSession(const std::string& host, std::uint16_t port,
                                                              const std::string& pinnedDer = {});
