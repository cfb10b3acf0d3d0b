/*
 * Runs a bridge server against a fake component and reads its replies. The constructor wires
 * factory, manager and server, starts listening and then empties the call list. Probe lines and
 * component calls share that list, which ComponentCalls filters.
 */
#include "support/BridgeFixture.h"

#include <gtest/gtest.h>

// The braces drop the fake's lock before the base handler runs; were it still held, the first
// component call inside would deadlock in Enter.
void TProbeServer::HandleRequest(TConnectionContext& context, TRequest& request, TResponse& response) {
  { auto g = FFake->Enter("Probe.Enter", request.Document); }
  TQlHTTPServer::HandleRequest(context, request, response);
  { auto g = FFake->Enter("Probe.Done", request.Document); }
}

TBridgeFixture::TBridgeFixture(const std::string& settings) {
  Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + settings);
  Dir.Write("files/static.txt", "static file");
  Manager = std::make_unique<TQLComManager>(Fake->Factory());
  Server = std::make_unique<TProbeServer>(Dir.Path(), Dir.Path() + "sessions", Fake);
  Server->LoadConfig("Setting.ini");
  Server->SetComManager(Manager.get());
  Server->SetActive(true);
  Port = Server->BoundPorts().at(0);
  // Objects made now, so that tests see only the calls of their own requests.
  Manager->QlxCore();
  Manager->QlxDisplayManager();
  Manager->QlxCursorManager();
  Manager->QlxSetting();
  Manager->QlxHttpClient();
  Manager->QlxMonitorManager();
  Fake->ClearCalls();
}

TBridgeFixture::~TBridgeFixture() {
  // Calls held by BlockOn are let go first, as their requests cannot end while they wait in Enter.
  Fake->ReleaseAll();
  Server->SetActive(false);
}

TJson TBridgeFixture::Envelope(const std::string& body) {
  const std::string head = "qlsigncallback(", tail = ");";
  // The length test comes first so that head and tail cannot overlap: "qlsigncallback({});" has 19
  // characters, 15 and 2 of them wrapping, which leaves "{}" to parse.
  if (body.size() < head.size() + tail.size() || body.compare(0, head.size(), head) != 0 ||
      body.compare(body.size() - tail.size(), tail.size(), tail) != 0) {
    ADD_FAILURE() << "not an envelope: " << body.substr(0, 200);
    return nullptr;
  }
  return TJson::parse(body.substr(head.size(), body.size() - head.size() - tail.size()));
}

std::vector<std::string> TBridgeFixture::ComponentCalls() const {
  std::vector<std::string> out;
  for (auto& c : Fake->Calls())
    if (c.rfind("Probe.", 0) != 0 && c.rfind("Factory.", 0) != 0) out.push_back(c);
  return out;
}

std::string TBridgeFixture::MemoryBaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(Port) + "/files/memory/";
}
