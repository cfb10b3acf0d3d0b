#include "component/HttpsSession.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPSClientSession.h>

namespace {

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

}  // namespace

std::unique_ptr<Poco::Net::HTTPClientSession> OpenHttpsSession(const std::string& host, std::uint16_t port) {
  return std::make_unique<Poco::Net::HTTPSClientSession>(host, port, ClientContext());
}
