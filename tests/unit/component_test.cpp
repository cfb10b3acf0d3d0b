// The built-in component on real files: the machine profile, refusals of
// device work, the working set, the simulated signer, the managed certificate
// store (PKCS#12 files made with the openssl program) and the settings file.
#include <gtest/gtest.h>

#include <Poco/Pipe.h>
#include <Poco/PipeStream.h>
#include <Poco/Process.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <sys/stat.h>

#include "common/Paths.h"
#include "component/BuiltinComponent.h"
#include "component/Devices.h"
#include "component/ErrorCodes.h"
#include "component/Profile.h"
#include "support/TestHttp.h"

namespace {

namespace fs = std::filesystem;

// Copies by the string's length, so zero bytes survive if the string was built with an explicit
// length; a plain literal would already end at its first zero.
TqlxBytes B(const std::string& s) { return TqlxBytes(s.begin(), s.end()); }
std::string S(const TqlxBytes& b) { return std::string(b.begin(), b.end()); }

// The mask drops the file type and keeps the permission, set-id and sticky bits, so the result
// compares directly with 0600. After a failed stat the result is 0 and the failure is already
// recorded.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Every regular file below `folder`.
std::vector<std::string> FilesBelow(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code a missing folder yields an empty list instead of an exception. The checks
  // that nothing was stored rely on this, as the data folder may not exist yet.
  for (const auto& e : fs::recursive_directory_iterator(folder, ec))
    if (e.is_regular_file()) out.push_back(e.path().string());
  return out;
}

// Runs openssl with the given arguments and fails the test with its error output when the exit
// code is not 0. The assertion leaves just this helper, so the caller goes on to its next
// statement.
void RunOpenssl(const std::vector<std::string>& args) {
  Poco::Pipe errors;
  Poco::ProcessHandle h = Poco::Process::launch("openssl", args, nullptr, nullptr, &errors);
  Poco::PipeInputStream err(errors);
  // Reads until the program closes its error stream, before waiting for it. Waiting first could
  // hang, with the program blocked on a full pipe that nobody empties.
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  ASSERT_EQ(h.wait(), 0) << text;
}

// A component over a fresh folder; the profile (when given) sits in it.
class ComponentTest : public ::testing::Test {
 protected:
  // The profile must be on disk before the factory is created, which is when it is read. A second
  // call replaces the three objects but keeps the folder, so stored data and the log carry on. An
  // empty argument writes nothing and would leave an earlier profile in force; pass "{}" to
  // replace one.
  void Start(const std::string& profile = "") {
    if (!profile.empty()) Dir.Write(kProfileFileName, profile);
    TBuiltinOptions o;
    o.ProgramFolder = Dir.Path();
    o.DataFolder = Data();
    Factory = CreateBuiltinComponentFactory(o);
    Core = Factory->CreateCore();
    Memory = Core->Memory();
  }
  std::string Data() const { return Dir.Path() + "data/"; }

