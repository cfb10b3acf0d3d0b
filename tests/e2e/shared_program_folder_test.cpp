// One portable program folder that two accounts run, each with HTTPS on, side
// by side: an account that cannot keep its local certificate set in the
// folder's certs/ (another account made it first, or nobody may write the
// program folder) keeps its own set in its personal data folder and says so;
// a set an administrator provided there, which the account may read, is
// served as it is.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "certs/CertificateGenerator.h"
#include "platform/RunProgram.h"
#include "support/OtherAccount.h"
#include "support/ProgramProcess.h"

namespace {

constexpr uid_t kSecond = 60124;  // an account without a passwd entry

std::string Exec(const std::vector<std::string>& argv) {
  const TProgramResult r = RunProgram(argv);
  return r.Out + r.Err;
}

class SharedProgramFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanActAsNobody()) GTEST_SKIP() << "needs root to run the program as two accounts";
    ::chmod(FData.Path().c_str(), 01777);  // as /tmp
  }

  // A fresh home that `uid` owns.
  std::string Home(uid_t uid) {
    FHomes.push_back(std::make_unique<TTempDir>());
    const std::string home = FHomes.back()->Path() + "home";
    ::mkdir(home.c_str(), 0700);
    ::mkdir((home + "/run").c_str(), 0700);
    ::chmod(FHomes.back()->Path().c_str(), 0755);
    Exec({"chown", "-R", std::to_string(uid) + ":" + std::to_string(uid), home});
    return home;
  }
  std::unique_ptr<TProgramProcess> Start(const TProgramFolder& folder, uid_t uid, const std::string& home) {
    return StartAs(uid, folder.Program(), {"--headless"},
                   {"HOME=" + home, "XDG_DATA_HOME=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=",
                    "XDG_RUNTIME_DIR=" + home + "/run", "QUILLORA_DATA_DIR=" + FData.Path(), "DISPLAY=",
                    "WAYLAND_DISPLAY="});
  }
  // Whether the server on `port` proves itself with a certificate of the CA
  // in `caFile` (DER).
  bool ServesCertificateOf(const std::string& caFile, int port) {
    const std::string pem = FData.Path() + "ca-" + std::to_string(port) + ".pem";
    Exec({"openssl", "x509", "-inform", "DER", "-in", caFile, "-out", pem});
    return RunProgram({"curl", "-sf", "--cacert", pem, "-o", "/dev/null",
                       "https://localhost:" + std::to_string(port) + "/version"})
               .ExitCode == 0;
  }

  TTempDir FData;
  std::vector<std::unique_ptr<TTempDir>> FHomes;
};

TEST_F(SharedProgramFolder, EachAccountServesHttpsWithACertificateSetItMayUse) {
  struct TCase {
    const char* Name;
    mode_t FolderMode;       // of the program folder
    bool Provided;           // the administrator put a set into certs/, readable by the first account
    const char* FirstNote;   // what the first account says of certs/ ("" for nothing)
    const char* SecondNote;  // the same of the second
  } cases[] = {
      {"a folder both may write", 0777, false, "", "is not used: it belongs to another account (uid 65534, nobody)"},
      {"a folder neither may write", 0755, false, "is not used: this account may not make it in ",
       "is not used: this account may not make it in "},
      {"a set the administrator provided", 0755, true, "",
       "is not used: it belongs to another account (uid 0, root)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProgramFolder folder("SSLEnabled=1\r\nDefaultPort=0\r\n");
    const std::string certs = folder.Path() + "certs/";
    if (c.Provided) {
      const TGeneratedLocalSet set = GenerateLocalCertificateSet();
      folder.Dir().Write("certs/ca.cer", set.CACert);
      folder.Dir().Write("certs/localhost.cer", set.Cert);
      folder.Dir().Write("certs/127.0.0.1.cer", set.CertNoLocalhost);
      folder.Dir().Write("certs/localhost.key", set.Key);
      // Only the first account's group may read the key.
      Exec({"chmod", "-R", "a+rX", certs});
      Exec({"chgrp", std::to_string(kNobody), certs + "localhost.key"});
      ::chmod((certs + "localhost.key").c_str(), 0640);
    }
    ::chmod(folder.Path().c_str(), c.FolderMode);
    struct TAccount {
      uid_t Uid;
      const char* Note;
      std::string Home;
      std::unique_ptr<TProgramProcess> Program;
      int Port = 0;
      std::string Ca;  // the CA certificate its server chains to
    } accounts[] = {{kNobody, c.FirstNote, Home(kNobody), nullptr, 0, ""},
                              {kSecond, c.SecondNote, Home(kSecond), nullptr, 0, ""}};
    // One after the other, so that the first one makes certs/ when it can.
    for (TAccount& a : accounts) {
      a.Program = Start(folder, a.Uid, a.Home);
      ASSERT_TRUE(a.Program->WaitForOutput("listening on https")) << a.Program->Output();
      a.Port = ListeningPort(a.Program->Output());
    }
    for (TAccount& a : accounts) {
      SCOPED_TRACE(a.Uid);
      const std::string output = a.Program->Output();
      const std::string personal = a.Home + "/.local/share/quillora-http/certs/";
      if (*a.Note) {
        EXPECT_NE(output.find("the certificate folder " + certs + " " + a.Note), std::string::npos) << output;
        EXPECT_NE(output.find("local certificates are kept in " + personal + " instead"), std::string::npos)
            << output;
        a.Ca = personal + "ca.cer";
        struct stat st {};
        ASSERT_EQ(::stat((personal + "localhost.key").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, a.Uid);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
      } else {
        EXPECT_EQ(output.find("the certificate folder"), std::string::npos) << output;
        a.Ca = certs + "ca.cer";
        EXPECT_EQ(::access(personal.c_str(), F_OK), -1) << "no set of its own";
      }
      EXPECT_TRUE(ServesCertificateOf(a.Ca, a.Port)) << a.Ca;
    }
    EXPECT_FALSE(ServesCertificateOf(accounts[0].Ca, accounts[1].Port)) << "each account has a set of its own";
    for (TAccount& a : accounts) {
      a.Program->Signal(SIGTERM);
      EXPECT_EQ(a.Program->Wait(), 0) << a.Program->Output();
    }
  }
}

}  // namespace
