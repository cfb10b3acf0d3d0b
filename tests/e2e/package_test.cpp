// The Debian package as a user meets it: built once by tools/package (about
// 100 s of one core's compile on a warm machine, see README), checked by
// lintian, unpacked with dpkg-deb into a folder made read-only, and run from
// there by accounts other than root with homes of their own: headless and on
// a desktop, serving a page, HTTPS with the user's own CA in the user's NSS
// database, an upload, the traffic log and a signature with the
// demonstration certificate; two users side by side; an upgrade in place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/Paths.h"
#include "platform/RunProgram.h"
#include "support/DesktopSession.h"
#include "support/ProgramProcess.h"
#include "support/TestEnv.h"
#include "support/TestHttp.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kSecondUser = 60123;  // an account without a passwd entry
constexpr uid_t kLoneUser = 60125;    // the same, used by one test alone

std::string gDeb;   // the package
std::string gPackageFailure;  // what tools/package said when it failed
std::string gRoot;  // where it is unpacked, read-only

std::string Exec(const std::vector<std::string>& argv, int* exitCode = nullptr) {
  const TProgramResult r = RunProgram(argv);
  if (exitCode) *exitCode = r.ExitCode;
  return r.Out + r.Err;
}

void Unpack() {
  Exec({"chmod", "-R", "u+w", gRoot});
  int code = 0;
  const std::string out = Exec({"dpkg-deb", "-x", gDeb, gRoot}, &code);
  ASSERT_EQ(code, 0) << out;
  Exec({"chmod", "-R", "a-w", gRoot});
}

