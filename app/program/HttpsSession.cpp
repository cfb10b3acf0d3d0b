// The program's OpenHttpsSession: the session lives in the HTTPS client part
// with POCO's TLS library, loaded at the first fetch over HTTPS.
#include <Poco/Net/NetException.h>

#include "app/parts/Entries.h"
#include "app/program/Parts.h"

std::unique_ptr<Poco::Net::HTTPClientSession> OpenHttpsSession(const std::string& host, std::uint16_t port) {
  static const TPartFunction<TOpenHttpsSession> part(HttpsSessionPartImage(), "QuilloraHttpTls.so",
                                                     kHttpsSessionEntry);
  if (!part.Function) throw Poco::Net::NetException("The HTTPS client cannot be loaded: " + part.Error);
  return part.Function(host, port);
}
