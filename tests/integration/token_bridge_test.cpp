// Smart cards and tokens through the real bridge over loopback, with the
// built-in component on a real token stack: SoftHSM2 tokens made by each
// test, reached through p11-kit (SoftHSM2's registered module) or by path
// through the tests' forwarding module, which counts PIN tries, locks after
// three, and plays a pinpad or a token pulled out. Signed documents are
// checked with pdfsig and qpdf --check.
#include <gtest/gtest.h>

#include <Poco/URI.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>

#include "Imports/QLComManager.h"
#include "bridge/QlHTTPServer.h"
#include "component/BuiltinComponent.h"
#include "component/ErrorCodes.h"
#include "component/SignatureConfirmation.h"
#include "support/BridgeFixture.h"
#include "support/BuiltinServerFixture.h"
#include "support/PdfFixtures.h"
#include "support/SoftHsmTokens.h"

namespace {
// The objects refer to each other by their place in this list, counted from 1: "2 0 R" is the page
// tree, "4 0 R" the content, "5 0 R" the font. Inserting an object means renumbering. The
// confirmation tests expect a PageCount of 1 from it.
std::string OnePagePdf() {
  const std::string content = "BT /F1 24 Tf 72 700 Td (Contract) Tj ET";
  return PdfOf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
                "/Resources << /Font << /F1 5 0 R >> >> >>",
                "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
                "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
}

std::string Encoded(const std::string& value) {
  // Escapes the characters that would split the query or the selection inside it:
  // "CertificateReader=Card;" becomes "CertificateReader%3DCard%3B" and arrives as one value.
  std::string out;
  Poco::URI::encode(value, ";=&+# %", out);
  return out;
}

// Stands in for the window's confirmation: records what it was asked and
// answers as told.
class TScriptedConfirmation : public ISignatureConfirmation {
 public:
  std::optional<TSecretText> Confirm(const TConfirmationRequest& request) override {
    // Held until the answer is returned, WhileAsked included, so that callback must not take Lock
    // itself.
    std::lock_guard<std::mutex> g(Lock);
    // A copy, recorded before the answer is chosen, so a cancelled question counts in Asked too.
    Asked.push_back(request);
    if (WhileAsked) WhileAsked();
    // No answer and an empty answer differ: nullopt cancels, while "" agrees without giving a
    // secret, as with a pinpad or a key that has no password.
    if (!Answer) return std::nullopt;
    return TSecretText(*Answer);
  }
  void Close() override {}
  std::mutex Lock;
  std::vector<TConfirmationRequest> Asked;
  std::optional<std::string> Answer;  // nullopt: Cancel
  std::function<void()> WhileAsked;   // what happens while the user reads
};

// Common ground of the token tests. A test makes its tokens in Hsm, calls Start with the modules
// to use, then talks to the bridge over HTTP through Command and Sign. SignedDocument fetches the
// result, which VerifiedSigner and CmsVerifies check with outside tools. While no confirmation is
// registered the server is headless and uses the page's PIN.
class TokenBridge : public TBuiltinServerTest {
 protected:
  // Built on the base class's Dir, which therefore exists before it and outlives it.
  TSoftHsm Hsm{Dir};

  void SetUp() override {
    // No PC/SC daemon of the machine's takes part.
    ::setenv("PCSCLITE_CSOCK_NAME", (Dir.Path() + "no-pcscd.comm").c_str(), 1);
  }
  void TearDown() override {
    // The registration is global and would outlast the test; a later test that expects to be
    // headless would then be asked questions.
    RegisterSignatureConfirmation(nullptr);
    TBuiltinServerTest::TearDown();
  }

  // The tests' forwarding module in front of SoftHSM2, as the only module.
  std::vector<std::string> Forwarder() {
    ::setenv("QL_P11_TARGET", TSoftHsm::Library().c_str(), 1);
    ::setenv("QL_P11_STATE", State("").c_str(), 1);
    // An empty file, written so that the state folder exists before the module keeps its files
    // there.
    Dir.Write("p11state/.keep", "");
    return {TSoftHsm::ForwardModule()};
  }
  std::string State(const std::string& name) const { return Dir.Path() + "p11state/" + name; }

