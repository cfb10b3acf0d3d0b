#pragma once
// The fixture of the main window's tests: a desktop of the test's own, the
// program folder and the user's folders in a temporary folder, a Qt
// application, and the window opened over the built-in component.
#include <memory>
#include <string>

#include <QApplication>
#include <gtest/gtest.h>

#include "app/StartupOptions.h"
#include "app/desktop/MainForm.h"
#include "component/BuiltinComponent.h"
#include "support/DesktopSession.h"
#include "support/TestHttp.h"

class TMainFormTest : public ::testing::Test {
 protected:
  // `settings`: the [HTTPSERVER] lines of the program's Setting.ini.
  explicit TMainFormTest(std::string settings = "DefaultPort=0\r\n") : FSettings(std::move(settings)) {}

  void SetUp() override {
    UseDesktopAndFolders(FDesktop, FDir.Path());
    FApp = std::make_unique<QApplication>(FArgc, FArgv);
    QApplication::setQuitOnLastWindowClosed(false);
    FDir.Write("program/Setting.ini", "[HTTPSERVER]\r\n" + FSettings);
    CmdSessionId.clear();
    CmdAdmin = false;
    // The machine's store would take the CA for good when the tests run as
    // root: a folder of the test's own stands in for it.
    TmainForm::InitialTrustStores.MachineFolder = FDir.Path() + "machine/";
    TmainForm::InitialTrustStores.MachineUpdateCommand = {"false"};
  }
  void TearDown() override {
    FForm.reset();
    FApp.reset();
    TmainForm::InitialTrustStores = TTrustStoreConfig();
  }
  // The window over the program folder; it hides itself once it runs.
  TmainForm& Open() {
    const std::string appDir = FDir.Path() + "program/";
    FForm = std::make_unique<TmainForm>(appDir, CreateBuiltinComponentFactory(appDir));
    EXPECT_TRUE(Pump([&] { return !FForm->isVisible(); })) << "the window hides itself";
    return *FForm;
  }

  TDesktopSession FDesktop;
  TTempDir FDir;
  std::unique_ptr<QApplication> FApp;
  std::unique_ptr<TmainForm> FForm;

 private:
  std::string FSettings;
  int FArgc = 1;
  char FName[12] = "window_test";
  char* FArgv[2] = {FName, nullptr};
};
