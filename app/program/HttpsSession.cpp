// The program's OpenHttpsSession: the session lives in the HTTPS client module
// with POCO's TLS library, loaded at the first fetch over HTTPS.
#include <Poco/Net/NetException.h>

#include "app/modules/Entries.h"
#include "app/program/Modules.h"

std::unique_ptr<Poco::Net::HTTPClientSession> OpenHttpsSession(const std::string& host, std::uint16_t port,
                                                              const std::string& pinnedDer) {
  static const TModuleFunction<TOpenHttpsSession> module(HttpsSessionModuleImage(), "QuilloraHttpTls.so",
                                                     kHttpsSessionEntry);
  if (!module.Function) throw Poco::Net::NetException("The HTTPS client cannot be loaded: " + module.Error);
  return module.Function(host, port, pinnedDer);
}