  // Declared first and so destroyed last: the folder outlives the component objects that keep
  // their files in it.
  TTempDir Dir;
  std::unique_ptr<IqlxFactory> Factory;
  std::shared_ptr<IqlxCore> Core;
  std::shared_ptr<IqlxMemory> Memory;
};

// ------------------------------------------------------------------ profile

TEST(ComponentProfile, MissingFileGivesAnEmptyMachine) {
  TTempDir dir;
  // A profile that does not exist is no error, unlike a malformed one; the second argument then
  // becomes the data folder.
  const TComponentProfile p = LoadComponentProfile(dir.Path() + "none.json", "/data/");
  EXPECT_EQ(p.Version, kDefaultVersion);
  EXPECT_EQ(p.MonitorWidth, 0);
  EXPECT_EQ(p.MonitorHeight, 0);
  EXPECT_EQ(p.DataFolder, "/data/");
  EXPECT_TRUE(p.Readers.empty());
  EXPECT_TRUE(p.Tablets.empty());
  EXPECT_TRUE(p.Certificates.empty());
  EXPECT_FALSE(p.Signer.Enabled);
}

TEST(ComponentProfile, ReadsEveryMemberAndResolvesPaths) {
  const TComponentProfile p = ParseComponentProfile(R"({
    "version": "Demo 2.0 \u00e9",
    "monitor": {"width": 1920, "height": 1080},
    "dataFolder": "state",
    "readers": [{"name": "Card A", "remote": true, "smartCard": true, "serviceId": "svc"}],
    "tablets": [{"signatureAreaWidth": 800, "signatureAreaHeight": 480, "vendorId": 1386,
                 "productId": 166, "modelAsString": "Pad", "name": "Pad 1", "maxPressure": 1023,
                 "isExternalDevice": true, "isTabletPC": false, "model": 7, "modelId": "P-7",
                 "connected": false}],
    "certificates": [{"file": "certs/a.pem", "reader": "Card A"}],
    "simulatedSigner": {"signedDocument": "/abs/signed.pdf", "signedDocumentFlat": "flat.pdf",
                        "specimens": [{"bitmap": "s1.bmp"}, {"bitmap": "s2.bmp", "photo": "p2.jpg"}]},
    "signatureLevel": "b-lta",
    "timeStampAuthority": {"url": "https://tsa.example/", "user": "u", "password": "pw", "policy": "1.2.3",
                           "caFile": "tsa-ca.pem"}
  })", "/opt/ql", "/default/");
  // The decoded character is expected as UTF-8, two bytes.
  EXPECT_EQ(p.Version, "Demo 2.0 \xC3\xA9");
  EXPECT_EQ(p.MonitorWidth, 1920);
  EXPECT_EQ(p.MonitorHeight, 1080);
  // "state" is joined to /opt/ql, gains a closing slash and takes the place of /default/. The
  // tests append file names straight to such folders, so the slash matters.
  EXPECT_EQ(p.DataFolder, "/opt/ql/state/");
  // Sizes are asserted before an element is read, since a wrong count would otherwise index past
  // the end.
  ASSERT_EQ(p.Readers.size(), 1u);
  EXPECT_EQ(p.Readers[0].Name, "Card A");
  EXPECT_TRUE(p.Readers[0].Remote);
  EXPECT_TRUE(p.Readers[0].SmartCard);
  EXPECT_EQ(p.Readers[0].ServiceId, "svc");
  ASSERT_EQ(p.Tablets.size(), 1u);
  const TProfileTablet& t = p.Tablets[0];
  EXPECT_EQ(t.SignatureAreaWidth, 800);
  EXPECT_EQ(t.SignatureAreaHeight, 480);
  EXPECT_EQ(t.VendorId, 1386);
  EXPECT_EQ(t.ProductId, 166);
  EXPECT_EQ(t.ModelAsString, "Pad");
  EXPECT_EQ(t.Name, "Pad 1");
  EXPECT_EQ(t.MaxPressure, 1023);
  EXPECT_TRUE(t.IsExternalDevice);
  EXPECT_FALSE(t.IsTabletPC);
  EXPECT_EQ(t.Model, 7);
  EXPECT_EQ(t.ModelId, "P-7");
  EXPECT_FALSE(t.Connected);
  ASSERT_EQ(p.Certificates.size(), 1u);
  EXPECT_EQ(p.Certificates[0].File, "/opt/ql/certs/a.pem");
  EXPECT_EQ(p.Certificates[0].Reader, "Card A");
  // The presence of the simulatedSigner member switches the signer on, even when the object is
  // empty.
  EXPECT_TRUE(p.Signer.Enabled);
  // An absolute path stays as written, while the relative one below is placed under the program
  // folder.
  EXPECT_EQ(p.Signer.SignedDocument, "/abs/signed.pdf");
  EXPECT_EQ(p.Signer.SignedDocumentFlat, "/opt/ql/flat.pdf");
  ASSERT_EQ(p.Signer.Specimens.size(), 2u);
  EXPECT_EQ(p.Signer.Specimens[0].Bitmap, "/opt/ql/s1.bmp");
  // An absent path stays empty and is not turned into the folder itself, which would look like a
  // declared photo.
  EXPECT_EQ(p.Signer.Specimens[0].Photo, "");
  EXPECT_EQ(p.Signer.Specimens[1].Photo, "/opt/ql/p2.jpg");
  // The profile says "b-lta", so the level is matched without regard to case.
  EXPECT_EQ(p.SignatureLevel, TSignatureLevel::BLTA);
  EXPECT_EQ(p.TimeStampAuthority.Url, "https://tsa.example/");
  EXPECT_EQ(p.TimeStampAuthority.User, "u");
  EXPECT_EQ(p.TimeStampAuthority.Password, "pw");
  EXPECT_EQ(p.TimeStampAuthority.Policy, "1.2.3");
  EXPECT_EQ(p.TimeStampAuthority.CaFile, "/opt/ql/tsa-ca.pem");
}

// Each fault must be reported with the path of the member, including the array index, so that a
// user can find it in the file. The numeric rows sit just outside the 32-bit range or far beyond
// it: 4294967296 is 2 to the power of 32 and would become 0 if cut to 32 bits, the width of a
// machine without a monitor.
TEST(ComponentProfile, MalformedProfilesNameTheFault) {
  const struct {
    const char* Json;
    // A part of the message is enough, so a row can give just its telling beginning.
    const char* Expected;
  } cases[] = {
      {"{", "component-profile.json"},
      {"[]", "the profile must be an object"},
      {R"({"version": 3})", "profile.version has the wrong type"},
      {R"({"readers": {}})", "readers must be an array"},
      {R"({"readers": [{"remote": "yes"}]})", "readers[0].remote has the wrong type"},
      {R"({"tablets": [{}, 5]})", "tablets[1] must be an object"},
      {R"({"monitor": {"width": "wide"}})", "monitor.width has the wrong type"},
      // Numbers the members cannot hold are named, not cut to size.
      {R"({"monitor": {"width": 4294967296}})", "monitor.width must be a whole number from -2147483648 to 2147483647"},
      {R"({"monitor": {"height": -2147483649}})", "monitor.height must be a whole number"},
      {R"({"tablets": [{"maxPressure": 1e30}]})", "tablets[0].maxPressure must be a whole number"},
      {R"({"tablets": [{"model": 7.5}]})", "tablets[0].model must be a whole number"},
      {R"({"tablets": [{"vendorId": 18446744073709551615}]})", "tablets[0].vendorId must be a whole number"},
      // More ".." than the folder has pieces would leave a path relative to nowhere.
      {R"({"dataFolder": "../../../x"})", "profile.dataFolder \"../../../x\" does not name a place"},
      {R"({"certificates": [{"file": "../../../c.pem"}]})", "certificates[0].file \"../../../c.pem\" does not name"},
      {R"({"certificates": [{"reader": "x"}]})", "certificates[0].file is missing"},
      {R"({"simulatedSigner": {"specimens": [{"photo": "p.jpg"}]}})",
       "simulatedSigner.specimens[0].bitmap is missing"},
      {R"({"signatureLevel": "B-X"})", "profile.signatureLevel must be one of B-B, B-T, B-LT, B-LTA"},
      {R"({"signatureLevel": 2})", "profile.signatureLevel has the wrong type"},
      {R"({"timeStampAuthority": {"user": "u"}})", "timeStampAuthority.url is missing"},
      {R"({"timeStampAuthority": "http://tsa"})", "timeStampAuthority must be an object"},
  };
  for (const auto& c : cases) {
    try {
      ParseComponentProfile(c.Json, "/base", "/data/");
      // Reached when the parser accepts the text; without it such a row would pass unnoticed.
      ADD_FAILURE() << "accepted: " << c.Json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.Expected), std::string::npos)
          << c.Json << " -> " << e.what();
    }
  }
}

