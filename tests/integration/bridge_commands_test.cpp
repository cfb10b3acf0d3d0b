// Every bridge command over real HTTP against the recording fake component:
// parameters, the order of component calls, reply members, failure answers,
// pauses that are always resumed and temporary previews that never stay.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include <Poco/Zip/Compress.h>

#include "bridge/ShellHooks.h"
#include "server/SecretMask.h"
#include "support/BridgeFixture.h"

namespace {

namespace fs = std::filesystem;
using TCalls = std::vector<std::string>;

TqlxBytes Bytes(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }

THttpCall Call(const std::string& method, const std::string& target) {
  THttpCall call;
  call.Method = method;
  call.Target = target;
  return call;
}

// A multipart form body of (name, filename, content) parts.
struct TPart {
  // An empty FileName makes a plain form field: FormPost then leaves out the filename attribute.
  std::string Name, FileName, Content;
};
THttpCall FormPost(const std::string& target, const std::vector<TPart>& parts) {
  const std::string boundary = "----qlboundary7MA4YWxk";
  THttpCall call;
  call.Method = "POST";
  call.Target = target;
  call.ContentType = "multipart/form-data; boundary=" + boundary;
  // Each part opens with two dashes and the boundary, and the closing line adds two more dashes at
  // its end. Names and contents go in unescaped, so a quote in a name or the boundary inside a
  // content would break the form.
  for (const auto& p : parts) {
    call.Body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.Name + "\"";
    if (!p.FileName.empty()) call.Body += "; filename=\"" + p.FileName + "\"";
    call.Body += "\r\n\r\n" + p.Content + "\r\n";
  }
  call.Body += "--" + boundary + "--\r\n";
  return call;
}

// A ZIP archive whose entries are stored in the given order.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::ostringstream out;
  // The second argument tells Poco that the output can seek, which a string stream can.
  Poco::Zip::Compress zip(out, true);
  for (const auto& [name, content] : entries) {
    std::istringstream in(content);
    zip.addFile(in, Poco::DateTime(), Poco::Path(name));
  }
  // close writes the archive's central directory, so the text may be taken only after it.
  zip.close();
  return out.str();
}

// Takes the place of the program's window. Its monitor size differs from the one the tests give
// the fake component, so a reply shows which of the two was asked.
class TRecordingShell : public IQlShell {
 public:
  void RefreshDisplayManager() override { ++Refreshes; }
  void MonitorSize(int& width, int& height) override {
    width = 1920;
    height = 1080;
  }
  int Refreshes = 0;
};

// A test sets the fields of B.Fake, sends a request through Run, which unpacks the reply envelope,
// and then compares the reply and the calls the fake recorded. SetUp runs after B is constructed,
// so Previews() sees the bridge's files only if the temporary folder is looked up when a preview
// is made, not while B is being built.
class BridgeCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // The optional keeps an unset TMPDIR apart from an empty one, and it holds a copy because
    // setenv may invalidate the text getenv returned.
    FOldTmp = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", Tmp.Path().c_str(), 1);
  }
  void TearDown() override {
    // TearDown runs before the members are destroyed, so TMPDIR is restored while the Tmp folder
    // still exists.
    if (FOldTmp) ::setenv("TMPDIR", FOldTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

  TJson Run(const std::string& target) { return TBridgeFixture::Envelope(B.Get(target).Body); }
  TJson Run(const THttpCall& call) { return TBridgeFixture::Envelope(B.Call(call).Body); }
  std::string M() const { return B.MemoryBaseUrl(); }
  // Preview files left in the temporary folder.
  std::vector<std::string> Previews() const {
    // Only names that start with "~~" directly in Tmp count; a preview written to another folder
    // or under another name would not be noticed here.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(Tmp.Path()))
      if (e.path().filename().string().rfind("~~", 0) == 0) out.push_back(e.path().string());
    return out;
  }

  // The external name lets the memory URLs follow a Host other than loopback's.
  TBridgeFixture B{"ExternalDNSName=Signer.Example\r\n"};
  TTempDir Tmp;

 private:
  std::optional<std::string> FOldTmp;
};

// ---------------------------------------------------------------- version, readers, tablets

TEST_F(BridgeCommands, ReadersAndTabletsAreListedInTheComponentsOrder) {
  B.Fake->Readers = {{"Card A", false, true, "svc-1"}, {"Remote B", true, false, "svc-2"}};
  // The ids are given in hexadecimal and come back as decimal numbers: 0x56A is 1386 and 0xA1 is
  // 161.
  B.Fake->Tablets = {{100, 50, 0x56A, 0xA1, "STU-530", "Pad", 1024, true, false, 7, "M7"}};
  // Comparing the serialized text also pins the order of the members, and not just their values.
  EXPECT_EQ(JsonText(Run("/readers")["readers"]),
            "[{\"name\":\"Card A\",\"remote\":false,\"smartCard\":true,\"serviceId\":\"svc-1\"},"
            "{\"name\":\"Remote B\",\"remote\":true,\"smartCard\":false,\"serviceId\":\"svc-2\"}]");
  const auto tablets = Run("/getsupportedtablets?c=1");
  EXPECT_EQ(tablets["success"], true);
  EXPECT_EQ(JsonText(tablets["tablets"]),
            "[{\"signatureAreaWidth\":100,\"signatureAreaHeight\":50,\"vendorId\":1386,\"productId\":161,"
            "\"modelAsString\":\"STU-530\",\"name\":\"Pad\",\"maxPressure\":1024,\"isExternalDevice\":true,"
            "\"isTabletPC\":false,\"model\":7,\"modelId\":\"M7\"}]");
  EXPECT_EQ(B.Fake->CountOf("Core.GetSupportedTablets(true)"), 1);

  B.Fake->Readers.clear();
  const auto none = Run("/readers");
  // Having no reader is no failure: the member stays, as an empty array.
  EXPECT_EQ(none["success"], true);
  EXPECT_EQ(JsonText(none["readers"]), "[]");
}

TEST_F(BridgeCommands, TabletStatusWords) {
  // Codes outside 0 to 2 give an empty word, yet the reply still reports success with code 0.
  const std::pair<int, const char*> cases[] = {
      {0, "Unknown"}, {1, "Connected"}, {2, "Disconnected"}, {3, ""}, {-1, ""}};
  for (const auto& [status, word] : cases) {
    B.Fake->TabletStatus = status;
    const auto reply = Run("/tabletstatusbyid?v=1&p=2");
    EXPECT_EQ(reply["success"], true) << status;
    EXPECT_EQ(reply["successMessage"], word) << status;
    EXPECT_EQ(reply["errorCode"], 0) << status;
  }
}

// ---------------------------------------------------------------- sign

struct TSignCase {
  // Query is what follows "/sign?"; Action and Options are what Core.Execute must receive for it.
  const char* Name;
  std::string Query;
  int Action;
  std::string Options;
};

TEST_F(BridgeCommands, SignBuildsActionAndOptions) {
  // A missing, non-numeric or -1 action becomes 1 with BiometricData=1; added. The out-of-range 7
  // also becomes 1, but without that option. Parameters that are present but empty add nothing.
  // The options follow a fixed order whatever the order in the query, and the text of "e" comes
  // last exactly as given, with no semicolon added.
  const TSignCase cases[] = {
      {"a_missing", "f=d.pdf", 1, "BiometricData=1;"},
      {"a_word", "f=d.pdf&a=word", 1, "BiometricData=1;"},
      {"a_minus_one", "f=d.pdf&a=-1", 1, "BiometricData=1;"},
      {"a_zero", "f=d.pdf&a=0", 0, ""},
      {"a_one", "f=d.pdf&a=1", 1, ""},
      {"a_three_hex", "f=d.pdf&a=0x3", 3, ""},
      {"a_seven", "f=d.pdf&a=7", 1, ""},
      {"only_u_and_um", "f=d.pdf&u=http://up/x&um=PUT&uf=&usr=&usa=&usc=&upfn=&t=&s=&df=&e=", 1,
       "BiometricData=1;UploadUrl=http://up/x;UploadMethod=PUT;"},
      {"e_without_semicolon", "f=d.pdf&a=2&e=Reason=ok", 2, "Reason=ok"},
      {"all_in_table_order",
       "f=d.pdf&a=0&e=X=1;&um=POST&upfn=file&uf=out.pdf&df=dl.pdf&t=tmpl&s=schema&usc=text/xml&usa=act&"
       "usr=%3Csoap%3E&u=http://up",
       0,
       "UploadUrl=http://up;UploadSoapRequest=<soap>;UploadSoapAction=act;UploadSoapContentType=text/xml;"
       "BiometricSignatureDocumentSchema=schema;BiometricSignatureTemplateId=tmpl;DownloadFileName=dl.pdf;"
       "UploadFileName=out.pdf;UploadPostFieldName=file;UploadMethod=POST;X=1;"},
      {"values_unescaped", "f=&a=1&df=a%3Bb%3Dc", 1, "DownloadFileName=a;b=c;"},
  };
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    Run("/sign?" + c.Query);
    // The last row sends an empty f, so the component must be called with an empty file name;
    // every other row names d.pdf.
    const std::string file = c.Query.rfind("f=d.pdf", 0) == 0 ? "d.pdf" : "";
    EXPECT_EQ(B.Fake->CallsStartingWith("Core.Execute"),
              TCalls{"Core.Execute(" + file + ", " + std::to_string(c.Action) + ", 1, " + c.Options + ")"})
        << c.Name;
  }
}