class Package : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    int code = 0;
    const std::string out =
        Exec({"env", "QL_SKIP_SETUP=1", std::string(QL_SOURCE_DIR) + "/tools/package",
             std::string(QL_BINARY_DIR) + "/package"}, &code);
    if (code != 0) {
      gPackageFailure = out;
      return;
    }
    gDeb = out.substr(out.rfind('\n', out.size() - 2) + 1);
    while (!gDeb.empty() && gDeb.back() == '\n') gDeb.pop_back();
    static TTempDir root;
    gRoot = root.Path() + "tree";
    ::mkdir(gRoot.c_str(), 0755);
    ::chmod(root.Path().c_str(), 0755);
    Unpack();
  }

 protected:
  void SetUp() override { ASSERT_FALSE(gDeb.empty()) << "tools/package failed: " << gPackageFailure; }

  // A fresh home owned by `uid`, with the user's own settings over the
  // administrator's (no fixed ports; `extra` lines added).
  std::string Home(uid_t uid, const std::string& extra, const std::string& name = "home") {
    auto dir = std::make_unique<TTempDir>();
    const std::string home = dir->Path() + name;
    dir->Write(name + "/.config/quillora-http/Setting.ini",
               "[HTTPSERVER]\r\nDefaultPort=0\r\nDefaultPortHTTP=0\r\nDefaultPortHTTPS=0\r\n" + extra);
    ::mkdir((home + "/run").c_str(), 0700);
    ::chmod(dir->Path().c_str(), 0755);
    Exec({"chown", "-R", std::to_string(uid) + ":" + std::to_string(uid), home});
    FHomes.push_back(std::move(dir));
    return home;
  }
  // `argv` as `uid` with that home: no display unless given.
  std::vector<std::string> As(uid_t uid, const std::string& home, std::vector<std::string> argv) {
    std::vector<std::string> line = {"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(uid),
                                     "--clear-groups", "--", "env", "HOME=" + home,
                                     "XDG_RUNTIME_DIR=" + home + "/run"};
    line.insert(line.end(), argv.begin(), argv.end());
    return line;
  }
  // The session folder as the package's tmpfiles.d entry makes it, below a
  // root of this test (systemd-tmpfiles --root); the data folder to name in
  // QUILLORA_DATA_DIR.
  std::string TmpfilesDataFolder() {
    FHomes.push_back(std::make_unique<TTempDir>());
    const std::string root = FHomes.back()->Path();
    ::chmod(root.c_str(), 0755);
    FHomes.back()->Write("usr/lib/tmpfiles.d/quillora-http.conf",
                         ReadFile(gRoot + "/usr/lib/tmpfiles.d/quillora-http.conf"));
    int code = 0;
    const std::string out = Exec({"systemd-tmpfiles", "--create", "--root=" + root, "quillora-http.conf"}, &code);
    EXPECT_EQ(code, 0) << out;
    return root + "tmp/";
  }
  std::unique_ptr<TProgramProcess> Start(uid_t uid, const std::string& home, const std::vector<std::string>& args,
                                         const std::string& display = "", const std::string& data = "") {
    std::vector<std::string> argv = {FTree + "/usr/bin/quillora-http"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto line = As(uid, home, argv);
    const std::string setpriv = line[0];
    line.erase(line.begin());
    return std::make_unique<TProgramProcess>(
        "/usr/bin/" + setpriv, line,
        std::vector<std::string>{"DISPLAY=" + display, "WAYLAND_DISPLAY=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=",
                                 "XDG_STATE_HOME=", "QUILLORA_DATA_DIR=" + data, "QUILLORA_SHARE_DIR=", "QT_QPA_PLATFORM=",
                                 "LANG=en_US.UTF-8"});
  }
  // The user's NSS database holds the program's CA (added right after the
  // server listens).
  bool TrustedBy(uid_t uid, const std::string& home) {
    return Eventually([&] {
      return Exec(As(uid, home, {"certutil", "-L", "-d", "sql:" + home + "/.pki/nssdb"}))
                 .find("Quillora HTTP Local Server CA") != std::string::npos;
    });
  }
  // The demonstration PKCS#12 file the program makes for the user.
  static std::string DemoPkcs12(const std::string& home) {
    return home + "/.local/share/quillora-http/demo/demo-signer.p12";
  }
  static std::string Maps(pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/maps"); }

  std::vector<std::unique_ptr<TTempDir>> FHomes;
  std::string FTree = gRoot;  // the unpacked package the user runs
};

TEST_F(Package, LintianAndTheDesktopFilesAreClean) {
  const std::string report = ReadFile(ExtractFilePath(gDeb) + "lintian.txt");
  for (const char* level : {"\nE: ", "\nW: "}) EXPECT_EQ(("\n" + report).find(level), std::string::npos) << report;
  int code = 0;
  const std::string share = gRoot + "/usr/share/";
  EXPECT_EQ((Exec({"desktop-file-validate", share + "applications/com.orvanto.QuilloraHttp.desktop"}, &code), code), 0);
  EXPECT_EQ((Exec({"appstreamcli", "validate", "--no-net", share + "metainfo/com.orvanto.QuilloraHttp.metainfo.xml"},
                 &code), code), 0);
  for (const char* icon : {"48x48/apps/com.orvanto.QuilloraHttp.png", "scalable/apps/com.orvanto.QuilloraHttp.svg",
                           "22x22/status/com.orvanto.QuilloraHttp-tray.png",
                           "22x22/status/com.orvanto.QuilloraHttp-tray-paused.png"})
    EXPECT_TRUE(FileExists(share + "icons/hicolor/" + icon)) << icon;
  EXPECT_TRUE(FileExists(share + "man/man1/quillora-http.1.gz"));
  // The one maintainer script makes the shared session folder; trust is each
  // user's own, so no script touches a trust store.
  const std::string control = Exec({"dpkg-deb", "-I", gDeb});
  for (const char* script : {"preinst", "postrm", "prerm"})
    EXPECT_EQ(control.find(script), std::string::npos) << control;
  const std::string postinst = Exec({"sh", "-c", "dpkg-deb --ctrl-tarfile '" + gDeb + "' | tar -xO ./postinst"});
  EXPECT_NE(postinst.find("systemd-tmpfiles ${DPKG_ROOT:+--root=\"$DPKG_ROOT\"} --create quillora-http.conf"),
            std::string::npos) << postinst;
  for (const char* store : {"certutil", "ca-certificates", "nssdb", "mozilla"})
    EXPECT_EQ(postinst.find(store), std::string::npos) << postinst;
  EXPECT_NE(Exec({gRoot + "/usr/bin/quillora-http", "--version"}).find(
                Exec({"dpkg-deb", "-f", gDeb, "Version"}).substr(0, 5)),
            std::string::npos);
}

TEST_F(Package, AnOrdinaryUserRunsItHeadlessAndOnADesktop) {
  // An account no other process uses, so that every file of that account
  // found outside its home below is this program's.
  const std::string home = Home(kLoneUser, "LogHttpActive=1\r\n");
  const std::string files = home + "/.local/share/quillora-http/files/";
  Exec(As(kLoneUser, home, {"mkdir", "-p", files}));
  Exec(As(kLoneUser, home, {"sh", "-c", "echo '<html>mine</html>' > " + files + "page.html"}));
  const std::string marker = home + "/../marker";
  std::ofstream(marker) << "";

  {  // Headless: a page, an upload, the log, a signature.
    auto p = Start(kLoneUser, home, {});
    ASSERT_TRUE(p->WaitForOutput("listening")) << p->Output();
    const int port = ListeningPort(p->Output());
    EXPECT_EQ(HttpGet(port, "/files/page.html").Body, "<html>mine</html>\n");
    EXPECT_EQ(HttpGet(port, "/files/QLSIGN.JS").Status, 200);
    THttpCall upload;
    upload.Method = "POST";
    upload.Target = "/upload";
    upload.ContentType = "multipart/form-data; boundary=b0";
    upload.Body = "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.txt\"\r\n\r\nuploaded\r\n--b0--\r\n";
    EXPECT_EQ(HttpRequest(port, upload).Status, 200);
    EXPECT_EQ(ReadFile(files + "up.txt"), "uploaded");
    // The playground and the demonstration's files, the user's own.
    const std::string playground = HttpGet(port, "/files/index.html").Body;
    EXPECT_NE(playground.find("<title>Quillora HTTP Local Server: playground</title>"), std::string::npos);
    EXPECT_NE(playground.find("content=\"" + DemoPkcs12(home) + "\""), std::string::npos) << playground;
    EXPECT_EQ(HttpGet(port, "/files/demo/sample.pdf").Body.substr(0, 5), "%PDF-");
    struct stat st {};
    ASSERT_EQ(::stat(DemoPkcs12(home).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kLoneUser);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string installed =
        HttpGet(port, "/installmanagedcertificate?c=" + DemoPkcs12(home) + "&p=demo").Body;
    EXPECT_NE(installed.find("\"success\":true"), std::string::npos) << installed;
    const std::string signedReply =
        HttpGet(port, "/sign?f=" + files + "demo/sample.pdf&e=ManagedCertificate=Demo%20Signer;&p=demo").Body;
    EXPECT_NE(signedReply.find("\"success\":true"), std::string::npos) << signedReply;
    const std::string pdf = HttpGet(port, "/files/memory/signeddocument.pdf").Body;
    EXPECT_NE(pdf.find("/ETSI.CAdES.detached"), std::string::npos);
    // The signer is the module file of the package, not a copy in memory.
    EXPECT_NE(Maps(p->Pid()).find(gRoot + "/usr/lib/"), std::string::npos);
    EXPECT_NE(Maps(p->Pid()).find("QuilloraHttpPdf.so"), std::string::npos);
    EXPECT_EQ(Maps(p->Pid()).find("memfd:"), std::string::npos);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
    EXPECT_NE(ReadFile(home + "/.local/state/quillora-http/log/http.log").find("GET /files/page.html"),
              std::string::npos);
  }

  {  // On a desktop with HTTPS: the user's own CA reaches the user's NSS database.
    TDesktopSession desktop;
    Exec(As(kLoneUser, home, {"sh", "-c", "printf 'SSLEnabled=1\\r\\n' >> " + home + "/.config/quillora-http/Setting.ini"}));
    auto p = Start(kLoneUser, home, {}, desktop.Display());
    ASSERT_TRUE(p->WaitForOutput("listening on https")) << p->Output();
    const int port = ListeningPort(p->Output());
    EXPECT_NE(Maps(p->Pid()).find("QuilloraHttpDesktop.so"), std::string::npos);
    EXPECT_TRUE(TrustedBy(kLoneUser, home));
    const std::string pem = home + "/../ca.pem";
    Exec({"openssl", "x509", "-inform", "DER", "-in", home + "/.local/share/quillora-http/certs/ca.cer", "-out", pem});
    int code = 0;
    Exec({"curl", "-sf", "--cacert", pem, "-o", "/dev/null", "https://localhost:" + std::to_string(port) + "/files/page.html"},
        &code);
    EXPECT_EQ(code, 0) << "the server's certificate chains to the user's CA";
    desktop.Screenshot(ScreenshotFolder() + "package-tray.png", "120x24+904+0");
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
  }

  // Everything the user's runs wrote lies in the user's XDG folders.
  const std::string made = Exec({"find", home, "-newer", marker, "-type", "f"});
  std::cout << "Files made by the user's runs:\n" << made;
  for (const char* expected : {"/.config/quillora-http/Setting.ini", "/.local/share/quillora-http/certs/ca.cer",
                               "/.local/share/quillora-http/files/index.html",
                               "/.local/share/quillora-http/files/demo/sample.pdf",
                               "/.local/share/quillora-http/demo/demo-signer.p12",
                               "/.local/share/quillora-http/certs/localhost.key", "/.local/state/quillora-http/log/http.log",
                               "/.local/share/Quillora/component/certificates/", "/.pki/nssdb/cert9.db"})
    EXPECT_NE(made.find(expected), std::string::npos) << expected;
  std::istringstream lines(made);
  for (std::string line; std::getline(lines, line);) {
    const std::string rel = line.substr(home.size());
    const bool xdg = rel.rfind("/.config/", 0) == 0 || rel.rfind("/.local/share/", 0) == 0 ||
                     rel.rfind("/.local/state/", 0) == 0 || rel.rfind("/.pki/nssdb/", 0) == 0 ||
                     rel.rfind("/run/", 0) == 0;
    EXPECT_TRUE(xdg) << line;
  }
  // (The shared session folder below /tmp/Quillora/ serves every user; the
  // temporary folders of the tests, the user's home among them, are left out,
  // and their files may come and go while find looks.)
  const std::string elsewhere = RunProgram({"find", "/tmp", "/var/tmp", gRoot, "-xdev", "-user", std::to_string(kLoneUser),
                                            "-newer", marker, "-not", "-path", "/tmp/qltest-*", "-not", "-path",
                                            "/tmp/Quillora*"}).Out;
  EXPECT_EQ(elsewhere, "") << "written outside the user's folders";
}

TEST_F(Package, TheTrayShowsTheInstalledIcon) {
  TDesktopSession desktop;
  // A copy of the package whose tray icons are magenta, and one without
  // them, where the tray draws its picture itself.
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "magenta icons installed" : "no icons installed");
    FHomes.push_back(std::make_unique<TTempDir>());
    FTree = FHomes.back()->Path() + "tree";
    ::chmod(FHomes.back()->Path().c_str(), 0755);
    Exec({"cp", "-a", gRoot, FTree});
    Exec({"chmod", "-R", "u+w", FTree});
    const std::string found = Exec({"find", FTree + "/usr/share/icons", "-name", "com.orvanto.QuilloraHttp-tray*"});
    std::istringstream icons(found);
    for (std::string icon; std::getline(icons, icon);) {
      if (!installed || icon.find("/scalable/") != std::string::npos) {
        std::remove(icon.c_str());
        continue;
      }
      Exec({"convert", icon, "-fill", "#ff00ff", "-colorize", "100", icon});
    }
    const std::string home = Home(kNobody, "");
    auto p = Start(kNobody, home, {}, desktop.Display());
    ASSERT_TRUE(p->WaitForOutput("listening")) << p->Output();
    const std::string shot = ScreenshotFolder() + (installed ? "package-tray-installed.png" : "package-tray-drawn.png");
    // Pixels of the tray's strip: magenta ones, and blue ones (the drawn
    // picture of a running server).
    int magenta = 0, blue = 0;
    EXPECT_TRUE(Eventually([&] {
      desktop.Screenshot(shot, "120x24+904+0");
      magenta = blue = 0;
      std::istringstream lines(Exec({"convert", shot, "-format", "%c", "histogram:info:-"}));
      for (std::string line; std::getline(lines, line);) {
        int count = 0, r = 0, g = 0, b = 0;
        if (std::sscanf(line.c_str(), " %d: (%d,%d,%d", &count, &r, &g, &b) != 4) continue;
        if (r > 200 && b > 200 && g < 60) magenta += count;
        if (b > 150 && r < 80 && g < 130) blue += count;
      }
      return (installed ? magenta : blue) > 20;
    })) << magenta << " magenta, " << blue << " blue pixels";
    EXPECT_EQ(installed ? blue : magenta, 0);
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
  }
}