// Takes one profile through the interfaces that callers use: the version and lists from the core,
// the screen size from the monitor manager.
TEST_F(ComponentTest, MachineComesFromTheProfile) {
  Start(R"({"version": "Demo 3", "monitor": {"width": 1280, "height": 1024},
    "readers": [{"name": "Local card"}, {"name": "Remote card", "remote": true}],
    "tablets": [{"name": "On", "vendorId": 1, "productId": 2},
                {"name": "Off", "vendorId": 3, "productId": 4, "connected": false}]})");
  EXPECT_EQ(Core->Version(), "Demo 3");
  auto monitors = Factory->CreateMonitorManager();
  EXPECT_EQ(monitors->MonitorWidth(), 1280);
  EXPECT_EQ(monitors->MonitorHeight(), 1024);

  auto names = [](const std::shared_ptr<IqlxReaders>& list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->Count(); ++i) out.push_back(list->Item(i)->Name());
    return out;
  };
  using V = std::vector<std::string>;
  // The first flag leaves out remote readers. The second appends the reader of the managed
  // certificates after those of the profile.
  EXPECT_EQ(names(Core->GetReaders(false, false)), (V{"Local card", "Remote card"}));
  EXPECT_EQ(names(Core->GetReaders(true, false)), (V{"Local card"}));
  EXPECT_EQ(names(Core->GetReaders(true, true)), (V{"Local card", kManagedReaderName}));
  // The list holds two readers, so index 2 is the first one past the end; it throws instead of
  // returning null.
  EXPECT_THROW(Core->GetReaders(false, false)->Item(2), EOleException);

  EXPECT_EQ(Core->GetSupportedTablets(false)->Count(), 2);
  // With true the list holds just connected tablets. The one named "On" does not state the member,
  // so connected is the default.
  auto connected = Core->GetSupportedTablets(true);
  ASSERT_EQ(connected->Count(), 1);
  EXPECT_EQ(connected->Item(0)->Name(), "On");

  // Vendor and product must match on the same tablet: 1 and 4 both occur in the profile, but on
  // different ones, so the pair is unknown.
  const struct { int Vendor, Product, Status; } statuses[] = {
      {1, 2, tsConnected}, {3, 4, tsDisconnected}, {1, 4, tsUnknown}, {0, 0, tsUnknown}};
  for (const auto& s : statuses)
    EXPECT_EQ(Core->TabletStatusById(s.Vendor, s.Product), s.Status) << s.Vendor << ":" << s.Product;
}

TEST_F(ComponentTest, EmptyMachineWithoutProfile) {
  Start();
  EXPECT_EQ(Core->Version(), kDefaultVersion);
  EXPECT_EQ(Core->GetReaders(false, false)->Count(), 0);
  EXPECT_EQ(Core->GetSupportedTablets(false)->Count(), 0);
  EXPECT_EQ(Factory->CreateMonitorManager()->MonitorWidth(), 0);
}

// ------------------------------------------------------------------ refusals

TEST_F(ComponentTest, DeviceWorkIsRefusedWithACode) {
  // No profile means no simulated signer and no signer display, which is what makes these calls
  // fail.
  Start();
  // Passed wherever a call takes a PIN or free text, and then searched for in the message: a
  // refusal must not repeat it.
  const std::string secret = "PIN-774411-secret";
  const struct {
    const char* Call;
    int Code;
    // Brings the different ways of refusing, false or a null pointer, to one bool. Calls without a
    // message parameter leave the string empty, so for them the result and the code are what
    // counts.
    std::function<bool(std::string&)> Run;  // the call's result, its message
  } cases[] = {
      {"Execute", qeNoSignatureDevice,
       [&](std::string& m) { return Core->Execute("/x.pdf", 1, 1, "BiometricData=1;", m); }},
      {"VerifyDevice", qeNoSmartCard,
       [&](std::string& m) { return Core->VerifyDevice("Card A", secret, m); }},
      {"GetPhotoBuffer", qeNoCamera,
       [&](std::string&) {
         // Filled beforehand to show that a refused call empties the caller's buffer instead of
         // leaving old bytes that could pass for a photo.
         TqlxBytes photo{1, 2, 3};
         const bool ok = Core->GetPhotoBuffer(photo, false);
         EXPECT_TRUE(photo.empty());
         return ok;
       }},
      {"GetBiometricData", qeNoBiometricDevice,
       [&](std::string& m) { return Core->GetBiometricData({}, "", true, m) != nullptr; }},
      {"ShowDocumentToTheSigner", qeNoSignerDisplay,
       [&](std::string&) { return Core->ShowDocumentToTheSigner("/x.pdf", secret, "OK", "No", false); }},
      {"GetAdvancedSignaturePositionFromFile", qeNoSignerDisplay,
       [&](std::string&) { return Core->GetAdvancedSignaturePositionFromFile("/x.pdf", secret) != nullptr; }},
  };
  for (const auto& c : cases) {
    Core->GetReaders(false, false);  // a call that succeeds clears the code
    // Two rows expect the same code one after the other. Without a proven 0 in between, the code
    // left by the first would satisfy the second.
    ASSERT_EQ(Core->LastErrorCode(), 0);
    std::string message;
    EXPECT_FALSE(c.Run(message)) << c.Call;
    EXPECT_EQ(Core->LastErrorCode(), c.Code) << c.Call;
    EXPECT_EQ(message.find(secret), std::string::npos) << c.Call;
  }
  // The messages must still help: they say what was refused and name the reader, while the secret
  // stays out.
  std::string message;
  Core->Execute("/x.pdf", 1, 1, "", message);
  EXPECT_NE(message.find("signature"), std::string::npos) << message;
  Core->VerifyDevice("Card A", secret, message);
  EXPECT_NE(message.find("Card A"), std::string::npos) << message;

  auto setting = Factory->CreateSetting();
  EXPECT_FALSE(setting->ShowUI(0));
  EXPECT_FALSE(setting->ShowUIOnTop(0));
  EXPECT_FALSE(setting->ShowVideoOptions());
}