TEST_F(BridgeCommands, SignSuccessListsSpecimensAndMemoryUrls) {
  B.Fake->ExecuteMessage = "signed";
  // The callback fills the memory while Execute runs, so the documents exist only once signing has
  // taken place. The guard is held because the request is being handled at that moment.
  B.Fake->OnExecute = [](TFakeComponent& f) {
    auto g = f.Guard();
    // The first specimen has no photo. The second one's photo is still named Photo2.jpg below,
    // because the number is the specimen's position counted from 1, not a count of photos.
    f.Specimens = {{Bytes("BM1"), {}, false}, {Bytes("BM2"), Bytes("JPG"), true}};
    f.SignedDocument = Bytes("%PDF signed");
    f.SpecimensFile = Bytes("PK");
  };
  const auto reply = Run("/sign?f=d.pdf");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["successMessage"], "signed");
  EXPECT_EQ(JsonText(reply["specimens"]),
            JsonText(TJson::array({{{"signature", M() + "Signature1.bmp"}},
                                   {{"signature", M() + "Signature2.bmp"}, {"photo", M() + "Photo2.jpg"}}})));
  EXPECT_EQ(reply["signedDocument"], M() + "signeddocument.pdf");
  EXPECT_EQ(reply["specimensFile"], M() + "specimens.zip");
  // The fake holds neither of these two items, so their members are left out entirely instead of
  // being empty.
  EXPECT_FALSE(reply.contains("document"));
  EXPECT_FALSE(reply.contains("signedDocumentFlat"));

  const auto calls = B.ComponentCalls();
  // The indexes below need this many calls; with fewer, the test stops here instead of reading
  // past the end.
  ASSERT_GE(calls.size(), 4u);
  // The pauses nest: the cursor is paused first and released last, with the display manager
  // inside. The two resumes must be the very last calls, after the bridge has asked the memory for
  // its items.
  EXPECT_EQ(calls[0], "CursorManager.SetPause(true)");
  EXPECT_EQ(calls[1], "DisplayManager.Pause()");
  EXPECT_EQ(calls[2], "Core.Execute(d.pdf, 1, 1, BiometricData=1;)");
  EXPECT_EQ(calls[calls.size() - 2], "DisplayManager.Resume()");
  EXPECT_EQ(calls.back(), "CursorManager.SetPause(false)");
}

TEST_F(BridgeCommands, SignWithoutSpecimensHasNoSpecimensMember) {
  B.Fake->Document = Bytes("%PDF");
  B.Fake->SignedDocumentFlat = Bytes("%PDF flat");
  const auto reply = Run("/sign?f=d.pdf");
  EXPECT_EQ(reply["success"], true);
  // With no specimens the member is absent, not an empty array, while each held document still
  // gets its own URL.
  EXPECT_FALSE(reply.contains("specimens"));
  EXPECT_EQ(reply["document"], M() + "document.pdf");
  EXPECT_EQ(reply["signedDocumentFlat"], M() + "signeddocumentflat.pdf");
}

TEST_F(BridgeCommands, SignRefusalReportsTheComponentsCode) {
  B.Fake->ExecuteResult = false;
  B.Fake->ExecuteMessage = "signer cancelled";
  B.Fake->LastErrorCode = 17;
  // A signed document from an earlier run is still in memory. The exact reply below shows that a
  // refused signing must not offer it as its result.
  B.Fake->SignedDocument = Bytes("old");
  const auto reply = Run("/sign?f=d.pdf");
  EXPECT_EQ(JsonText(reply),
            "{\"success\":false,\"errorMessage\":\"signer cancelled\",\"errorCode\":17,\"successMessage\":\"\"}");
  // The cursor must be released after a refusal just as after a success.
  EXPECT_EQ(B.ComponentCalls().back(), "CursorManager.SetPause(false)");
}

// ---------------------------------------------------------------- managed certificates

TEST_F(BridgeCommands, InstallAndUninstallReplyMembers) {
  B.Fake->InstallMessage = "";
  // The component's code is passed on even when the installation succeeded.
  B.Fake->LastErrorCode = 5;
  EXPECT_EQ(JsonText(Run("/installmanagedcertificate?c=/tmp/c.p12&p=pw")),
            "{\"success\":true,\"errorMessage\":\"\",\"errorCode\":5,\"successMessage\":\"\"}");
  EXPECT_EQ(B.Fake->CountOf("Core.InstallManagedCertificate(/tmp/c.p12, pw)"), 1);
  // The success text stays where callers read it and is where pages look too.
  B.Fake->InstallMessage = "Installed Mine";
  B.Fake->LastErrorCode = 0;
  EXPECT_EQ(JsonText(Run("/installmanagedcertificate?c=c.p12&p=pw")),
            "{\"success\":true,\"errorMessage\":\"Installed Mine\",\"errorCode\":0,"
            "\"successMessage\":\"Installed Mine\"}");

  // On failure the component's text goes to errorMessage alone, and successMessage stays empty.
  B.Fake->InstallResult = false;
  B.Fake->InstallMessage = "wrong password";
  B.Fake->LastErrorCode = 3;
  EXPECT_EQ(JsonText(Run("/installmanagedcertificate?c=c.p12&p=x")),
            "{\"success\":false,\"errorMessage\":\"wrong password\",\"errorCode\":3,\"successMessage\":\"\"}");

  // A refused removal says which certificate, with the component's code.
  B.Fake->UninstallResult = false;
  B.Fake->LastErrorCode = 203;
  EXPECT_EQ(JsonText(Run("/uninstallmanagedcertificate?n=Gone")),
            "{\"success\":false,\"errorMessage\":\"The managed certificate \\\"Gone\\\" was not removed\","
            "\"errorCode\":203,\"successMessage\":\"\"}");
  EXPECT_EQ(B.Fake->CountOf("Core.UninstallManagedCertificate(Gone)"), 1);
  // Without a name the component is still called, with an empty one; the bridge does not refuse
  // the request itself.
  Run("/uninstallmanagedcertificate");
  EXPECT_EQ(B.Fake->CountOf("Core.UninstallManagedCertificate()"), 1);
  B.Fake->UninstallResult = true;
  EXPECT_EQ(Run("/uninstallmanagedcertificate?n=Mine")["success"], true);
}

