#pragma once
// A bridge server on a loopback port over a fake signing component, and the
// readers of its replies.
//
//   TBridgeFixture b;
//   b.Fake->Version = "2.0";
//   auto reply = b.Get("/version");
//   EXPECT_EQ(TBridgeFixture::Envelope(reply.Body)["successMessage"], "2.0");
//
// The server runs as TProbeServer, which records "Probe.Enter(<path>)" and
// "Probe.Done(<path>)" in the fake's call list around every HandleRequest, so
// the order of requests and component calls can be read from one list.
#include <memory>
#include <string>

#include "Imports/QLComManager.h"
#include "bridge/JsonText.h"
#include "bridge/QlHTTPServer.h"
#include "support/FakeComponent.h"
#include "support/TestHttp.h"

class TProbeServer : public TQlHTTPServer {
 public:
  TProbeServer(const std::string& mainRoot, const std::string& sessionFolder,
               std::shared_ptr<TFakeComponent> fake)
      : TQlHTTPServer(mainRoot, sessionFolder), FFake(std::move(fake)) {}

 protected:
  void HandleRequest(TConnectionContext& context, TRequest& request, TResponse& response) override;

 private:
  std::shared_ptr<TFakeComponent> FFake;
};

struct TBridgeFixture {
  // `settings`: extra lines of section HTTPSERVER, each ended by CR LF.
  explicit TBridgeFixture(const std::string& settings = "");
  ~TBridgeFixture();

  THttpReply Get(const std::string& target) const { return HttpGet(Port, target); }
  THttpReply Call(THttpCall call) const { return HttpRequest(Port, call); }

  // The object inside "qlsigncallback(...);"; a test failure (and null) when
  // the body has another form.
  static TJson Envelope(const std::string& body);
  // Calls the fake recorded since the last ClearCalls, without the probe's lines.
  std::vector<std::string> ComponentCalls() const;
  // The memory base URL of requests to this server.
  std::string MemoryBaseUrl() const;

  TTempDir Dir;
  std::shared_ptr<TFakeComponent> Fake = TFakeComponent::Create();
  std::unique_ptr<TQLComManager> Manager;
  std::unique_ptr<TProbeServer> Server;
  int Port = 0;
};