// ------------------------------------------------------------------ memory

TEST_F(ComponentTest, WorkingSetHoldsLoadsSavesAndClears) {
  Start();
  EXPECT_FALSE(Memory->DocumentExists());
  EXPECT_TRUE(Memory->GetDocumentBuffer().empty());
  // Saving without a document is an error and must not leave an empty file behind.
  EXPECT_THROW(Memory->SaveDocumentToFile(Dir.Path() + "none.pdf"), EOleException);
  EXPECT_FALSE(FileExists(Dir.Path() + "none.pdf"));

  Memory->LoadDocumentFromBuffer(B("%PDF-1.7 buffer"));
  EXPECT_TRUE(Memory->DocumentExists());
  EXPECT_EQ(S(Memory->GetDocumentBuffer()), "%PDF-1.7 buffer");
  EXPECT_FALSE(Memory->SignedDocumentExists());
  EXPECT_EQ(Core->Memory(), Memory);  // one working set per component

  const std::string saved = Dir.Path() + "saved.pdf";
  // The old content has 26 bytes and the new one 15, so a save that wrote over the file without
  // shortening it would leave a tail and fail the comparison.
  Dir.Write("saved.pdf", "old content that is longer");
  Memory->SaveDocumentToFile(saved);
  EXPECT_EQ(ReadFile(saved), "%PDF-1.7 buffer");
  // The file existed before, so the mode has to be set for a replaced file too, not just for a new
  // one.
  EXPECT_EQ(ModeOf(saved), 0600u);

  // The length 11 counts the zero byte in the middle; a load that treated the file as text would
  // stop after 4 bytes.
  const std::string local = Dir.Write("in/local.pdf", std::string("%PDF\0binary", 11));
  // Starts with old text to prove that a successful load clears the message.
  std::string message = "stale";
  EXPECT_TRUE(Memory->LoadDocumentFromFile(local, -1, message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(Memory->GetDocumentBuffer(), B(std::string("%PDF\0binary", 11)));

  // A failed load names the file and keeps the document held before.
  EXPECT_FALSE(Memory->LoadDocumentFromFile(Dir.Path() + "missing.pdf", -1, message));
  EXPECT_NE(message.find("missing.pdf"), std::string::npos) << message;
  EXPECT_EQ(Memory->GetDocumentBuffer(), B(std::string("%PDF\0binary", 11)));
  // An empty name is a failed load here, whereas Execute takes it to mean the document already in
  // memory.
  EXPECT_FALSE(Memory->LoadDocumentFromFile("", -1, message));
  EXPECT_FALSE(message.empty());

  // The working set is filled again first, so that Clear has a document to remove; the signed,
  // flat and specimen parts must read as empty as well.
  Memory->LoadDocumentFromBuffer(B("x"));
  Memory->Clear();
  EXPECT_FALSE(Memory->DocumentExists());
  EXPECT_FALSE(Memory->SignedDocumentExists());
  EXPECT_FALSE(Memory->SignedDocumentFlatExists());
  EXPECT_FALSE(Memory->SpecimensFileExists());
  EXPECT_EQ(Memory->Specimens()->Count(), 0);
}

// Adds the files a signer profile can point to and a document to sign. It does not start the
// component: each test does so with its own profile, whose "demo/" paths resolve because Dir is
// also the program folder.
class SimulatedSignerTest : public ComponentTest {
 protected:
  void SetUp() override {
    Dir.Write("demo/signed.pdf", "%PDF signed");
    Dir.Write("demo/flat.pdf", "%PDF flat");
    Dir.Write("demo/s1.bmp", "BM one");
    Dir.Write("demo/s2.bmp", "BM two");
    // The two bytes are the start of a JPEG. The blank after them ends the hex escape, which would
    // otherwise take in following hex digits.
    Dir.Write("demo/p2.jpg", "\xFF\xD8 photo two");
    Document = Dir.Write("doc.pdf", "%PDF to sign");
  }
  std::string Document;
};

TEST_F(SimulatedSignerTest, SigningFillsTheWorkingSetFromTheProfile) {
  Start(R"({"simulatedSigner": {"signedDocument": "demo/signed.pdf",
    "signedDocumentFlat": "demo/flat.pdf",
    "specimens": [{"bitmap": "demo/s1.bmp"}, {"bitmap": "demo/s2.bmp", "photo": "demo/p2.jpg"}]}})");
  // Taken before signing on purpose: its count is checked again afterwards to show that it did not
  // grow.
  auto before = Memory->Specimens();
  std::string message;
  ASSERT_TRUE(Core->Execute(Document, 1, 1, "BiometricData=1;", message)) << message;
  EXPECT_EQ(Core->LastErrorCode(), 0);
  // Signing reports a text on success too, so callers must go by the result and not by an empty
  // message.
  EXPECT_FALSE(message.empty());
  // Execute also loads the file into the working set, where the original stays next to the signed
  // and flat versions.
  EXPECT_EQ(S(Memory->GetDocumentBuffer()), "%PDF to sign");
  EXPECT_EQ(S(Memory->GetSignedDocumentBuffer()), "%PDF signed");
  EXPECT_EQ(S(Memory->GetSignedDocumentFlatBuffer()), "%PDF flat");
  EXPECT_EQ(before->Count(), 0);  // a list handed out earlier is a snapshot

  auto specimens = Memory->Specimens();
  ASSERT_EQ(specimens->Count(), 2);
  EXPECT_EQ(S(specimens->Item(0)->SpecimenBitmap()), "BM one");
  // A specimen without a photo says so and returns an empty buffer, not an error.
  EXPECT_FALSE(specimens->Item(0)->HasPhoto());
  EXPECT_TRUE(specimens->Item(0)->PhotoJpeg().empty());
  EXPECT_TRUE(specimens->Item(1)->HasPhoto());
  EXPECT_EQ(S(specimens->Item(1)->PhotoJpeg()), "\xFF\xD8 photo two");
  EXPECT_THROW(specimens->Item(2), EOleException);

  // The specimens archive holds the same pictures under their memory names.
  ASSERT_TRUE(Memory->SpecimensFileExists());
  const std::string zip = S(Memory->GetSpecimensFileBuffer());
  std::istringstream in(zip);
  Poco::Zip::ZipArchive archive(in);
  std::map<std::string, std::string> entries;
  for (auto it = archive.headerBegin(); it != archive.headerEnd(); ++it) {
    // Each entry is read through a new stream over the same bytes, so the position and end state
    // left by one entry cannot affect the next.
    std::istringstream again(zip);
    Poco::Zip::ZipInputStream entry(again, it->second);
    entries[it->first] = std::string(std::istreambuf_iterator<char>(entry), {});
  }
  // Numbers start at 1 and belong to the specimen: the second one has the sole photo, and it is
  // called Photo2, not Photo1. Comparing the whole map also catches entries that should not be
  // there.
  EXPECT_EQ(entries, (std::map<std::string, std::string>{
                         {"Signature1.bmp", "BM one"},
                         {"Signature2.bmp", "BM two"},
                         {"Photo2.jpg", "\xFF\xD8 photo two"}}));
}