// A secret can come back in two ways: as the component's ordinary message, or as the text of an
// exception thrown by FailingMember.
struct TSecretCase {
  const char* Name;
  std::string Target;
  std::string FailingMember;  // empty: the component answers with the secret as its message
};

TEST_F(BridgeCommands, PasswordsAndPinsNeverLeaveInAReply) {
  // No character of this value is changed by URL or JSON escaping, so a plain search of the body
  // finds it wherever it appears.
  const std::string secret = "Pa55-word";
  B.Fake->InstallMessage = secret;
  B.Fake->VerifyMessage = secret;
  const TSecretCase cases[] = {
      {"install_message", "/installmanagedcertificate?c=c.p12&p=" + secret, ""},
      {"install_error", "/installmanagedcertificate?c=c.p12&p=" + secret, "Core.InstallManagedCertificate"},
      {"verify_message", "/verifydevice?r=rd&p=" + secret, ""},
      {"verify_error", "/verifydevice?r=rd&p=" + secret, "Core.VerifyDevice"},
      {"show_error", "/showdocumenttothesigner?f=/x.pdf&p=" + secret, "Core.ShowDocumentToTheSigner"},
      {"position_error", "/selectsignatureposition?f=/x.pdf&p=" + secret,
       "Core.GetAdvancedSignaturePositionFromFile"},
  };
  for (const auto& c : cases) {
    // A failure set for an earlier row would otherwise still be raised in this one.
    B.Fake->ClearFailures();
    if (!c.FailingMember.empty()) B.Fake->FailOn(c.FailingMember, secret);
    const auto body = B.Get(c.Target).Body;
    EXPECT_EQ(body.find(secret), std::string::npos) << c.Name << ": " << body;
    // The whole message equals the secret, so the whole message must be replaced by the mask.
    EXPECT_EQ(TBridgeFixture::Envelope(body)["errorMessage"], kSecretMask) << c.Name << ": " << body;
  }
}

TEST_F(BridgeCommands, ASecretInsideOtherWordsLeavesTheMessageAlone) {
  // Masking the letters of a short password would garble the message and
  // show the page which letters the password holds.
  const std::string message = "The password does not open the certificate file";
  B.Fake->InstallResult = false;
  B.Fake->InstallMessage = message;
  B.Fake->VerifyMessage = "No card in reader 1";
  // The letter "a" occurs inside "password" and "certificate", and the "1" of the next request
  // even stands as a word of its own in the message. Both texts must come back unchanged.
  EXPECT_EQ(Run("/installmanagedcertificate?c=c.p12&p=a")["errorMessage"], message);
  EXPECT_EQ(Run("/verifydevice?r=reader&p=1")["errorMessage"], "No card in reader 1");
}

// ---------------------------------------------------------------- memory documents

TEST_F(BridgeCommands, LoadDocumentByPathOrFromTheSignedDocument) {
  B.Fake->LoadMessage = "loaded from disk";
  auto reply = Run("/loaddocumentinmemory?f=/data/in.pdf");
  EXPECT_EQ(reply["success"], true);
  // The component's text is passed on in errorMessage even though the load succeeded.
  EXPECT_EQ(reply["errorMessage"], "loaded from disk");
  EXPECT_EQ(reply["document"], M() + "document.pdf");

  B.Fake->LoadResult = false;
  B.Fake->LoadMessage = "no such file";
  reply = Run("/loaddocumentinmemory?f=/data/missing.pdf");
  EXPECT_EQ(reply["success"], false);
  EXPECT_EQ(reply["errorMessage"], "no such file");
  EXPECT_FALSE(reply.contains("document"));

  // The signed document is recognized by its bare name and by its full memory URL, in both cases
  // whatever the case of the letters.
  for (const std::string& f : {std::string("signeddocument.pdf"), M() + "SignedDocument.PDF"}) {
    B.Fake->SignedDocument = Bytes("%PDF signed");
    B.Fake->ClearCalls();
    reply = Run("/loaddocumentinmemory?f=" + f);
    EXPECT_EQ(JsonText(reply), JsonText(TJson{{"success", true},
                                              {"errorMessage", ""},
                                              {"errorCode", 0},
                                              {"successMessage", ""},
                                              {"document", M() + "document.pdf"}}))
        << f;
    // Instead of reading a file, the bridge takes the signed document's buffer once and loads it
    // as the current document. "%PDF signed" is 11 bytes, the size the load call must show.
    EXPECT_EQ(B.Fake->CallsStartingWith("Memory.Get"), TCalls{"Memory.GetSignedDocumentBuffer()"}) << f;
    EXPECT_EQ(B.Fake->CallsStartingWith("Memory.Load"), TCalls{"Memory.LoadDocumentFromBuffer(<11 bytes>)"}) << f;
  }
}

// Every failure a page can meet says what failed and carries a code: the
// component's where it gave one, else the bridge's own.
TEST_F(BridgeCommands, EveryFailureCarriesAMessageAndACode) {
  // ComponentCode is what the component reports and Code what the page must receive. Where the
  // component gives 0, the bridge answers 1020 for an item not held, 1021 for a request that names
  // no document and 1022 for other refusals. The two dialog rows answer 1022 although the
  // component reports 7, so its code is not used there.
  struct Case {
    const char* Target;
    int ComponentCode;  // LastErrorCode after the call
    std::string Message;
    int Code;
  } cases[] = {
      {"/showdocumenttothesigner?f=/tmp/x.pdf", 105, "The document was not confirmed by the signer", 105},
      {"/showdocumenttothesigner?f=/tmp/x.pdf", 0, "The document was not confirmed by the signer", 1022},
      {"/showdocumenttothesigner?f=signeddocument.pdf", 0, "No signed document is held in memory", 1020},
      {"/showdocumenttothesigner", 0, "No document was named", 1021},
      {"/selectsignatureposition?f=/tmp/x.pdf", 105, "No signature position was chosen", 105},
      {"/selectsignatureposition?f=document.pdf", 0, "No document is held in memory", 1020},
      {"/selectsignatureposition?f=", 0, "No document was named", 1021},
      {"/uninstallmanagedcertificate?n=x", 0, "The managed certificate \"x\" was not removed", 1022},
      {"/settingshowui", 7, "The settings were not accepted", 1022},
      {"/showvideooptions", 7, "The video options were not accepted", 1022},
      {"/getphoto", 102, "No photo was taken", 102},
      {"/getbiometricdata", 103, "no tablet", 103},
      {"/loaddocumentinmemory?f=/tmp/none.pdf", 2, "cannot read /tmp/none.pdf", 2},
      {"/loaddocumentinmemory?f=signeddocument.pdf", 0, "No signed document is held in memory", 1020},
      {"/readdocumentarray", 0, "No document is held in memory", 1020},
      {"/readsigneddocumentarray", 0, "No signed document is held in memory", 1020},
      {"/readsigneddocumentflatarray", 0, "No flattened signed document is held in memory", 1020},
      {"/isdocumentinmemory", 0, "No document is held in memory", 1020},
  };
  // The other commands in the table rely on results that the fake starts with as failures; only
  // those that need a special result or text are set here.
  B.Fake->UninstallResult = false;
  B.Fake->BiometricMessage = "no tablet";
  B.Fake->LoadResult = false;
  B.Fake->LoadMessage = "cannot read /tmp/none.pdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Target);
    B.Fake->LastErrorCode = c.ComponentCode;
    const TJson reply = Run(c.Target);
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["errorMessage"], c.Message);
    EXPECT_EQ(reply["errorCode"], c.Code);
    EXPECT_EQ(reply["successMessage"], "");
  }
  // Raw replies keep their texts; the envelope members only add the reason.
  B.Fake->LastErrorCode = 102;
  // In raw form a photo that was not taken is this bare word, without message or code.
  EXPECT_EQ(B.Get("/getphoto?raw=1").Body, "@EXIT");
}