  // Three set-ups are in use: registered modules through p11-kit, a module given by path, or
  // neither, which leaves only the managed certificates. The options must be filled in before
  // StartServer.
  void Start(const std::vector<std::string>& modules, bool registered) {
    Dir.Write("log/.keep", "");
    Dir.Write("contract.pdf", OnePagePdf());
    Options.Pkcs11Modules = modules;
    Options.Pkcs11Registered = registered;
    // The traffic log is switched on so that AllWritten has requests to search for leaked secrets.
    StartServer("{}", "LogHttpActive=1\r\nOriginCheck=0\r\n");
  }

  TJson Command(const std::string& target, const std::string& origin = "") {
    THttpCall call;
    call.Target = target;
    // Sent only when given. The confirmation reports this value as the Caller.
    if (!origin.empty()) call.Headers.Add("Origin", origin);
    return TBridgeFixture::Envelope(HttpRequest(Port, call).Body);
  }
  // "/sign" of contract.pdf with the selection `e`; `p` the page's PIN.
  TJson Sign(const std::string& e, const std::string& p = "", const std::string& origin = "") {
    // Without a PIN the p parameter is left out altogether instead of being sent empty.
    return Command("/sign?a=0&f=" + Encoded(Dir.Path() + "contract.pdf") + "&e=" + Encoded(e) +
                       (p.empty() ? "" : "&p=" + Encoded(p)),
                   origin);
  }
  // The document in the server's working set. Tests keep a copy from before a failing request and
  // compare, to show that the failure did not replace it.
  std::string SignedDocument() { return HttpGet(Port, "/files/memory/signeddocument.pdf").Body; }
  std::vector<std::string> ReaderNames() {
    std::vector<std::string> names;
    // Asks the server anew on each call, so the result follows tokens that were added or removed
    // in between.
    const TJson reply = Command("/readers");
    for (const auto& r : reply["readers"]) names.push_back(r["name"]);
    return names;
  }
  // pdfsig's report of the only signature; "" when the document does not verify.
  std::string VerifiedSigner(const std::string& pdf) {
    // A failed check is recorded with EXPECT and does not end the function, so the signer's name
    // is still returned and the caller's comparison runs as well.
    const TRun sig = Shell("pdfsig " + Dir.Write("check.pdf", pdf) + " 2>&1");
    EXPECT_NE(sig.Output.find("Signature Validation: Signature is Valid."), std::string::npos) << sig.Output;
    const TRun check = Shell("qpdf --check " + Dir.Path() + "check.pdf 2>&1");
    EXPECT_EQ(check.Status, 0) << check.Output;
    const std::size_t at = sig.Output.find("Signer Certificate Common Name: ");
    // 32 is the length of the label searched for, so the result runs from just behind it to the
    // end of that line.
    return at == std::string::npos ? "" : sig.Output.substr(at + 32, sig.Output.find('\n', at) - at - 32);
  }
  // OpenSSL's check of the signature (pdfsig's NSS knows no RSA-PSS): the
  // CMS over the signed byte ranges, against the token CA.
  bool CmsVerifies(const std::string& pdf) {
    std::smatch m;
    if (!std::regex_search(pdf, m, std::regex("/ByteRange \\[0 (\\d+) (\\d+) (\\d+) *\\]"))) return false;
    // The signed bytes are the first a bytes and the c bytes from offset b. The gap between them
    // holds the signature as hex digits in angle brackets.
    const std::size_t a = std::stoul(m[1]), b = std::stoul(m[2]), c = std::stoul(m[3]);
    std::string der;
    // Skips the brackets and turns each pair of digits into a byte. With a = 100 and b = 110, the
    // brackets are at 100 and 109 and the loop reads the pairs at 101, 103, 105 and 107, giving
    // four bytes.
    for (std::size_t i = a + 1; i + 1 < b - 1; i += 2) der += char(std::stoi(pdf.substr(i, 2), nullptr, 16));
    // The signature is detached, so the two signed ranges are joined and passed as the content.
    // The file sig.der stays in Dir after the call, and a test prints it later.
    const TRun verify = Shell("openssl cms -verify -binary -inform DER -in " + Dir.Write("sig.der", der) +
                              " -content " + Dir.Write("content.bin", pdf.substr(0, a) + pdf.substr(b, c)) +
                              " -CAfile " + Hsm.CaFile() + " -purpose any -out /dev/null 2>&1");
    EXPECT_EQ(verify.Status, 0) << verify.Output;
    return verify.Status == 0;
  }
  // The forwarding module's counter as the raw file text, so comparisons include the newline:
  // "2\n".
  std::string Tries() { return ReadFile(State("tries")); }
  // Everything the program wrote: logs, the component's files.
  std::string AllWritten() {
    std::string all;
    // Only files below log/ and data/ count. The token store and p11state/ stay out: a test puts
    // the PIN itself into p11state/ to play a pinpad, which would look like a leak.
    for (const auto& e : std::filesystem::recursive_directory_iterator(Dir.Path()))
      if (e.is_regular_file() && e.path().string().find("/softhsm/") == std::string::npos &&
          (e.path().string().find("/log/") != std::string::npos || e.path().string().find("/data/") != std::string::npos))
        all += ReadFile(e.path().string());
    return all;
  }
};

TEST_F(TokenBridge, TokenCertificatesAreListedAndSignVerifiably) {
  ASSERT_EQ(Hsm.MakeToken("Alice Card"), "");
  ASSERT_EQ(Hsm.AddKey("Alice Card", "01", "rsa:2048", "Alice RSA"), "");
  ASSERT_EQ(Hsm.AddKey("Alice Card", "02", "EC:prime256v1", "Alice EC"), "");
  ASSERT_EQ(Hsm.AddKey("Alice Card", "03", "EC:secp521r1", "Alice P-521"), "");
  ASSERT_EQ(Hsm.AddKey("Alice Card", "04", "rsa:2048", "Alice PSS",
                       "keyUsage=critical,digitalSignature,nonRepudiation\n", true), "");
  Start({}, true);  // SoftHSM2 through p11-kit

  // With s=1 the managed certificates appear as a further reader after the tokens. ReaderNames
  // asks without it and gets the tokens only.
  const TJson readers = Command("/readers?s=1");
  ASSERT_EQ(readers["readers"].size(), 2u) << readers.dump();
  EXPECT_EQ(readers["readers"][0]["name"], "Alice Card");
  EXPECT_EQ(readers["readers"][0]["smartCard"], false) << "a software token";
  EXPECT_EQ(readers["readers"][0]["serviceId"], "pkcs11");
  EXPECT_EQ(readers["readers"][1]["name"], "Managed certificates");

  // The reader's name is given in lower case on purpose: it must still match, and the replies
  // carry the token's own spelling.
  const TJson listed = Command("/getcertificates?rn=alice%20card");
  ASSERT_EQ(listed["certificates"].size(), 4u) << listed.dump();
  std::vector<std::string> names;
  for (const auto& c : listed["certificates"]) {
    names.push_back(c["subject"]["commonName"]);
    EXPECT_EQ(c["readerName"], "Alice Card");
    EXPECT_EQ(c["issuer"]["commonName"], "Token Test CA");
    EXPECT_EQ(c["notRepudiation"], true);
    EXPECT_EQ(c["isDemo"], false);
  }
  // Sorted because the order of certificates on a token is not part of what is tested.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Alice EC", "Alice P-521", "Alice PSS", "Alice RSA"}));

  const std::string pin = TSoftHsm::kPin;
  for (const char* name : {"Alice RSA", "Alice EC"}) {
    SCOPED_TRACE(name);
    const TJson reply = Sign(std::string("CertificateReader=Alice Card;CertificateName=") + name + ";", pin);
    ASSERT_EQ(reply["success"], true) << reply.dump();
    EXPECT_EQ(VerifiedSigner(SignedDocument()), name);
    EXPECT_TRUE(CmsVerifies(SignedDocument()));
  }
  // A certificate whose key is RSASSA-PSS gets a PSS signature.
  ASSERT_EQ(Sign("CertificateName=Alice PSS;", pin)["success"], true);
  EXPECT_TRUE(CmsVerifies(SignedDocument()));
  // Reads the sig.der that CmsVerifies has just written, so that call has to come first. A valid
  // signature alone would not show that the PSS scheme was used.
  const TRun print = Shell("openssl cms -cmsout -print -inform DER -in " + Dir.Path() + "sig.der");
  EXPECT_NE(print.Output.find("rsassaPss"), std::string::npos) << print.Output;
  // By the listing's number, as "/getcertificates" counts.
  const std::string first = listed["certificates"][0]["subject"]["commonName"];
  // Number 0 may fall on the P-521 key, which is listed but cannot sign; the check is skipped
  // then.
  if (first != "Alice P-521") {
    ASSERT_EQ(Sign("CertificateIndex=0;", pin)["success"], true);
    EXPECT_EQ(VerifiedSigner(SignedDocument()), first);
  }
  // The certificate is listed like the others, and only signing refuses it, with a message that
  // names the curves that do work.
  const TJson curve = Sign("CertificateName=Alice P-521;", pin);
  EXPECT_EQ(curve["errorCode"], qeMechanismNotSupported) << curve.dump();
  EXPECT_NE(std::string(curve["errorMessage"]).find("P-256 and P-384"), std::string::npos);
  const TJson none = Sign("CertificateReader=Bob Card;", pin);
  EXPECT_EQ(none["errorCode"], qeTokenNotFound) << none.dump();
  EXPECT_EQ(AllWritten().find(pin), std::string::npos) << "the PIN is in a log or file";
  // Gives the check above its meaning: the log really holds the sign requests, so the PIN is not
  // absent merely because nothing was logged.
  EXPECT_NE(AllWritten().find("/sign?"), std::string::npos) << "the traffic log was written";
}

TEST_F(TokenBridge, TokensThatComeAndGoAreSeenWithoutARestart) {
  ASSERT_EQ(Hsm.MakeToken("First"), "");
  ASSERT_EQ(Hsm.AddKey("First", "01", "EC:prime256v1", "First Key"), "");
  Start({TSoftHsm::Library()}, false);  // by path
  EXPECT_EQ(ReaderNames(), std::vector<std::string>{"First"});
  ASSERT_EQ(Sign("CertificateReader=First;", TSoftHsm::kPin)["success"], true);
  // Kept for the end of the test, where signing with the deleted token must leave this document in
  // place.
  const std::string signedBefore = SignedDocument();

  // Made while the server is running; the next listing has to show it.
  ASSERT_EQ(Hsm.MakeToken("Second"), "");
  ASSERT_EQ(Hsm.AddKey("Second", "01", "EC:prime256v1", "Second Key"), "");
  std::vector<std::string> both = ReaderNames();
  std::sort(both.begin(), both.end());
  EXPECT_EQ(both, (std::vector<std::string>{"First", "Second"}));
  EXPECT_EQ(Command("/getcertificates?rn=Second")["certificates"].size(), 1u);

  ASSERT_EQ(Hsm.DeleteToken("First"), "");
  EXPECT_EQ(ReaderNames(), std::vector<std::string>{"Second"});
  // The two requests report the missing token differently: the listing finds no matching
  // certificate, signing finds no token.
  EXPECT_EQ(Command("/getcertificates?rn=First")["errorCode"], qeNoMatchingCertificate);
  const TJson gone = Sign("CertificateReader=First;", TSoftHsm::kPin);
  EXPECT_EQ(gone["errorCode"], qeTokenNotFound) << gone.dump();
  EXPECT_EQ(SignedDocument(), signedBefore) << "the working set is as it was";
}

TEST_F(TokenBridge, APageCannotSpendTheLastTriesOfAPin) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "01", "rsa:2048", "Card Key"), "");
  Start(Forwarder(), false);
  // Sends no Origin, and no confirmation is registered at first, so the PIN in the request is the
  // one that counts.
  auto check = [&](const std::string& pin) { return Command("/verifydevice?r=Card&p=" + Encoded(pin)); };

  EXPECT_EQ(check(TSoftHsm::kPin)["success"], true);
  const TJson wrong = check("000000");
  EXPECT_EQ(wrong["errorCode"], qePinWrong) << wrong.dump();
  EXPECT_NE(std::string(wrong["errorMessage"]).find("few tries"), std::string::npos) << wrong.dump();
  // The count starts at three. The right PIN leaves it there and the wrong one takes it to two,
  // from which point a page's PIN is no longer passed on.
  EXPECT_EQ(Tries(), "2\n");
  // From now on a page's guesses are not tried: the counter stays.
  for (const std::string& pin : {std::string("111111"), std::string("222222"), std::string(TSoftHsm::kPin)}) {
    // The last PIN in the list is the right one and is refused like the others, so the reply does
    // not tell a page whether its guess was correct.
    const TJson refused = check(pin);
    EXPECT_EQ(refused["errorCode"], qePinNotTried) << refused.dump();
  }
  // Signing obeys the same limit as the PIN check, so a page cannot get round it by switching
  // requests.
  EXPECT_EQ(Sign("CertificateReader=Card;", TSoftHsm::kPin)["errorCode"], qePinNotTried);
  EXPECT_EQ(Tries(), "2\n");
  // The module writes a line for each login it receives: one for the right PIN, one for the wrong
  // one and none for the refusals.
  EXPECT_EQ(ReadFile(State("logins")), "login\nlogin\n") << "only two logins reached the token";

  // With a window the user is asked instead, and the right PIN works.
  auto user = std::make_shared<TScriptedConfirmation>();
  user->Answer = TSoftHsm::kPin;
  RegisterSignatureConfirmation(user);
  // The page sends a wrong PIN, yet the check succeeds, so the user's answer was used in its
  // place.
  const TJson asked = Command("/verifydevice?r=Card&p=333333", "https://shop.example");
  EXPECT_EQ(asked["success"], true) << asked.dump();
  ASSERT_EQ(user->Asked.size(), 1u);
  EXPECT_EQ(user->Asked[0].Purpose, TConfirmationRequest::PinCheck);
  EXPECT_EQ(user->Asked[0].Caller, "https://shop.example");
  EXPECT_EQ(user->Asked[0].DeviceName, "Card");
  // The counter stood at two when the question was asked, and the user is told that few tries are
  // left.
  EXPECT_EQ(user->Asked[0].Tries, TPinTries::Low);
  // The successful login has set the counter back to three.
  EXPECT_EQ(Tries(), "3\n");

  // A locked PIN says so, and nothing more is tried.
  RegisterSignatureConfirmation(nullptr);
  // Writes the counter file directly to play a locked token without spending real tries.
  Dir.Write("p11state/tries", "0\n");
  EXPECT_EQ(check(TSoftHsm::kPin)["errorCode"], qePinLocked);
  // Three logins in the whole test: the right PIN, the wrong one and the user's. The locked token
  // received none.
  EXPECT_EQ(ReadFile(State("logins")), "login\nlogin\nlogin\n");
  EXPECT_EQ(AllWritten().find(TSoftHsm::kPin), std::string::npos) << "the PIN is in a log or file";
}

