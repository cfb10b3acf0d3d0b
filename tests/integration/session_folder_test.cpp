// The shared session folder under attack by another account (nobody, with
// its own folders, files, links and a listener): the user's per-session
// instance still starts, the client script's session redirect leads only to
// the user's own instance, and no file of the user elsewhere is truncated or
// removed. Real processes on loopback, real folders.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/SessionFiles.h"
#include "support/OtherAccount.h"
#include "support/ProgramProcess.h"

namespace fs = std::filesystem;

namespace {

// $D stands for the data folder, $V for a folder of the user's own files.
std::string Filled(std::string text, const std::string& data, const std::string& victim) {
  for (std::size_t at; (at = text.find("$D")) != std::string::npos;) text.replace(at, 2, data);
  for (std::size_t at; (at = text.find("$V")) != std::string::npos;) text.replace(at, 2, victim);
  return text;
}

std::string Reload(int port) {
  return "if (reloadScript) reloadScript(" + (port > 0 ? std::to_string(port) : "") + ");";
}

class SessionFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanActAsNobody()) GTEST_SKIP() << "needs root to act as another account";
    // The data folder is like /tmp: root's, sticky, everyone writes in it.
    ::chmod(FOuter.Path().c_str(), 0755);
    fs::create_directory(Data());
    ::chmod(Data().c_str(), 01777);
    fs::create_directory(Victim());
    FOuter.Write("victim/alpha.ini", "precious");
    FProgram = std::make_unique<TProgramFolder>("DefaultPort=" + std::to_string(FreeLoopbackPort()) + "\r\n");
  }
  std::string Data() const { return FOuter.Path() + "data/"; }
  std::string Victim() const { return FOuter.Path() + "victim/"; }
  std::unique_ptr<TProgramProcess> Launch(const std::vector<std::string>& args) {
    return std::make_unique<TProgramProcess>(
        FProgram->Program(), args,
        std::vector<std::string>{"DISPLAY=", "WAYLAND_DISPLAY=", "QUILLORA_DATA_DIR=" + Data(),
                                 "XDG_DATA_HOME=" + FRuntime.Path() + "xdg", "XDG_RUNTIME_DIR=" + FRuntime.Path()});
  }
  std::string Script(int port, const std::string& id) {
    return HttpGet(port, "/files/QLSIGN.JS?sessionid=" + id).Body;
  }

  TTempDir FOuter, FRuntime;
  std::unique_ptr<TProgramFolder> FProgram;
};