TEST_F(BridgeCommands, ClearAndAskForTheDocument) {
  EXPECT_EQ(JsonText(Run("/isdocumentinmemory")),
            "{\"success\":false,\"errorMessage\":\"No document is held in memory\",\"errorCode\":1020,"
            "\"successMessage\":\"\"}");
  B.Fake->Document = Bytes("%PDF");
  EXPECT_EQ(Run("/isdocumentinmemory")["document"], M() + "document.pdf");
  EXPECT_EQ(Run("/clearmemory")["success"], true);
  // The fake's own state is checked, so the command must really empty the memory and not merely
  // report success.
  EXPECT_FALSE(B.Fake->Document.has_value());
}

TEST_F(BridgeCommands, MemoryUrlsFollowTheHostHeader) {
  B.Fake->Document = Bytes("%PDF");
  THttpCall call;
  call.Target = "/isdocumentinmemory";
  call.Headers.Add("Host", "Signer.Example:8443");
  // The URL repeats the Host header as sent, with its capitals and its port.
  EXPECT_EQ(Run(call)["document"], "http://Signer.Example:8443/files/memory/document.pdf");
}

TEST(BridgeMemoryUrls, ProtocolIsTheOneThePageReachedTheServerWith) {
  // Equal ports would not give the split layout at all.
  const int http = FreeLoopbackPort();
  const int https = FreeLoopbackPort(http);
  const struct {
    const char* Name;
    std::string Settings;
    bool Secure;
    int Port;  // 0: the one port the server listens on
    std::string Protocol;
  } cases[] = {
      {"plain", "", false, 0, "http"},
      {"tls_everywhere", "SSLEnabled=1\r\n", true, 0, "https"},
      {"split_plain_port",
       "SSLEnabled=1\r\nDefaultPortHTTP=" + std::to_string(http) + "\r\nDefaultPortHTTPS=" +
           std::to_string(https) + "\r\n",
       false, http, "http"},
      {"split_tls_port",
       "SSLEnabled=1\r\nDefaultPortHTTP=" + std::to_string(http) + "\r\nDefaultPortHTTPS=" +
           std::to_string(https) + "\r\n",
       true, https, "https"},
  };
  // Each row starts its own server. The two split rows share their settings and differ only in the
  // port and connection used, so the protocol in the URL must come from the connection and not
  // from the settings.
  for (const auto& c : cases) {
    TBridgeFixture b(c.Settings);
    b.Fake->Document = Bytes("%PDF");
    const int port = c.Port ? c.Port : b.Port;
    THttpCall call;
    call.Target = "/isdocumentinmemory";
    call.Secure = c.Secure;
    const auto reply = TBridgeFixture::Envelope(HttpRequest(port, call).Body);
    EXPECT_EQ(reply["document"], c.Protocol + "://127.0.0.1:" + std::to_string(port) +
                                     "/files/memory/document.pdf")
        << c.Name;
  }
}

struct TArrayCase {
  // Item points to the field of the fake that holds this command's document, so one loop can fill
  // a different item for each row.
  const char* Path;
  std::optional<TqlxBytes> TFakeComponent::*Item;
};

TEST_F(BridgeCommands, ByteArraysHoldEveryByteOfTheirOwnItem) {
  const TArrayCase cases[] = {
      {"/readdocumentarray", &TFakeComponent::Document},
      {"/readsigneddocumentarray", &TFakeComponent::SignedDocument},
      {"/readsigneddocumentflatarray", &TFakeComponent::SignedDocumentFlat},
  };
  // The fixed seed makes the large content the same in every run, so a failure can be repeated.
  std::mt19937 random(7);
  TqlxBytes large(300 * 1024);
  for (auto& b : large) b = uint8_t(random());
  for (const auto& c : cases) {
    // Only the specimens file is held at first, so a command that answered with just any item in
    // memory would succeed here and fail the test. After that, only the row's own item is filled.
    B.Fake->Document = B.Fake->SignedDocument = B.Fake->SignedDocumentFlat = std::nullopt;
    B.Fake->SpecimensFile = Bytes("PK-not-this");
    auto reply = Run(c.Path);
    EXPECT_EQ(reply["success"], false) << c.Path;
    EXPECT_FALSE(reply.contains("content")) << c.Path;

    // An item that is held but empty must give success with an empty array, unlike a missing one.
    // The values 127, 128 and 255 would show bytes treated as signed characters.
    for (const TqlxBytes& bytes : {TqlxBytes{}, TqlxBytes{0, 1, 127, 128, 255}, large}) {
      (*B.Fake).*c.Item = bytes;
      reply = Run(c.Path);
      EXPECT_EQ(reply["success"], true) << c.Path;
      // The conversion below throws if the member is not an array, so the test stops here first.
      ASSERT_TRUE(reply["content"].is_array()) << c.Path;
      EXPECT_EQ(reply["content"].get<TqlxBytes>(), bytes) << c.Path << " size " << bytes.size();
    }
  }
  // The flattened document still holds the large content from the last row. HEAD must announce the
  // length of the body that GET sends, without sending it.
  const auto head = B.Call(Call("HEAD", "/readsigneddocumentflatarray"));
  EXPECT_EQ(head.Status, 200);
  EXPECT_EQ(head.Body, "");
  EXPECT_EQ(head.Headers.Get("Content-Length"), std::to_string(B.Get("/readsigneddocumentflatarray").Body.size()));
}

struct TUploadCase {
  // Status serves two purposes: it is the answer the fake HTTP client gives, and 0 means that the
  // item is not put into memory at all.
  const char* Name;
  std::string Path;
  int Status;  // the HTTP client's answer; 0: the item is not held
  bool Success;
  int ErrorCode;
  std::string Call;  // the recorded upload call, empty when none
};