TEST_F(TokenBridge, ConfirmationNamesWhoWhatAndWithWhatAndCancelChangesNothing) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "01", "EC:prime256v1", "Card Key"), "");
  Start(Forwarder(), false);
  ASSERT_EQ(Sign("CertificateReader=Card;", TSoftHsm::kPin)["success"], true) << "headless: the page's PIN";
  const std::string signedBefore = SignedDocument();

  auto user = std::make_shared<TScriptedConfirmation>();
  // Its Answer is still unset, so the first question is cancelled.
  RegisterSignatureConfirmation(user);
  const TJson cancelled = Sign("CertificateReader=Card;", "", "https://shop.example");
  EXPECT_EQ(cancelled["errorCode"], qeUserCancelled) << cancelled.dump();
  EXPECT_EQ(SignedDocument(), signedBefore);
  ASSERT_EQ(user->Asked.size(), 1u);
  // Refers into the vector, which may move its elements when it grows. It is therefore read
  // completely before the next Sign adds a question.
  const TConfirmationRequest& r = user->Asked[0];
  EXPECT_EQ(r.Purpose, TConfirmationRequest::Signature);
  EXPECT_EQ(r.Caller, "https://shop.example");
  EXPECT_EQ(r.DocumentName, "contract.pdf");
  EXPECT_EQ(r.PageCount, 1);
  EXPECT_EQ(r.CertificateName, "Card Key");
  EXPECT_EQ(r.IssuerName, "Token Test CA");
  // Checks that an expiry date was filled in, since a default time point counts as 0.
  EXPECT_GT(r.ValidTo.time_since_epoch().count(), 0);
  EXPECT_EQ(r.DeviceName, "Card");
  EXPECT_EQ(r.Secret, TConfirmationRequest::Pin);
  EXPECT_FALSE(r.Pinpad);

  // The user's PIN signs; the page's is not used with a window.
  user->Answer = TSoftHsm::kPin;
  // The page's PIN is wrong, so success shows that the user's was the one that reached the token.
  ASSERT_EQ(Sign("CertificateReader=Card;", "000000")["success"], true);
  EXPECT_EQ(VerifiedSigner(SignedDocument()), "Card Key");
  EXPECT_EQ(Tries(), "3\n");

  // A pinpad: no field, the reader asks (the forwarder "types" its PIN).
  Dir.Write("p11state/pinpad", TSoftHsm::kPin);
  // An empty answer is consent without a PIN. Leaving Answer unset would cancel instead.
  user->Answer = "";
  ASSERT_EQ(Sign("CertificateReader=Card;")["success"], true);
  EXPECT_TRUE(user->Asked.back().Pinpad);
  RegisterSignatureConfirmation(nullptr);
  EXPECT_EQ(Command("/verifydevice?r=Card")["success"], true) << "headless, the reader asks too";
}