// An empty signer object is enough to sign. With no signed file declared, the document itself
// becomes the signed one, and the flat version and specimens stay absent.
TEST_F(SimulatedSignerTest, SigningWithoutDeclaredFilesKeepsTheDocument) {
  Start(R"({"simulatedSigner": {}})");
  std::string message;
  ASSERT_TRUE(Core->Execute(Document, 0, 1, "", message)) << message;
  EXPECT_EQ(S(Memory->GetSignedDocumentBuffer()), "%PDF to sign");
  EXPECT_FALSE(Memory->SignedDocumentFlatExists());
  EXPECT_FALSE(Memory->SpecimensFileExists());
  EXPECT_EQ(Memory->Specimens()->Count(), 0);

  // An empty file name signs the document already in memory.
  Memory->LoadDocumentFromBuffer(B("%PDF memory"));
  // The buffer loaded just before replaced the file signed earlier, so the result shows that
  // memory was used and not the previous document.
  ASSERT_TRUE(Core->Execute("", 1, 1, "", message)) << message;
  EXPECT_EQ(S(Memory->GetSignedDocumentBuffer()), "%PDF memory");
}

TEST_F(SimulatedSignerTest, SigningRefusals) {
  // The declared file does not exist, yet the start succeeds: signer files are looked for when
  // signing, while an unreadable device certificate already stops the factory.
  Start(R"({"simulatedSigner": {"signedDocument": "demo/gone.pdf"}})");
  const struct {
    std::string File;
    int Code;
    const char* InMessage;
  } cases[] = {
      {"", qeNoDocument, "No document"},
      {Dir.Path() + "absent.pdf", qeFileNotReadable, "absent.pdf"},
      {Document, qeFileNotReadable, "gone.pdf"},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_FALSE(Core->Execute(c.File, 1, 1, "", message)) << c.File;
    EXPECT_EQ(Core->LastErrorCode(), c.Code) << c.File;
    EXPECT_NE(message.find(c.InMessage), std::string::npos) << message;
    // A refusal must not leave a signed document that a caller could fetch as if signing had
    // worked.
    EXPECT_FALSE(Memory->SignedDocumentExists()) << c.File;
  }
}

// ------------------------------------------------------------------ certificates

constexpr const char* kPassword = "Corr3ct-Horse!";

// PKCS#12 files made once with the openssl program: one with a password, one
// without, and a plain PEM certificate for the profile's device list.
class ManagedCertificatesTest : public ComponentTest {
 protected:
  // GoogleTest calls this once before the first test of the class, which saves running openssl for
  // every test. The files are shared, so the tests read them and write to their own folder
  // instead.
  static void SetUpTestSuite() {
    Files = new TTempDir();
    const std::string d = Files->Path();
    // Several values return in the checks: the subject fields, the 30 days of validity and the
    // nonRepudiation key usage. Change them here and there together. The option -nodes leaves the
    // key unencrypted, so the export below needs no password to read it.
    RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", d + "alice.key", "-out", d + "alice.pem", "-days", "30",
                "-subj",
                "/C=DE/ST=Bavaria/L=Munich/O=Orvanto Test/OU=QA/CN=Alice Example"
                "/emailAddress=alice@example.org/serialNumber=SN-1234/GN=Alice/SN=Example",
                "-addext", "keyUsage=critical,digitalSignature,nonRepudiation"});
    RunOpenssl({"pkcs12", "-export", "-inkey", d + "alice.key", "-in", d + "alice.pem", "-out",
                d + "alice.p12", "-passout", std::string("pass:") + kPassword});
    RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", d + "bob.key", "-out", d + "bob.pem", "-days", "10", "-subj",
                "/CN=Bob Open"});
    // "pass:" with nothing after it is an empty password, which makes the file that installs
    // without one.
    RunOpenssl({"pkcs12", "-export", "-inkey", d + "bob.key", "-in", d + "bob.pem", "-out",
                d + "bob.p12", "-passout", "pass:"});
  }
  static void TearDownTestSuite() {
    delete Files;
    Files = nullptr;
  }
  // Valid between the set-up and the tear-down of the suite, as Files is null outside them.
  static std::string F(const char* name) { return Files->Path() + name; }
  std::string Store() const { return Data() + "certificates/"; }

  // With the default token this lists every certificate, in the order the component returns them.
  // The message is dropped, but the call also sets the core's last error code, which some tests
  // read straight afterwards.
  std::vector<std::string> Names(const TqlxCertificateToken& token = {}) {
    std::string message;
    auto list = Core->GetCertificates(token, message);
    std::vector<std::string> out;
    for (int i = 0; i < list->Count(); ++i) out.push_back(list->Item(i)->Subject()->CommonName());
    return out;
  }

  static TTempDir* Files;
};
TTempDir* ManagedCertificatesTest::Files = nullptr;