TEST_F(BridgeCommands, UploadRuleAndArguments) {
  const std::string q = "?u=http://up/in&uf=s.pdf&upfn=file&usr=&usa=&usc=&um=put&uz=1";
  // Statuses below 400 count as success, so 399 passes and 400 fails. In the recorded calls, "put"
  // in lower case becomes method 1, while POST or no method becomes 0. The last flag is true only
  // for uz=1, so uz=true gives false. The specimens go through UploadBuffer, which takes no such
  // flag. A missing item is answered with 404 and nothing is uploaded.
  const TUploadCase cases[] = {
      {"signed_200", "/uploadsigneddocumentfrommemory" + q, 200, true, 0,
       "HttpClient.UploadBuffer2(<3 bytes>, http://up/in, s.pdf, file, , , , 1, true)"},
      {"signed_399", "/uploadsigneddocumentfrommemory" + q, 399, true, 0,
       "HttpClient.UploadBuffer2(<3 bytes>, http://up/in, s.pdf, file, , , , 1, true)"},
      {"flat_400", "/uploadsigneddocumentflatfrommemory?u=x&um=POST&uz=true", 400, false, 400,
       "HttpClient.UploadBuffer2(<3 bytes>, x, , , , , , 0, false)"},
      {"specimens_500", "/uploadspecimensfrommemory?u=x&usr=%3Cr%2F%3E&usa=A&usc=text/xml&uz=1", 500, false, 500,
       "HttpClient.UploadBuffer(<3 bytes>, x, , , <r/>, A, text/xml, 0)"},
      {"signed_missing", "/uploadsigneddocumentfrommemory" + q, 0, false, 404, ""},
      {"flat_missing", "/uploadsigneddocumentflatfrommemory" + q, 0, false, 404, ""},
      {"specimens_missing", "/uploadspecimensfrommemory" + q, 0, false, 404, ""},
  };
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    const std::optional<TqlxBytes> held = c.Status ? std::optional(Bytes("abc")) : std::nullopt;
    B.Fake->SignedDocument = B.Fake->SignedDocumentFlat = B.Fake->SpecimensFile = held;
    B.Fake->UploadStatus = c.Status;
    B.Fake->UploadMessage = "stored";
    const auto reply = Run(c.Path);
    EXPECT_EQ(reply["success"], c.Success) << c.Name;
    EXPECT_EQ(reply["errorCode"], c.ErrorCode) << c.Name;
    // A failure's text is built from the code, as in HTTP_RESULT=500; the message "stored" from
    // the HTTP client must then appear nowhere.
    EXPECT_EQ(reply["errorMessage"], c.Success ? "" : "HTTP_RESULT=" + std::to_string(c.ErrorCode)) << c.Name;
    EXPECT_EQ(reply["successMessage"], c.Success ? "stored" : "") << c.Name;
    EXPECT_EQ(B.Fake->CallsStartingWith("HttpClient.Upload"), c.Call.empty() ? TCalls{} : TCalls{c.Call})
        << c.Name;
  }
}

// ---------------------------------------------------------------- certificates

TEST_F(BridgeCommands, CertificatesWithNamePartsAndDates) {
  using namespace std::chrono;
  TFakeCertificate cert;
  cert.Subject = {"IT", "RM", "Roma", "Org", "Unit", "Mario Rossi", "m@r.it", "SN1", "Mario", "Rossi"};
  cert.Issuer.CommonName = "CA";
  cert.NotRepudiation = true;
  // The time is one minute before midnight, and the date must still read 01012024: the reply keeps
  // the day, written as day, month and year with leading zeros, and drops the time.
  cert.ValidFrom = sys_days{year{2024} / January / 1} + hours{23} + minutes{59};
  cert.ValidTo = sys_days{year{2027} / March / 5};
  // The second certificate is empty, and its subject must still have all ten members.
  B.Fake->Certificates = {cert, TFakeCertificate{}};
  const auto reply = Run("/getcertificates");
  // With no selection in the query, the token carries the index -1 and three empty names.
  EXPECT_EQ(B.Fake->CountOf("Core.GetCertificates(Token(-1, , , ))"), 1);
  EXPECT_EQ(reply["success"], true);
  ASSERT_EQ(reply["certificates"].size(), 2u);
  const auto& first = reply["certificates"][0];
  EXPECT_EQ(JsonText(first["subject"]),
            "{\"country\":\"IT\",\"stateOrProvince\":\"RM\",\"locality\":\"Roma\",\"organization\":\"Org\","
            "\"organizationUnit\":\"Unit\",\"commonName\":\"Mario Rossi\",\"emailAddress\":\"m@r.it\","
            "\"serialNumber\":\"SN1\",\"name\":\"Mario\",\"surname\":\"Rossi\"}");
  EXPECT_EQ(first["issuer"]["commonName"], "CA");
  EXPECT_EQ(first["issuer"].size(), 10u);
  EXPECT_EQ(first["validFrom"], "01012024");
  EXPECT_EQ(first["validTo"], "05032027");
  EXPECT_EQ(first["notRepudiation"], true);
  EXPECT_EQ(first["isDemo"], false);
  EXPECT_EQ(reply["certificates"][1]["subject"].size(), 10u);
}

TEST_F(BridgeCommands, CertificateSelectionAndErrorCodes) {
  // An index that is not a number falls back to -1, and the names are still passed on.
  Run("/getcertificates?ci=abc&cn=Name&rn=Reader&un=User");
  EXPECT_EQ(B.Fake->CountOf("Core.GetCertificates(Token(-1, Name, Reader, User))"), 1);
  Run("/getcertificates?ci=2");
  EXPECT_EQ(B.Fake->CountOf("Core.GetCertificates(Token(2, , , ))"), 1);

  B.Fake->CertificatesMessage = "reader locked";
  B.Fake->LastErrorCode = 8;
  // The certificates member stays in a failed reply, as an empty array.
  EXPECT_EQ(JsonText(Run("/getcertificates")),
            "{\"success\":false,\"errorMessage\":\"reader locked\",\"errorCode\":8,\"successMessage\":\"\","
            "\"certificates\":[]}");
  // For a negative code the component's message is dropped and the code becomes 0, but success is
  // still false.
  B.Fake->LastErrorCode = -2;
  EXPECT_EQ(JsonText(Run("/getcertificates")),
            "{\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,\"successMessage\":\"\",\"certificates\":[]}");
}

// ---------------------------------------------------------------- display, settings, monitors

TEST_F(BridgeCommands, DisplayManagerActions) {
  // Action names are matched without regard to case, and ad is true only for "1", so ad=true gives
  // false. Unknown actions, an empty query and a reset with no shell set reach no component
  // member, yet they still report success.
  struct TCase {
    const char* Query;
    TCalls Calls;
  } cases[] = {
      {"a=status", {"DisplayManager.IsPlaying"}},
      {"a=PAUSE", {"DisplayManager.Pause()"}},
      {"a=resume", {"DisplayManager.Resume()"}},
      {"a=show&i=/img/a.png&ad=1",
       {"DisplayManager.SetAutoDetectTablet(true)", "DisplayManager.ShowSlides(Slides(/img/a.png:4), 10)"}},
      {"a=show&i=b.jpg&ad=true",
       {"DisplayManager.SetAutoDetectTablet(false)", "DisplayManager.ShowSlides(Slides(b.jpg:4), 10)"}},
      {"a=reset", {}},
      {"a=dance", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    const auto reply = Run(std::string("/displaymanager?") + c.Query);
    EXPECT_EQ(reply["success"], true) << c.Query;
    // The whole list is compared, so an additional call to the component would fail the row too.
    EXPECT_EQ(B.ComponentCalls(), c.Calls) << c.Query;
  }
  B.Fake->IsPlaying = true;
  EXPECT_EQ(Run("/displaymanager?a=Status")["isPlaying"], true);

  TRecordingShell shell;
  // A reset is carried out by the shell, not by the component, so it has an effect only once a
  // shell is set.
  B.Server->SetShell(&shell);
  Run("/displaymanager?a=Reset");
  EXPECT_EQ(shell.Refreshes, 1);
  // The shell is a local object and the server lives on until the fixture is destroyed, so the
  // pointer must be taken back before the test returns.
  B.Server->SetShell(nullptr);
}

TEST_F(BridgeCommands, MonitorInfoFromTheShellOrTheComponent) {
  // With no shell set the size comes from the component. Once a shell is set its 1920 by 1080 must
  // win over these values.
  B.Fake->MonitorWidth = 800;
  B.Fake->MonitorHeight = 600;
  auto reply = Run("/monitorinfo");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["monitorWidth"], 800);
  EXPECT_EQ(reply["monitorHeight"], 600);

  TRecordingShell shell;
  B.Server->SetShell(&shell);
  EXPECT_EQ(B.Get("/monitorinfo?raw=1").Body, "1920|1080");
  B.Server->SetShell(nullptr);
}