// SoftHSM2 answers a login on a token whose store was deleted meanwhile
// with a plain CKR_GENERAL_ERROR: the user is told that the token went.
TEST_F(TokenBridge, ATokenDeletedWhileTheUserConfirmsIsToldAsRemoved) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "01", "EC:prime256v1", "Card Key"), "");
  Start({}, true);  // SoftHSM2 as p11-kit registers it
  ASSERT_EQ(Sign("CertificateReader=Card;", TSoftHsm::kPin)["success"], true);
  const std::string signedBefore = SignedDocument();
  auto user = std::make_shared<TScriptedConfirmation>();
  user->Answer = TSoftHsm::kPin;
  // Runs inside Confirm, after the token was chosen and before the login, so the login is the step
  // that meets the missing token.
  user->WhileAsked = [&] { EXPECT_EQ(Hsm.DeleteToken("Card"), ""); };
  RegisterSignatureConfirmation(user);
  const TJson gone = Sign("CertificateReader=Card;", "", "https://shop.example");
  // Not qeTokenNotFound, because the token was still there when the request began.
  EXPECT_EQ(gone["errorCode"], qeTokenRemoved) << gone.dump();
  EXPECT_EQ(gone["errorMessage"], "The token \"Card\" was removed while signing") << gone.dump();
  // The user is asked once; the failed login does not bring up a second question.
  EXPECT_EQ(user->Asked.size(), 1u);
  EXPECT_EQ(SignedDocument(), signedBefore) << "the working set is as it was";
  EXPECT_TRUE(ReaderNames().empty());
}