// Follows one certificate through its life: installed, listed with its details, and removed
// together with its files.
TEST_F(ManagedCertificatesTest, InstallListAndUninstall) {
  Start();
  std::string message;
  ASSERT_TRUE(Core->InstallManagedCertificate(F("alice.p12"), kPassword, message)) << message;
  EXPECT_EQ(Core->LastErrorCode(), 0);
  EXPECT_EQ(message.find(kPassword), std::string::npos);

  std::string listMessage = "stale";
  // A default token narrows nothing; the stale text passed along must come back empty.
  auto list = Core->GetCertificates(TqlxCertificateToken{}, listMessage);
  EXPECT_EQ(Core->LastErrorCode(), 0);
  EXPECT_EQ(listMessage, "");
  ASSERT_EQ(list->Count(), 1);
  auto cert = list->Item(0);
  auto subject = cert->Subject();
  EXPECT_EQ(subject->Country(), "DE");
  EXPECT_EQ(subject->StateOrProvince(), "Bavaria");
  EXPECT_EQ(subject->Locality(), "Munich");
  EXPECT_EQ(subject->Organization(), "Orvanto Test");
  EXPECT_EQ(subject->OrganizationUnit(), "QA");
  EXPECT_EQ(subject->CommonName(), "Alice Example");
  EXPECT_EQ(subject->EmailAddress(), "alice@example.org");
  // This is the serialNumber attribute of the subject, not the number of the certificate. Name and
  // Surname likewise come from the GN and SN attributes.
  EXPECT_EQ(subject->SerialNumber(), "SN-1234");
  EXPECT_EQ(subject->Name(), "Alice");
  EXPECT_EQ(subject->Surname(), "Example");
  // The certificate signed itself, so issuer and subject are the same; this is also what the
  // IsDemo check rests on.
  EXPECT_EQ(cert->Issuer()->CommonName(), "Alice Example");
  EXPECT_TRUE(cert->NotRepudiation());
  EXPECT_TRUE(cert->IsDemo());  // self-issued
  // The 30 days given to openssl, that is 720 hours, with both ends converted correctly.
  EXPECT_EQ(cert->ValidTo() - cert->ValidFrom(), std::chrono::hours(24 * 30));
  EXPECT_LE(cert->ValidFrom(), std::chrono::system_clock::now());

  // An unknown name fails with its own code and leaves the store alone, as the successful removal
  // after it shows.
  EXPECT_FALSE(Core->UninstallManagedCertificate("Somebody Else"));
  EXPECT_EQ(Core->LastErrorCode(), qeCertificateNotFound);
  EXPECT_TRUE(Core->UninstallManagedCertificate("Alice Example"));
  EXPECT_EQ(Core->LastErrorCode(), 0);
  EXPECT_TRUE(Names().empty());
  // The private key has to go along with the certificate; a forgotten key file would show up here.
  EXPECT_TRUE(FilesBelow(Store()).empty());
  EXPECT_FALSE(Core->UninstallManagedCertificate("Alice Example"));
}

TEST_F(ManagedCertificatesTest, StoreFilesAreTheUsersOnlyAndHoldNoPassword) {
  Start();
  std::string message;
  ASSERT_TRUE(Core->InstallManagedCertificate(F("alice.p12"), kPassword, message)) << message;
  // Writes a line so that the log exists and goes through the same checks of mode and content as
  // the stored files.
  Core->LogWrite("after install");
  const auto files = FilesBelow(Data());
  ASSERT_GE(files.size(), 3u);  // certificate, key, log
  EXPECT_EQ(ModeOf(Store()), 0700u);
  // Set when a key file with an encrypted header is found. Without the final check on it, a store
  // that held no .key file would pass the loop.
  bool encryptedKey = false;
  for (const auto& f : files) {
    EXPECT_EQ(ModeOf(f), 0600u) << f;
    const std::string content = ReadFile(f);
    EXPECT_EQ(content.find(kPassword), std::string::npos) << f;
    if (ExtractFileExt(f) == ".key") {
      encryptedKey = content.find("BEGIN ENCRYPTED PRIVATE KEY") != std::string::npos;
      // The plain header is not part of the encrypted one, because the word ENCRYPTED stands
      // between BEGIN and PRIVATE, so the two searches do not disturb each other.
      EXPECT_EQ(content.find("BEGIN PRIVATE KEY"), std::string::npos) << f;
    }
  }
  EXPECT_TRUE(encryptedKey);
}