TEST_F(BridgeCommands, DialogsAndMonitorSwitches) {
  EXPECT_EQ(Run("/settingshowui")["success"], false);
  B.Fake->ShowUIResult = true;
  EXPECT_EQ(Run("/settingshowui")["success"], true);
  // The count includes the first, refused request: the dialog was opened both times.
  EXPECT_EQ(B.Fake->CountOf("Setting.ShowUIOnTop(0)"), 2);

  B.Fake->ShowVideoOptionsResult = true;
  EXPECT_EQ(Run("/showvideooptions")["success"], true);

  EXPECT_EQ(Run("/turnoffallsecondarymonitors")["success"], true);
  EXPECT_EQ(Run("/turnonallsecondarymonitors")["success"], true);
  EXPECT_EQ(B.Fake->CallsStartingWith("MonitorManager.Turn"),
            (TCalls{"MonitorManager.TurnOffAllSecondaryMonitors()", "MonitorManager.TurnOnAllSecondaryMonitors()"}));
}

TEST_F(BridgeCommands, WriteSettingPassesTheFirstZipEntryAndKeepsTheDefaults) {
  const std::string xml = "<settings a=\"1\"/>";
  // The entry to be used comes first in the archive but last in the alphabet, so picking by sorted
  // name would pass the wrong one.
  const std::string zip = Zip({{"z-settings.xml", xml}, {"a-readme.txt", "not this"}});
  struct TCase {
    const char* Name;
    THttpCall Call;
    // The XML may arrive packed or plain, and the field is found whatever its case, as "Setting"
    // shows. An empty field, a form without the field and a request without a form must not reach
    // the component.
    std::string Passed;  // "" when nothing reaches the component
  } cases[] = {
      {"zip", FormPost("/writesetting", {{"setting", "s.zip", zip}}), xml},
      {"plain_xml", FormPost("/writesetting", {{"x", "", "1"}, {"Setting", "s.xml", xml}}), xml},
      {"empty_field", FormPost("/writesetting", {{"setting", "s.xml", ""}}), ""},
      {"no_field", FormPost("/writesetting", {{"other", "o.xml", xml}}), ""},
      {"no_form", Call("GET", "/writesetting"), ""},
  };
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    // Emptied for each row, so that a row passing nothing cannot show the bytes of an earlier one.
    B.Fake->LastXMLBuffer.clear();
    // The reply is the same in every row, whether or not the XML was passed on, so only the
    // recorded call and the buffer tell the rows apart.
    EXPECT_EQ(JsonText(Run(c.Call)),
              "{\"success\":false,\"errorMessage\":\"\",\"errorCode\":0,\"successMessage\":\"\"}")
        << c.Name;
    EXPECT_EQ(B.Fake->CallsStartingWith("Setting.LoadFromXMLBuffer").size(), c.Passed.empty() ? 0u : 1u) << c.Name;
    EXPECT_EQ(std::string(B.Fake->LastXMLBuffer.begin(), B.Fake->LastXMLBuffer.end()), c.Passed) << c.Name;
  }
}

// ---------------------------------------------------------------- devices and capture

TEST_F(BridgeCommands, VerifyDeviceReportsMessageAndCodeOnFailure) {
  B.Fake->VerifyMessage = "locked";
  B.Fake->LastErrorCode = 12;
  EXPECT_EQ(JsonText(Run("/verifydevice?r=Reader&p=1234")),
            "{\"success\":false,\"errorMessage\":\"locked\",\"errorCode\":12,\"successMessage\":\"\"}");
  // The message "locked" and the code 12 are still set in the fake, but a successful reply must
  // leave both out.
  B.Fake->VerifyResult = true;
  EXPECT_EQ(JsonText(Run("/verifydevice?r=Reader&p=1234")),
            "{\"success\":true,\"errorMessage\":\"\",\"errorCode\":0,\"successMessage\":\"\"}");
  EXPECT_EQ(B.Fake->CountOf("Core.VerifyDevice(Reader, 1234)"), 2);
}

TEST_F(BridgeCommands, PhotoAsBase64) {
  B.Fake->PhotoResult = true;
  // In Base64 the bytes FF D8 FF become "/9j/", and E0 with the letter J becomes "4Eo" plus one
  // padding sign. The values above 127 would show a wrong treatment of signed characters.
  B.Fake->PhotoBytes = {0xFF, 0xD8, 0xFF, 0xE0, 'J'};
  const auto reply = Run("/getphoto?s=1");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["photo"], "/9j/4Eo=");
  EXPECT_EQ(B.Fake->CountOf("Core.GetPhotoBuffer(true)"), 1);
  // A photo taken but without bytes gives an empty member; a photo not taken gives no member at
  // all.
  B.Fake->PhotoBytes.clear();
  EXPECT_EQ(Run("/getphoto")["photo"], "");
  B.Fake->PhotoResult = false;
  EXPECT_FALSE(Run("/getphoto").contains("photo"));
}

TEST_F(BridgeCommands, BiometricDataFromQueryOrForm) {
  B.Fake->BiometricData = "BIO-DATA";
  auto reply = Run("/getbiometricdata?p=opts&r=1");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(reply["biometricData"], "BIO-DATA");
  // Only the display manager is paused here, not the cursor. The data is turned into text after
  // the resume, so the display does not wait for it.
  EXPECT_EQ(B.ComponentCalls(), (TCalls{"DisplayManager.Pause()", "Core.GetBiometricData(<0 bytes>, opts, true)",
                                        "DisplayManager.Resume()", "BiometricData.AsString"}));

  B.Fake->ClearCalls();
  const std::string bitmap = "BM-background";
  // The form fields win over the same names in the query: p becomes "form opts", with its percent
  // escape decoded, and r becomes false. The background is unpacked from the archive, so the
  // component receives the 13 bytes of "BM-background".
  reply = Run(FormPost("/getbiometricdata?p=query&r=1",
                       {{"p", "", "form%20opts"}, {"r", "", "0"}, {"bkg", "b.zip", Zip({{"b.bmp", bitmap}})}}));
  EXPECT_EQ(B.Fake->CallsStartingWith("Core.GetBiometricData"),
            TCalls{"Core.GetBiometricData(<13 bytes>, form opts, false)"});

  B.Fake->BiometricData.reset();
  B.Fake->ExitCode = 0;
  EXPECT_EQ(Run("/getbiometricdata")["success"], false);
}

struct TRawCase {
  const char* Name;
  // The rows share one fake and run in order, so each Setup must set every field its own result
  // depends on; values from earlier rows remain.
  std::function<void(TFakeComponent&)> Setup;
  THttpCall Call;
  std::string Text;
};

