// The shell's server control in this process: the component handed to ISAPI
// extensions that ask for it, and Start's session file.
#include "app/ServerControl.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "Imports/QLComManager.h"
#include "app/StartupOptions.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "support/TestHttp.h"

namespace {

class TRecordedMessages : public IQlMessages {
 public:
  void ShowMessage(const std::string& text) override { Texts.push_back(text); }
  std::vector<std::string> Texts;
};

TEST(ServerControl, AnExtensionGetsTheSettingsPathAndTheCore) {
  TTempDir dir;
  ::setenv("QUILLORA_DATA_DIR", dir.Path().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.Path() + "xdg").c_str(), 1);
  const std::string modules = std::string(QL_BINARY_DIR) + "/tests/modules/";
  std::filesystem::create_directories(dir.Path() + "program/isapi");
  for (const char* m : {"shellinit.dll", "hello.dll"})
    std::filesystem::copy_file(modules + m, dir.Path() + "program/isapi/" + m);
  dir.Write("program/Setting.ini", "[HTTPSERVER]\r\nDefaultPort=0\r\nIsapiDir=isapi\r\nIsapiUrl=/isapi/\r\n");
  CmdSessionId.clear();
  TRecordedMessages messages;
  const std::string appDir = dir.Path() + "program/";
  TServerControl control(appDir, CreateBuiltinComponentFactory(appDir), messages);
  ASSERT_TRUE(control.StartWithPortSearch());
  const int port = control.Server().BoundPorts().at(0);

  char core[64];
  std::snprintf(core, sizeof core, "%p", static_cast<void*>(control.ComManager().QlxCore().get()));
  EXPECT_EQ(HttpGet(port, "/isapi/shellinit.dll").Body, control.Server().IniFile() + "|" + core);
  // A module without the export is loaded and runs as ever.
  EXPECT_EQ(HttpGet(port, "/isapi/hello.dll").Body, "hello");
  EXPECT_TRUE(messages.Texts.empty());
}

}  // namespace