TEST_F(Package, TheProgramsPagesReachEachUsersFilesFolder) {
  const std::string playgroundTitle = "<title>Quillora HTTP Local Server: playground</title>";
  const std::string shared = ReadFile(gRoot + "/usr/share/quillora-http/files/index.html");
  ASSERT_NE(shared.find("@DEMO_PKCS12@"), std::string::npos);
  struct TCase {
    const char* Name;
    const char* Settings;
    const char* Before;  // the user's files/index.html before the start, "" for none
    bool Playground;     // the playground is served afterwards, else `Before`
    const char* Note;    // said on standard error, "" for nothing
    const char* HomeName = "home";
  } cases[] = {
      {"first start", "", "", true, ""},
      {"a home whose name holds the page's mark", "", "", true, "", "home@DEMO_PKCS12@"},
      {"the user's own page", "", "<html>mine</html>", false, ""},
      {"an earlier playground", "", "<html><title>Quillora HTTP Local Server: playground</title>old</html>", true,
       ""},
      {"an administrator's files folder", "FilesDir=/usr/share/\r\n", "", false, ""},
      {"a files folder the user may not make", "FilesDir=/usr/share/quillora-http-none/\r\n", "", false,
       "the page is not put in place: Cannot create the folder \"/usr/share/quillora-http-none/"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string home = Home(kNobody, c.Settings, c.HomeName);
    const std::string files = home + "/.local/share/quillora-http/files/";
    if (*c.Before) {
      Exec(As(kNobody, home, {"mkdir", "-p", files}));
      Exec(As(kNobody, home, {"sh", "-c", "printf '%s' '" + std::string(c.Before) + "' > " + files + "index.html"}));
    }
    auto p = Start(kNobody, home, {});
    ASSERT_TRUE(p->WaitForOutput("listening")) << p->Output();
    const int port = ListeningPort(p->Output());
    const THttpReply page = HttpGet(port, "/files/index.html");
    if (c.Playground) {
      EXPECT_NE(page.Body.find(playgroundTitle), std::string::npos);
      EXPECT_NE(page.Body.find("content=\"" + DemoPkcs12(home) + "\""), std::string::npos) << "this version's";
      EXPECT_EQ(HttpGet(port, "/files/demo/sample.pdf").Status, 200);
    } else if (*c.Before) {
      EXPECT_EQ(page.Body, c.Before);
    } else {
      EXPECT_EQ(page.Status, 404) << "nothing written there";
    }
    if (*c.Note)
      EXPECT_NE(p->Output().find("QuilloraHttp: " + std::string(c.Note)), std::string::npos) << p->Output();
    else
      EXPECT_EQ(p->Output().find("QuilloraHttp: the page"), std::string::npos) << p->Output();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(), 0) << p->Output();
  }
}