TEST_F(ManagedCertificatesTest, RefusedInstallsStoreNothing) {
  Start();
  const std::string junk = Dir.Write("junk.p12", "this is not PKCS#12");
  // A password counts as wrong in three ways: a different one, none for a protected file, and one
  // given for a file without. Content that is not PKCS#12, such as the PEM file, gets another
  // code, and so does a file that cannot be read.
  const struct {
    std::string File, Password;
    int Code;
  } cases[] = {
      {F("alice.p12"), "wrong-password-123", qeWrongPassword},
      {F("alice.p12"), "", qeWrongPassword},
      {F("bob.p12"), "unexpected-pass", qeWrongPassword},
      {junk, kPassword, qeNotACertificateFile},
      {Dir.Path() + "absent.p12", kPassword, qeFileNotReadable},
      {F("alice.pem"), kPassword, qeNotACertificateFile},
  };
  for (const auto& c : cases) {
    std::string message;
    EXPECT_FALSE(Core->InstallManagedCertificate(c.File, c.Password, message)) << c.File;
    EXPECT_EQ(Core->LastErrorCode(), c.Code) << c.File << " / " << c.Password;
    EXPECT_FALSE(message.empty());
    // An empty string is found at position 0 of every text, so the search makes sense just for a
    // real password.
    if (!c.Password.empty()) {
      EXPECT_EQ(message.find(c.Password), std::string::npos) << message;
    }
    // Looks at the whole data folder, not just the store, so a partly written file elsewhere would
    // be noticed too.
    EXPECT_TRUE(FilesBelow(Data()).empty()) << c.File;
    EXPECT_TRUE(Names().empty());
  }
}

TEST_F(ManagedCertificatesTest, FileWithoutPasswordAndReinstallByName) {
  Start();
  std::string message;
  ASSERT_TRUE(Core->InstallManagedCertificate(F("bob.p12"), "", message)) << message;
  ASSERT_TRUE(Core->InstallManagedCertificate(F("alice.p12"), kPassword, message)) << message;
  // Installing the same file again succeeds and replaces the entry instead of adding a second one.
  ASSERT_TRUE(Core->InstallManagedCertificate(F("alice.p12"), kPassword, message)) << message;
  // Bob's certificate was installed first but is listed second, so the list does not follow the
  // order of installation.
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alice Example", "Bob Open"}));
  // Two certificates with two files each, certificate and key; a duplicate from the second install
  // would make it six.
  EXPECT_EQ(FilesBelow(Store()).size(), 4u);
  for (const auto& f : FilesBelow(Store())) EXPECT_EQ(ModeOf(f), 0600u) << f;
}

TEST_F(ManagedCertificatesTest, SelectionNarrowsDeviceAndManagedCertificates) {
  // Copied below the program folder, because the profile names it by a relative path. It plays a
  // certificate on a device, while the one installed below is managed.
  Dir.Write("card/bob.pem", ReadFile(F("bob.pem")));
  Start(R"({"certificates": [{"file": "card/bob.pem", "reader": "Card A"}]})");
  std::string message;
  ASSERT_TRUE(Core->InstallManagedCertificate(F("alice.p12"), kPassword, message)) << message;

  // Builds a selection; an index of -1 and empty strings mean that this part does not narrow the
  // list.
  auto token = [](int index, const char* name, const char* reader) {
    TqlxCertificateToken t;
    t.CertificateIndex = index;
    t.CertificateName = name;
    t.ReaderName = reader;
    return t;
  };
  using V = std::vector<std::string>;
  // Device certificates come before managed ones, and names and readers match in any case. The
  // index counts after the reader has narrowed the list: index 1 of both is Alice's, and so is
  // index 0 of the managed reader alone. An empty result comes with a code, not just an empty
  // list.
  const struct {
    TqlxCertificateToken Token;
    V Expected;
    int Code;
  } cases[] = {
      {token(-1, "", ""), V{"Bob Open", "Alice Example"}, 0},
      {token(-1, "", "card a"), V{"Bob Open"}, 0},
      {token(-1, "", kManagedReaderName), V{"Alice Example"}, 0},
      {token(-1, "alice example", ""), V{"Alice Example"}, 0},
      {token(1, "", ""), V{"Alice Example"}, 0},
      {token(0, "", kManagedReaderName), V{"Alice Example"}, 0},
      {token(2, "", ""), V{}, qeNoMatchingCertificate},
      {token(-1, "Nobody", ""), V{}, qeNoMatchingCertificate},
      {token(-1, "", "Card B"), V{}, qeNoMatchingCertificate},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(c.Token), c.Expected) << c.Token.CertificateIndex << c.Token.CertificateName << c.Token.ReaderName;
    // Reads the code set by the call inside Names, so no other call to the core may come between
    // these two lines.
    EXPECT_EQ(Core->LastErrorCode(), c.Code) << c.Token.CertificateName << c.Token.ReaderName;
  }
  // The device certificate is not a managed one.
  EXPECT_FALSE(Core->UninstallManagedCertificate("Bob Open"));
}

TEST(ComponentFactory, UnreadableDeviceCertificateStopsTheStart) {
  TTempDir dir;
  dir.Write(kProfileFileName, R"({"certificates": [{"file": "none.pem"}]})");
  TBuiltinOptions o;
  o.ProgramFolder = dir.Path();
  o.DataFolder = dir.Path() + "data/";
  // A declared certificate that cannot be read stops the creation, rather than leaving a component
  // that silently lacks it.
  EXPECT_THROW(CreateBuiltinComponentFactory(o), std::runtime_error);
  // Replaces the same profile file, so the second exception comes from the broken JSON and no
  // longer from the certificate.
  dir.Write(kProfileFileName, "{ not json");
  EXPECT_THROW(CreateBuiltinComponentFactory(o), std::runtime_error);
}

// ------------------------------------------------------------------ settings, log

TEST_F(ComponentTest, SettingsXmlIsKeptAsTheSettingsFile) {
  Start();
  auto setting = Factory->CreateSetting();
  // A byte order mark, a line break and blanks in front of the declaration are accepted, and the
  // file must hold them byte for byte.
  const std::string xml = "\xEF\xBB\xBF\r\n  <?xml version=\"1.0\"?><settings a=\"1\"/>";
  setting->LoadFromXMLBuffer(B(xml));
  EXPECT_EQ(ReadFile(Data() + "settings.xml"), xml);
  EXPECT_EQ(ModeOf(Data() + "settings.xml"), 0600u);
  // Empty, blank, zip-like and plain text content is refused.
  for (const std::string bad : {"", "   ", "PK\x03\x04zip", "plain text"})
    EXPECT_THROW(setting->LoadFromXMLBuffer(B(bad)), EOleException) << bad;
  // The refused buffers must not have touched the settings stored before them.
  EXPECT_EQ(ReadFile(Data() + "settings.xml"), xml);
}

