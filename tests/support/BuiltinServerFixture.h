#pragma once
// The bridge server on loopback with the built-in component (not the fake),
// in a program folder of the test's own, for tests that need the component's
// real behaviour behind real requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "support/BridgeFixture.h"
#include "support/TestHttp.h"

class TBuiltinServerTest : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::unique_ptr<TQLComManager> Manager;
  std::unique_ptr<TQlHTTPServer> Server;
  int Port = 0;
  // Component options beyond the folders (token modules, say).
  TBuiltinOptions Options;

  // Listens on a free loopback port with `profile` as the component's profile;
  // `sections` follow the HTTPSERVER section of the settings.
  void StartServer(const std::string& profile, const std::string& sections = "") {
    Dir.Write("Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\n" + sections);
    Dir.Write("component-profile.json", profile);
    TBuiltinOptions o = Options;
    o.ProgramFolder = Dir.Path();
    o.DataFolder = Dir.Path() + "data/";
    o.Limits = ReadDocumentLimits(Dir.Path() + "Setting.ini");  // as the program reads them
    Manager = std::make_unique<TQLComManager>(CreateBuiltinComponentFactory(o));
    Server = std::make_unique<TQlHTTPServer>(Dir.Path(), Dir.Path() + "sessions");
    Server->LoadConfig("Setting.ini");
    Server->SetComManager(Manager.get());
    Server->SetActive(true);
    Port = Server->BoundPorts().at(0);
  }
  void TearDown() override {
    if (Server) Server->SetActive(false);
  }

  TJson Command(const std::string& target) { return TBridgeFixture::Envelope(HttpGet(Port, target).Body); }
  // A memory file's body, or "404" when it is not held.
  std::string Memory(const std::string& name) {
    const THttpReply r = HttpGet(Port, "/files/memory/" + name);
    return r.Status == 404 ? "404" : r.Body;
  }
};