TEST_F(Package, TwoUsersSideBySideEachWithTheirOwnCa) {
  TDesktopSession desktop;
  // Both accounts share the one session folder the package makes: root's,
  // sticky and open to all.
  const std::string data = TmpfilesDataFolder();
  const std::string shared = data + "Quillora/qlhttp/";
  for (const std::string& folder : {data + "Quillora", shared}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_uid, 0u) << folder;
    EXPECT_EQ(st.st_mode & 07777, 01777u) << folder;
  }
  struct TUser {
    uid_t Uid;
    std::string Home, Session;
    std::unique_ptr<TProgramProcess> Program;
    int Port = 0;
  } users[] = {{kNobody, Home(kNobody, "SSLEnabled=1\r\n"), "pkg-a-" + std::to_string(::getpid()), nullptr},
               {kSecondUser, Home(kSecondUser, "SSLEnabled=1\r\n"), "pkg-b-" + std::to_string(::getpid()), nullptr}};
  for (TUser& u : users)
    u.Program = Start(u.Uid, u.Home, {"-SESSION_ID=" + u.Session}, desktop.Display(), data);
  for (TUser& u : users) {
    ASSERT_TRUE(u.Program->WaitForOutput("listening on https")) << u.Program->Output();
    u.Port = ListeningPort(u.Program->Output());
    const std::string file = shared + u.Session + ".ini";
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, u.Uid);
    const std::string port = std::to_string(u.Port);
    EXPECT_EQ(ReadFile(file), "http=" + port + "\r\nhttps=" + port + "\r\n");
  }
  const std::string ca0 = ReadFile(users[0].Home + "/.local/share/quillora-http/certs/ca.cer");
  const std::string ca1 = ReadFile(users[1].Home + "/.local/share/quillora-http/certs/ca.cer");
  ASSERT_FALSE(ca0.empty());
  EXPECT_NE(ca0, ca1) << "each user has a CA of their own";
  for (TUser& u : users) {
    EXPECT_TRUE(TrustedBy(u.Uid, u.Home));
  }
  // Each user reaches their own server; the other's answers 403.
  const auto status = [&](const TUser& who, const TUser& to) {
    return Exec(As(who.Uid, who.Home, {"curl", "-sk", "-o", "/dev/null", "-w", "%{http_code}",
                                      "https://127.0.0.1:" + std::to_string(to.Port) + "/version"}));
  };
  EXPECT_EQ(status(users[0], users[0]), "200");
  EXPECT_EQ(status(users[1], users[1]), "200");
  EXPECT_EQ(status(users[1], users[0]), "403");
  // Either account's page that loads the client script from the other's
  // instance is sent on to its own instance, found in the shared folder.
  const auto script = [&](const TUser& who, const TUser& to) {
    return Exec(As(who.Uid, who.Home, {"curl", "-sk", "https://127.0.0.1:" + std::to_string(to.Port) +
                                                          "/files/QLSIGN.JS?sessionid=" + who.Session}));
  };
  EXPECT_EQ(script(users[1], users[0]), "if (reloadScript) reloadScript(" + std::to_string(users[1].Port) + ");");
  EXPECT_EQ(script(users[0], users[1]), "if (reloadScript) reloadScript(" + std::to_string(users[0].Port) + ");");
  for (TUser& u : users) EXPECT_EQ(u.Program->Output().find("is not used"), std::string::npos) << u.Program->Output();
  for (TUser& u : users) {
    u.Program->Signal(SIGTERM);
    EXPECT_EQ(u.Program->Wait(), 0) << u.Program->Output();
  }
}