TEST_F(BridgeCommands, RawTexts) {
  const auto get = [](const std::string& t) { return Call("GET", t); };
  // The raw status is "1" whether or not slides are playing. Missing biometric data gives "@EXIT"
  // when the exit code is 1 and an empty text when it is 0. The last row shows that the raw flag
  // may also come from a form field.
  const TRawCase cases[] = {
      {"display_status_playing", [](TFakeComponent& f) { f.IsPlaying = true; }, get("/displaymanager?raw=1&a=status"), "1"},
      {"display_status_stopped", [](TFakeComponent& f) { f.IsPlaying = false; }, get("/displaymanager?raw=1&a=STATUS"), "1"},
      {"display_pause", [](TFakeComponent&) {}, get("/displaymanager?raw=1&a=pause"), ""},
      {"video_true", [](TFakeComponent& f) { f.ShowVideoOptionsResult = true; }, get("/showvideooptions?raw=1"), "1"},
      {"video_false", [](TFakeComponent& f) { f.ShowVideoOptionsResult = false; }, get("/showvideooptions?raw=1"), ""},
      {"photo", [](TFakeComponent& f) { f.PhotoResult = true; f.PhotoBytes = {'a', 'b', 'c'}; }, get("/getphoto?raw=1"), "YWJj"},
      {"photo_none", [](TFakeComponent& f) { f.PhotoResult = false; }, get("/getphoto?raw=1"), "@EXIT"},
      {"monitor", [](TFakeComponent& f) { f.MonitorWidth = 1920; f.MonitorHeight = 1080; }, get("/monitorinfo?raw=1"), "1920|1080"},
      {"bio", [](TFakeComponent& f) { f.BiometricData = "B/1"; }, get("/getbiometricdata?raw=1"), "B/1"},
      {"bio_exit", [](TFakeComponent& f) { f.BiometricData.reset(); f.ExitCode = 1; }, get("/getbiometricdata?raw=1"), "@EXIT"},
      {"bio_none", [](TFakeComponent& f) { f.BiometricData.reset(); f.ExitCode = 0; }, get("/getbiometricdata?raw=1"), ""},
      {"bio_form_raw", [](TFakeComponent& f) { f.BiometricData = "F"; },
       FormPost("/getbiometricdata", {{"raw", "", "1"}}), "F"},
  };
  for (const auto& c : cases) {
    c.Setup(*B.Fake);
    const auto reply = B.Call(c.Call);
    EXPECT_EQ(reply.Body, c.Text) << c.Name;
    // Every raw answer has this type, even an empty one.
    EXPECT_EQ(reply.Headers.Get("Content-Type"), "text/plain; charset=ISO-8859-1") << c.Name;
  }
}

// ---------------------------------------------------------------- documents shown to the signer

struct TPreviewCase {
  const char* Name;
  std::string Path;  // command and f
  std::string SaveCall;  // the memory save, empty when none
  std::string Shown;     // the file the component opens; "<temp>" for a preview file, "" for none
};

TEST_F(BridgeCommands, MemoryDocumentsAreShownThroughTemporaryCopies) {
  // A bare name or a full memory URL, in any case, is shown through a temporary copy, but a
  // partial path such as memory/document.pdf is passed on as an ordinary file name. The position
  // command copies only the current document; names of the signed one reach the component
  // unchanged.
  const TPreviewCase cases[] = {
      {"bare_document", "/showdocumenttothesigner?f=document.pdf", "Memory.SaveDocumentToFile", "<temp>"},
      {"url_document_capitals", "/showdocumenttothesigner?f=" + M() + "DOCUMENT.PDF", "Memory.SaveDocumentToFile", "<temp>"},
      {"signed", "/showdocumenttothesigner?f=SignedDocument.pdf", "Memory.SaveSignedDocumentToFile", "<temp>"},
      {"flat_url", "/showdocumenttothesigner?f=" + M() + "signeddocumentflat.pdf", "Memory.SaveSignedDocumentFlatToFile", "<temp>"},
      {"path", "/showdocumenttothesigner?f=/srv/a.pdf", "", "/srv/a.pdf"},
      {"partial_name", "/showdocumenttothesigner?f=memory/document.pdf", "", "memory/document.pdf"},
      {"position_document", "/selectsignatureposition?f=document.pdf", "Memory.SaveDocumentToFile", "<temp>"},
      {"position_signed_unchanged", "/selectsignatureposition?f=signeddocument.pdf", "", "signeddocument.pdf"},
      {"position_signed_url_unchanged", "/selectsignatureposition?f=" + M() + "signeddocument.pdf", "",
       M() + "signeddocument.pdf"},
  };
  B.Fake->Document = Bytes("%PDF doc");
  B.Fake->SignedDocument = Bytes("%PDF signed");
  B.Fake->SignedDocumentFlat = Bytes("%PDF flat");
  B.Fake->ShowDocumentResult = true;
  for (const auto& c : cases) {
    B.Fake->ClearCalls();
    const auto reply = Run(c.Path + "&p=pdfpw");
    // The command is told from the start of the path: "/show" leads to one component member,
    // otherwise the position member is expected.
    const auto shows = B.Fake->CallsStartingWith(
        c.Path.rfind("/show", 0) == 0 ? "Core.ShowDocumentToTheSigner(" : "Core.GetAdvancedSignaturePositionFromFile(");
    ASSERT_EQ(shows.size(), 1u) << c.Name;
    const auto saves = B.Fake->CallsStartingWith("Memory.Save");
    if (c.Shown == "<temp>") {
      ASSERT_EQ(saves.size(), 1u) << c.Name;
      // Takes the text between the parentheses of the recorded call: it starts after the opening
      // one, and the length leaves out the closing one at the end.
      const std::string file = saves[0].substr(saves[0].find('(') + 1, saves[0].size() - saves[0].find('(') - 2);
      EXPECT_EQ(saves[0], c.SaveCall + "(" + file + ")") << c.Name;
      // Tmp.Path() ends in a slash, so its parent_path is the folder itself without the slash. The
      // copy must lie directly in that folder.
      EXPECT_EQ(fs::path(file).parent_path(), fs::path(Tmp.Path()).parent_path()) << c.Name;
      EXPECT_EQ(fs::path(file).filename().string().substr(0, 2), "~~") << c.Name;
      EXPECT_EQ(fs::path(file).extension(), ".pdf") << c.Name;
      // Both searches give the same position only if the file name follows the opening parenthesis
      // at once, so it is the first argument and the password the second. If the text is missing,
      // the first search gives npos and the check fails.
      EXPECT_EQ(shows[0].find("(" + file + ", pdfpw"), shows[0].find('(')) << c.Name;
    } else {
      EXPECT_TRUE(saves.empty()) << c.Name;
      EXPECT_EQ(shows[0].find("(" + c.Shown + ", pdfpw"), shows[0].find('(')) << c.Name;
    }
    EXPECT_EQ(Previews(), std::vector<std::string>{}) << c.Name;
  }
}

TEST_F(BridgeCommands, PreviewHoldsTheDocumentWhileShownAndIsGoneAfterwards) {
  B.Fake->SignedDocument = Bytes("%PDF signed bytes");
  B.Fake->ShowDocumentResult = true;
  // The component is held inside the call so that the copy can be examined while it is being
  // shown. The request needs its own thread because it does not return until the release.
  B.Fake->BlockOn("Core.ShowDocumentToTheSigner");
  TJson reply;
  std::thread request([&] { reply = Run("/showdocumenttothesigner?f=" + M() + "signeddocument.pdf&bo=OK&bc=No&pm=1"); });
  ASSERT_TRUE(B.Fake->WaitUntilBlocked("Core.ShowDocumentToTheSigner"));
  // The name is noted now, since the file must be gone by the time the recorded call is compared
  // with it.
  const auto previews = Previews();
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(ReadFile(previews[0]), "%PDF signed bytes");
  B.Fake->Release("Core.ShowDocumentToTheSigner");
  // The reply is written by the other thread and may be read only after the join, which itself can
  // finish only after the release above.
  request.join();
  EXPECT_EQ(reply["success"], true);
  // The empty second argument is the password that was not sent; then come the two button texts,
  // and pm=1 as true.
  EXPECT_EQ(B.Fake->CountOf("Core.ShowDocumentToTheSigner(" + previews[0] + ", , OK, No, true)"), 1);
  EXPECT_EQ(Previews(), std::vector<std::string>{});
  const auto calls = B.ComponentCalls();
  // The cursor pause must enclose everything else, with the resume recorded last.
  EXPECT_EQ(calls.front(), "CursorManager.SetPause(true)");
  EXPECT_EQ(calls.back(), "CursorManager.SetPause(false)");
}