TEST_F(SessionFolder, AnotherAccountNeitherStopsNorRedirectsTheUsersSession) {
  const struct {
    const char* Name;
    bool RootMadeQuillora;    // Quillora/ was made by root beforehand
    const char* BeforeFirst;  // nobody's doing before the user's first start
    const char* Claim;        // the session file nobody announces its listener in
    bool Refused;             // the shared folder is not used
  } cases[] = {
      {"another account made the folders and claimed the id",
       false, "mkdir -m 1777 $D/Quillora $D/Quillora/qlhttp", "$D/Quillora/qlhttp/alpha.ini", true},
      {"another account claimed the id in the user's folder", false, "", "$D/Quillora/qlhttp/alpha.ini", false},
      {"another account's link as qlhttp/", true, "ln -s $V $D/Quillora/qlhttp", "", true},
      {"another account made Quillora/ with a link as qlhttp/", false,
       "mkdir -m 1777 $D/Quillora && ln -s $V $D/Quillora/qlhttp", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove_all(Data() + "Quillora");
    fs::remove_all(Data() + "Quillora-0");
    if (c.RootMadeQuillora) {
      fs::create_directory(Data() + "Quillora");
      ::chmod((Data() + "Quillora").c_str(), 01777);
    }
    ASSERT_EQ(RunAsNobody(Filled(c.BeforeFirst, Data(), Victim())), 0);

    // The user's ordinary instance, which pages load QLSIGN.JS from.
    auto base = Launch({});
    ASSERT_TRUE(base->WaitForOutput("listening")) << base->Output();
    const int basePort = ListeningPort(base->Output());
    EXPECT_EQ(base->Output().find("the shared session folder " + Data() + "Quillora/qlhttp/ is not used") !=
                  std::string::npos,
              c.Refused)
        << base->Output();

    std::unique_ptr<TNobodyHolder> attacker;
    if (*c.Claim) {
      attacker = std::make_unique<TNobodyHolder>(
          std::vector<std::string>{"listen", "claim:" + Filled(c.Claim, Data(), Victim())});
      ASSERT_TRUE(attacker->Ready()) << attacker->Output();
      EXPECT_EQ(Script(basePort, "alpha"), Reload(0)) << "nothing of the user's runs under that id yet";
    }

    auto alpha = Launch({"-SESSION_ID=alpha", "-PORT=" + std::to_string(FreeLoopbackPort(basePort))});
    ASSERT_TRUE(alpha->WaitForOutput("listening")) << alpha->Output();
    const int alphaPort = ListeningPort(alpha->Output());
    EXPECT_EQ(Script(basePort, "alpha"), Reload(alphaPort));
    EXPECT_EQ(ReadFile(Victim() + "alpha.ini"), "precious");

    alpha->Signal(SIGTERM);
    EXPECT_EQ(alpha->Wait(), 0) << alpha->Output();
    EXPECT_EQ(ReadFile(Victim() + "alpha.ini"), "precious") << "the stop removed nothing of the user's elsewhere";
    EXPECT_EQ(Script(basePort, "alpha"), Reload(0));
    if (attacker) {
      const std::string claim = Filled(c.Claim, Data(), Victim());
      EXPECT_EQ(ReadFile(claim), "http=" + std::to_string(attacker->Port()) + "\r\nhttps=" +
                                     std::to_string(attacker->Port()) + "\r\n");
    }
    base->Signal(SIGTERM);
    EXPECT_EQ(base->Wait(), 0);
  }
}

// Everyone may read a session file, so another account can take the lock of
// one the user's crashed instance left: that does not make the id "in use".
TEST_F(SessionFolder, AnotherAccountsLockOnTheUsersOldFileDoesNotStopTheUser) {
  auto crashed = Launch({"-SESSION_ID=alpha"});
  ASSERT_TRUE(crashed->WaitForOutput("listening")) << crashed->Output();
  crashed->Signal(SIGKILL);
  crashed->Wait();
  const std::string left = Data() + "Quillora/qlhttp/alpha.ini";
  ASSERT_TRUE(fs::exists(left));
  TNobodyHolder hostage({"hold:" + left});
  ASSERT_TRUE(hostage.Ready()) << hostage.Output();

  auto again = Launch({"-SESSION_ID=alpha"});
  ASSERT_TRUE(again->WaitForOutput("listening")) << again->Output();
  EXPECT_EQ(SessionFilePort(ReadFile(left), "http"), ListeningPort(again->Output()));
  // While it runs, the same id is in use for the user.
  auto twice = Launch({"-SESSION_ID=alpha"});
  EXPECT_EQ(twice->Wait(), 1);
  EXPECT_NE(twice->Output().find("SessionID alpha already in use"), std::string::npos) << twice->Output();
}

// Two accounts on one machine, each with a per-session instance (the user's
// "alice", nobody's "bob"), and the user's ordinary instance on the base port
// that pages load QLSIGN.JS from. A client of each account follows the
// script's redirect as a page does and ends at its own account's instance;
// neither is ever sent to the other's.
TEST_F(SessionFolder, EachAccountsPageEndsAtItsOwnInstance) {
  auto base = Launch({});
  ASSERT_TRUE(base->WaitForOutput("listening")) << base->Output();
  const int basePort = ListeningPort(base->Output());
  auto alice = Launch({"-SESSION_ID=alice", "-PORT=" + std::to_string(FreeLoopbackPort(basePort))});
  ASSERT_TRUE(alice->WaitForOutput("listening")) << alice->Output();
  const int alicePort = ListeningPort(alice->Output());

  // nobody runs the same program file, with folders of its own.
  ::chmod(FProgram->Path().c_str(), 0755);
  TTempDir theirs;
  ::chown(theirs.Path().c_str(), kNobody, kNobody);
  auto bob = StartAsNobody(FProgram->Program(), {"-SESSION_ID=bob", "-PORT=" + std::to_string(FreeLoopbackPort(alicePort))},
                           {"DISPLAY=", "WAYLAND_DISPLAY=", "HOME=" + theirs.Path(), "QUILLORA_DATA_DIR=" + Data(),
                            "XDG_DATA_HOME=" + theirs.Path() + "xdg", "XDG_RUNTIME_DIR=", "TMPDIR=" + theirs.Path()});
  ASSERT_TRUE(bob->WaitForOutput("listening")) << bob->Output();
  const int bobPort = ListeningPort(bob->Output());
  EXPECT_EQ(bob->Output().find("not used"), std::string::npos) << "root's shared folder serves nobody too";

  const std::string online = "if (qlHttpServerOnlineCallback) qlHttpServerOnlineCallback();";
  auto asUser = [](int port, const std::string& id) { return HttpGet(port, "/files/QLSIGN.JS?sessionid=" + id); };
  auto asNobody = [](int port, const std::string& id) { return GetAsNobody(port, "/files/QLSIGN.JS?sessionid=" + id); };

  // Each account's page: the base port sends it on, its own instance says it is online.
  EXPECT_EQ(asUser(basePort, "alice").Body, Reload(alicePort));
  const THttpReply userThere = asUser(alicePort, "alice");
  EXPECT_NE(userThere.Body.find("function Qlsign"), std::string::npos);
  EXPECT_NE(userThere.Body.find(online), std::string::npos);
  EXPECT_EQ(asNobody(basePort, "bob").Body, Reload(bobPort));
  const THttpReply nobodyThere = asNobody(bobPort, "bob");
  EXPECT_NE(nobodyThere.Body.find("function Qlsign"), std::string::npos);
  EXPECT_NE(nobodyThere.Body.find(online), std::string::npos);
  EXPECT_EQ(GetAsNobody(bobPort, "/version").Status, 200) << "its own instance serves it";

  // Neither is sent to the other's instance, whichever id its page names.
  EXPECT_EQ(asUser(basePort, "bob").Body, Reload(0));
  EXPECT_EQ(asNobody(basePort, "alice").Body, Reload(0));
  EXPECT_EQ(asNobody(alicePort, "alice").Body, Reload(0)) << "the user's instance is not nobody's";
  EXPECT_EQ(GetAsNobody(alicePort, "/version").Status, 403);
  EXPECT_EQ(GetAsNobody(basePort, "/version").Status, 403);

  // Once bob stops, nobody's page is sent nowhere, not to a port someone
  // else may take.
  bob->Signal(SIGTERM);
  EXPECT_EQ(bob->Wait(), 0) << bob->Output();
  EXPECT_EQ(asNobody(basePort, "bob").Body, Reload(0));
}

}  // namespace