TEST_F(Package, AnUpgradeInPlaceKeepsEveryUsersState) {
  const std::string home = Home(kNobody, "SSLEnabled=1\r\n");
  auto first = Start(kNobody, home, {});
  ASSERT_TRUE(first->WaitForOutput("listening")) << first->Output();
  int port = ListeningPort(first->Output());
  THttpCall call;
  call.Secure = true;
  call.Target = "/installmanagedcertificate?c=" + DemoPkcs12(home) + "&p=demo";
  EXPECT_NE(HttpRequest(port, call).Body.find("\"success\":true"), std::string::npos);
  const std::string ca = ReadFile(home + "/.local/share/quillora-http/certs/ca.cer");
  // dpkg replaces the files under the running program, as an upgrade does.
  Unpack();
  call.Target = "/version";
  EXPECT_EQ(HttpRequest(port, call).Status, 200) << "the running program goes on";
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0) << first->Output();

  auto next = Start(kNobody, home, {});
  ASSERT_TRUE(next->WaitForOutput("listening on https")) << next->Output();
  port = ListeningPort(next->Output());
  EXPECT_EQ(ReadFile(home + "/.local/share/quillora-http/certs/ca.cer"), ca) << "the same CA";
  call.Target = "/getcertificates?raw=0";
  EXPECT_NE(HttpRequest(port, call).Body.find("Demo Signer"), std::string::npos) << "the managed certificate stays";
  next->Signal(SIGTERM);
  EXPECT_EQ(next->Wait(), 0) << next->Output();
}

}  // namespace