TEST_F(TokenBridge, ATokenPulledOutWhileSigningFailsWithItsCode) {
  ASSERT_EQ(Hsm.MakeToken("Card"), "");
  ASSERT_EQ(Hsm.AddKey("Card", "01", "rsa:2048", "Card Key"), "");
  Start(Forwarder(), false);
  ASSERT_EQ(Sign("CertificateReader=Card;", TSoftHsm::kPin)["success"], true);
  const std::string signedBefore = SignedDocument();
  // An empty file that tells the module to act as if the token were pulled out at the signing
  // step, so the login before it still succeeds.
  Dir.Write("p11state/remove-on-sign", "");
  const TJson pulled = Sign("CertificateReader=Card;", TSoftHsm::kPin);
  EXPECT_EQ(pulled["errorCode"], qeTokenRemoved) << pulled.dump();
  EXPECT_EQ(SignedDocument(), signedBefore);
  // The token stays away after the failed signature: the listing is empty, and a PIN check then
  // reports that there is no card, not that one was removed.
  EXPECT_TRUE(ReaderNames().empty());
  const TJson check = Command("/verifydevice?r=Card&p=1");
  EXPECT_EQ(check["errorCode"], qeNoSmartCard) << check.dump();
}
}  // namespace

namespace {
TEST_F(TokenBridge, AManagedCertificateWithoutThePagesPasswordIsConfirmedInTheWindow) {
  // Makes two self-signed certificates, an RSA one whose PKCS#12 file has a password and an EC one
  // whose password is empty. The steps are joined with &&, so a failure in one of them shows in
  // Status.
  const TRun made = Shell("cd " + Dir.Path() +
                          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout m.key -out m.pem -days 5"
                          " -subj '/CN=Mona Managed' 2>&1 && openssl pkcs12 -export -in m.pem -inkey m.key"
                          " -passout pass:s3cret -out mona.p12 && openssl req -x509 -newkey ec"
                          " -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout o.key -out o.pem -days 5"
                          " -subj '/CN=Otto Open' 2>&1 && openssl pkcs12 -export -in o.pem -inkey o.key"
                          " -passout pass: -out otto.p12");
  ASSERT_EQ(made.Status, 0) << made.Output;
  // Neither a module path nor p11-kit: only managed certificates can be chosen.
  Start({}, false);
  ASSERT_EQ(Command("/installmanagedcertificate?c=" + Dir.Path() + "mona.p12&p=s3cret")["success"], true);
  ASSERT_EQ(Command("/installmanagedcertificate?c=" + Dir.Path() + "otto.p12&p=")["success"], true);
  // Signing without a password while headless fails, which shows that the password given at
  // installation is not kept for later signatures.
  EXPECT_EQ(Sign("ManagedCertificate=Mona Managed;")["errorCode"], qeWrongPassword) << "headless: the page's password";

  auto user = std::make_shared<TScriptedConfirmation>();
  RegisterSignatureConfirmation(user);
  user->Answer = "s3cret";
  ASSERT_EQ(Sign("ManagedCertificate=Mona Managed;", "", "https://shop.example")["success"], true);
  EXPECT_EQ(VerifiedSigner(SignedDocument()), "Mona Managed");
  ASSERT_EQ(user->Asked.size(), 1u);
  EXPECT_EQ(user->Asked[0].Secret, TConfirmationRequest::Password) << "the key has a password";
  EXPECT_EQ(user->Asked[0].Caller, "https://shop.example");
  EXPECT_EQ(user->Asked[0].CertificateName, "Mona Managed");
  EXPECT_EQ(user->Asked[0].DeviceName, "Managed certificates");
  EXPECT_EQ(user->Asked[0].PageCount, 1);
  // The reference for the failing cases in the table. They come first there, before a successful
  // case replaces the document.
  const std::string signedBefore = SignedDocument();

  struct TCase {
    const char* Name;
    std::string Extra, PagePassword;
    std::optional<std::string> Answer;
    int Code;
    // Counts on from the one question already asked above: 2, 3, 3, 4. The third case adds none
    // because the page gave the password, so its Secret is compared with the previous question's.
    std::size_t Asked;  // questions so far
    TConfirmationRequest::TSecret Secret;
  } cases[] = {
      {"wrong password typed", "ManagedCertificate=Mona Managed;", "", "guess", qeWrongPassword, 2,
       TConfirmationRequest::Password},
      {"cancelled", "CertificateReader=Managed certificates;CertificateName=Mona Managed;", "", std::nullopt,
       qeUserCancelled, 3, TConfirmationRequest::Password},
      {"the page gave the password", "ManagedCertificate=Mona Managed;", "s3cret", std::nullopt, 0, 3,
       TConfirmationRequest::Password},
      {"a key without password", "ManagedCertificate=Otto Open;", "", "", 0, 4, TConfirmationRequest::NoSecret},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Set before the request, because Confirm reads it while the server is handling Sign. In the
    // third case it is nullopt, so a question asked by mistake would cancel and fail the test.
    user->Answer = c.Answer;
    const TJson reply = Sign(c.Extra, c.PagePassword);
    EXPECT_EQ(reply["errorCode"], c.Code) << reply.dump();
    ASSERT_EQ(user->Asked.size(), c.Asked);
    EXPECT_EQ(user->Asked.back().Secret, c.Secret);
    // Code 0 means success, and those cases replace the document, so only the failing ones are
    // compared.
    if (c.Code != 0) EXPECT_EQ(SignedDocument(), signedBefore) << "the working set is as it was";
  }
  // The last case in the table signed with the key that has no password, and its document is the
  // one left in the working set.
  EXPECT_EQ(VerifiedSigner(SignedDocument()), "Otto Open");
  // The password went through the install request and one sign request as p, and was typed in the
  // window, so each of these ways is covered.
  EXPECT_EQ(AllWritten().find("s3cret"), std::string::npos) << "the password is in a log or file";
}
}  // namespace