TEST_F(BridgeCommands, MissingMemoryDocumentIsRefusedWithoutTheComponent) {
  // The memory is empty at the start of a test, so both names refer to an item that is not held.
  // The refusal must come before the component is called and leave no file behind.
  for (const char* target : {"/showdocumenttothesigner?f=document.pdf", "/selectsignatureposition?f=Document.pdf"}) {
    B.Fake->ClearCalls();
    EXPECT_EQ(Run(target)["success"], false) << target;
    EXPECT_TRUE(B.Fake->CallsStartingWith("Core.Show").empty()) << target;
    EXPECT_TRUE(B.Fake->CallsStartingWith("Core.GetAdvanced").empty()) << target;
    EXPECT_EQ(Previews(), std::vector<std::string>{}) << target;
  }
}

TEST_F(BridgeCommands, SignaturePositionMembers) {
  // The fake's rectangle gives left before top, while the reply lists top first: 10 is left and 20
  // is top.
  B.Fake->SignaturePosition = TFakePdfRect{10, 20, 150, 40, 2, "Sig1"};
  const auto reply = Run("/selectsignatureposition?f=/a.pdf");
  EXPECT_EQ(reply["success"], true);
  EXPECT_EQ(JsonText(reply["position"]),
            "{\"top\":20,\"left\":10,\"width\":150,\"height\":40,\"page\":2,\"fieldname\":\"Sig1\"}");
  B.Fake->SignaturePosition.reset();
  EXPECT_FALSE(Run("/selectsignatureposition?f=/a.pdf").contains("position"));
}

// ---------------------------------------------------------------- a component that throws

struct TThrowCase {
  // Member is the start of the recorded name of the call that throws; Afterwards lists only the
  // resumes that must follow it.
  THttpCall Call;
  std::string Member;
  TCalls Afterwards;  // calls that must still come after the failure, in order
};

TEST_F(BridgeCommands, ComponentThatThrowsInEachCommand) {
  const auto get = [](const std::string& t) { return Call("GET", t); };
  // The order matters: the display manager resumes first and the cursor last, the reverse of the
  // order in which they were paused.
  const TCalls resumeBoth = {"DisplayManager.Resume()", "CursorManager.SetPause(false)"};
  // Signing appears twice: it must resume both when Execute itself throws and when a later memory
  // query does. Showing a document also fails at two points, while the copy is saved and while it
  // is shown. Commands that pause nothing have an empty list.
  const std::vector<TThrowCase> cases = {
      {get("/version"), "Core.Version", {}},
      {get("/readers"), "Core.GetReaders", {}},
      {get("/getsupportedtablets"), "Core.GetSupportedTablets", {}},
      {get("/sign?f=d.pdf"), "Core.Execute", resumeBoth},
      {get("/sign?f=d.pdf"), "Memory.SignedDocumentExists", resumeBoth},
      {get("/installmanagedcertificate"), "Core.InstallManagedCertificate", {}},
      {get("/uninstallmanagedcertificate"), "Core.UninstallManagedCertificate", {}},
      {get("/tabletstatusbyid"), "Core.TabletStatusById", {}},
      {get("/clearmemory"), "Memory.Clear", {}},
      {get("/loaddocumentinmemory?f=x"), "Memory.LoadDocumentFromFile", {}},
      {get("/isdocumentinmemory"), "Memory.DocumentExists", {}},
      {get("/uploadsigneddocumentfrommemory"), "HttpClient.UploadBuffer2", {}},
      {get("/readsigneddocumentarray"), "Memory.GetSignedDocumentBuffer", {}},
      {get("/readdocumentarray"), "Memory.GetDocumentBuffer", {}},
      {get("/uploadsigneddocumentflatfrommemory"), "HttpClient.UploadBuffer2", {}},
      {get("/readsigneddocumentflatarray"), "Memory.GetSignedDocumentFlatBuffer", {}},
      {get("/uploadspecimensfrommemory"), "HttpClient.UploadBuffer", {}},
      {get("/getcertificates"), "Core.GetCertificates", {}},
      {get("/displaymanager?a=show&i=x.png"), "DisplayManager.ShowSlides", {}},
      {FormPost("/writesetting", {{"setting", "s.xml", "<s/>"}}), "Setting.LoadFromXMLBuffer", {}},
      {get("/showvideooptions"), "Setting.ShowVideoOptions", {}},
      {get("/settingshowui"), "Setting.ShowUIOnTop", {}},
      {get("/verifydevice"), "Core.VerifyDevice", {}},
      {get("/getphoto"), "Core.GetPhotoBuffer", {}},
      {get("/monitorinfo"), "MonitorManager.MonitorWidth", {}},
      {get("/getbiometricdata"), "Core.GetBiometricData", {"DisplayManager.Resume()"}},
      {get("/showdocumenttothesigner?f=document.pdf"), "Core.ShowDocumentToTheSigner", resumeBoth},
      {get("/showdocumenttothesigner?f=document.pdf"), "Memory.SaveDocumentToFile", resumeBoth},
      {get("/selectsignatureposition?f=document.pdf"), "Core.GetAdvancedSignaturePositionFromFile", {}},
      {get("/turnoffallsecondarymonitors"), "MonitorManager.TurnOffAllSecondaryMonitors", {}},
      {get("/turnonallsecondarymonitors"), "MonitorManager.TurnOnAllSecondaryMonitors", {}},
  };
  for (const auto& c : cases) {
    const std::string name = c.Call.Target + " / " + c.Member;
    B.Fake->ClearFailures();
    B.Fake->ClearCalls();
    // Everything is held in memory, so that no command is refused for a missing item before it
    // reaches the member meant to throw.
    B.Fake->Document = B.Fake->SignedDocument = B.Fake->SignedDocumentFlat = B.Fake->SpecimensFile = Bytes("%PDF");
    // Signing asks for its result documents only after a successful Execute, which the row failing
    // in Memory.SignedDocumentExists needs.
    B.Fake->ExecuteResult = true;
    B.Fake->FailOn(c.Member, "component failed: " + c.Member);
    const auto reply = Run(c.Call);
    EXPECT_EQ(reply["success"], false) << name;
    // An exception from the component always gives the code 1000 with its own text, whichever
    // member threw it.
    EXPECT_EQ(reply["errorCode"], 1000) << name;
    EXPECT_EQ(reply["errorMessage"], "component failed: " + c.Member) << name;

    const auto calls = B.ComponentCalls();
    std::size_t failed = 0;
    while (failed < calls.size() && calls[failed].rfind(c.Member, 0) != 0) ++failed;
    // Without this stop, the iterator below would be moved past the end of the list when the
    // member was never called.
    ASSERT_LT(failed, calls.size()) << name << ": the failing member was never called";
    const TCalls after(calls.begin() + std::ptrdiff_t(failed) + 1, calls.end());
    // Other calls after the failure are allowed and filtered out; only the resumes and their order
    // are compared, so a missing or repeated one fails the row.
    TCalls resumes;
    for (const auto& line : after)
      if (line == "DisplayManager.Resume()" || line == "CursorManager.SetPause(false)") resumes.push_back(line);
    EXPECT_EQ(resumes, c.Afterwards) << name;
    // This also covers the row where saving the copy fails: no preview file may stay behind then
    // either.
    EXPECT_EQ(Previews(), std::vector<std::string>{}) << name;
  }
  EXPECT_FALSE(B.Fake->CursorPaused);
}

}  // namespace