TEST_F(ComponentTest, LogWriteAppendsLines) {
  Start();
  Core->LogWrite("HTTPServer - FileDir=/srv/files/");
  Core->LogWrite("second");
  const std::string log = ReadFile(Data() + "component.log");
  // The leading blank separates the text from what the log puts in front of it, and lines end with
  // CR LF.
  const auto first = log.find(" HTTPServer - FileDir=/srv/files/\r\n");
  ASSERT_NE(first, std::string::npos) << log;
  // Searches from the first line onwards, which proves that the second was appended after it.
  EXPECT_NE(log.find(" second\r\n", first), std::string::npos) << log;
  EXPECT_EQ(ModeOf(Data() + "component.log"), 0600u);
}

TEST_F(ComponentTest, ManagersKeepWhatCallersSet) {
  // The show needs a declared signer display; without one ShowSlides throws.
  Start(R"({"signerDisplay": true})");
  auto display = Factory->CreateDisplayManager();
  EXPECT_FALSE(display->IsPlaying());
  TqlxDisplayImages slides;
  slides.AddFromFile("/img/a.png", ifPng);
  display->ShowSlides(slides, 10);
  EXPECT_TRUE(display->IsPlaying());
  display->Pause();
  EXPECT_FALSE(display->IsPlaying());
  display->Resume();
  EXPECT_TRUE(display->IsPlaying());
  display->StopShow();
  EXPECT_FALSE(display->IsPlaying());
  // An empty list is accepted without an error but does not count as playing.
  display->ShowSlides(TqlxDisplayImages(), 10);
  EXPECT_FALSE(display->IsPlaying());  // nothing to show
  display->SetAutoDetectTablet(true);
  EXPECT_TRUE(display->AutoDetectTablet());

  auto cursor = Factory->CreateCursorManager();
  cursor->SetPause(true);
  cursor->SetIsolated(true);
  EXPECT_TRUE(cursor->Pause());
  EXPECT_TRUE(cursor->Isolated());
  auto global = Factory->CreateGlobalSetting();
  global->SetTerminalServerUseEmbeddedBroker(true);
  EXPECT_TRUE(global->TerminalServerUseEmbeddedBroker());
}

TEST_F(ComponentTest, DisplayAndCursorRecordWhatTheyAreAsked) {
  Start(R"({"signerDisplay": true})");
  // The recorded slides, interval and constraint are read through the built-in classes, hence the
  // casts from the pointers the factory returns.
  auto display = std::dynamic_pointer_cast<TBuiltinDisplayManager>(Factory->CreateDisplayManager());
  auto cursor = std::dynamic_pointer_cast<TBuiltinCursorManager>(Factory->CreateCursorManager());
  // A failed cast gives a null pointer, so the test stops before using it.
  ASSERT_TRUE(display && cursor);
  TqlxDisplayImages slides;
  slides.AddFromFile("/img/a.PNG", ifPng);
  slides.AddFromFile("/img/b.jpeg", ifJpeg);
  display->ShowSlides(slides, 7);
  ASSERT_EQ(display->Slides().Count(), 2);
  EXPECT_EQ(display->Slides().Item(1).Filename, "/img/b.jpeg");
  EXPECT_EQ(display->Slides().Item(1).Format, ifJpeg);
  EXPECT_EQ(display->IntervalSec(), 7);
  cursor->PrimaryMonitorConstraints();
  // Called twice on purpose, like StopShow below; the log check at the end expects one line for
  // each pair.
  cursor->PrimaryMonitorConstraints();
  EXPECT_TRUE(cursor->Constrained());
  display->StopShow();
  display->StopShow();
  cursor->PrimaryMonitorConstraintsRemove();
  // Stopping a show also drops its slides.
  EXPECT_EQ(display->Slides().Count(), 0);

  // Without a signer display the show is refused, recorded and not kept.
  Start("{}");
  auto plain = std::dynamic_pointer_cast<TBuiltinDisplayManager>(Factory->CreateDisplayManager());
  try {
    // The same two slides as before, so the missing display is the reason for the refusal.
    plain->ShowSlides(slides, 10);
    ADD_FAILURE() << "a show without a signer display succeeded";
  } catch (const EOleException& e) {
    EXPECT_EQ(e.ErrorCode(), qeNoSignerDisplay);
  }
  EXPECT_FALSE(plain->IsPlaying());
  EXPECT_EQ(plain->Slides().Count(), 0);

  // Repeats of the same constraint and stops of a stopped show add nothing.
  std::vector<std::string> lines;
  // Both components used the same data folder, so one log holds the lines of the first and the
  // refusal of the second.
  std::istringstream log(ReadFile(Data() + "component.log"));
  // Cuts the 20 characters in front of the text and the CR that getline leaves at the end: a line
  // of 40 characters keeps the 19 from position 20 to 38. A line shorter than 20 would make substr
  // throw.
  for (std::string line; std::getline(log, line);) lines.push_back(line.substr(20, line.size() - 21));
  // The whole log is compared, so an extra line or another order fails as well. The format numbers
  // are the values of ifPng and ifJpeg, here 3 and 1.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "Slide show of 2 picture(s), 7 s each: /img/a.PNG (format 3); /img/b.jpeg (format 1) - playing",
                       "Cursor kept on the primary monitor", "Slide show stopped", "Cursor free on every monitor",
                       "Slide show of 2 picture(s), 10 s each: /img/a.PNG (format 3); /img/b.jpeg (format 1) - "
                       "refused: No signer display is connected; the built-in component cannot show a slide show"}));
}

}  // namespace
