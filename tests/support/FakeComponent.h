#pragma once
// TFakeComponent: a fake signing component for tests. Every object it hands
// out (core, memory, lists, settings, managers, HTTP client) records each call
// as one line, in the order the calls arrive, and answers from the public
// result fields below.
//
//   auto fake = TFakeComponent::Create();
//   fake->Version = "2.1";
//   TQLComManager manager(fake->Factory());
//   ... run the code under test ...
//   EXPECT_EQ(fake->Calls(), (std::vector<std::string>{"Factory.CreateCore",
//             "Core.SetEventsResourcesOptimized(true)", "Core.Version"}));
//
// Call lines: "Object.Member" for a property read, "Object.Member(a, b)" for a
// method or a setter ("Object.Member()" without arguments). Objects are named
// Factory, Core, Memory, Specimens, Specimen, Readers, Reader, Tablets, Tablet,
// Certificates, Certificate, CertificateName, PdfRect, BiometricData, Setting,
// GlobalSetting, CursorManager, DisplayManager, HttpClient, MonitorManager.
// Arguments: texts as they are, bools "true"/"false", integers in decimal,
// byte arrays "<N bytes>", a certificate token "Token(index, name, reader,
// user)", slides "Slides(file:format, ...)". Out-arguments are not shown.
//
// Faults: FailOn("Core.Execute", "text") makes every later call of that member
// (named without arguments) throw EOleException("text") after it was recorded;
// BlockOn("Core.Execute") makes its calls wait (recorded, before answering)
// until Release("Core.Execute"); WaitUntilBlocked tells when a call waits.
//
// Threads: all members may be called from any thread. Set the result fields
// before the code under test runs, or hold Guard() while changing them when
// calls may be in flight. The fake is held by std::shared_ptr and stays alive
// while any object it handed out does.
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Imports/qlx_TLB.h"
#include "component/Profile.h"

// Readers and tablets are described as the built-in component's profile does.
using TFakeReader = TProfileReader;
using TFakeTablet = TProfileTablet;

struct TFakeSpecimen {
  TqlxBytes Bitmap;
  TqlxBytes Photo;
  bool HasPhoto = false;
};

struct TFakeCertificateName {
  std::string Country, StateOrProvince, Locality, Organization, OrganizationUnit, CommonName,
      EmailAddress, SerialNumber, Name, Surname;
};

struct TFakeCertificate {
  TFakeCertificateName Subject, Issuer;
  bool NotRepudiation = false;
  TqlxDateTime ValidFrom{}, ValidTo{};
  bool IsDemo = false;
};

struct TFakePdfRect {
  int Left = 0, Top = 0, Width = 0, Height = 0, Page = 0;
  std::string FieldName;
};

class TFakeComponent : public std::enable_shared_from_this<TFakeComponent> {
 public:
  static std::shared_ptr<TFakeComponent> Create();
  ~TFakeComponent();

  // A factory of fake objects over this fake; hand it to TQLComManager.
  std::unique_ptr<IqlxFactory> Factory();

  // ---- recorded calls
  std::vector<std::string> Calls() const;
  // The recorded lines that begin with `prefix` (e.g. "Core." or "Memory.Get").
  std::vector<std::string> CallsStartingWith(const std::string& prefix) const;
  // How many recorded lines equal `line`.
  int CountOf(const std::string& line) const;
  void ClearCalls();

  // ---- faults
  void FailOn(const std::string& member, const std::string& message);
  void ClearFailures();
  void BlockOn(const std::string& member);
  // Lets the waiting and later calls of `member` go on.
  void Release(const std::string& member);
  void ReleaseAll();
  // Waits (at most about 30 s, as a guard against a hung test) until `count`
  // calls of `member` are waiting; false when they never came.
  bool WaitUntilBlocked(const std::string& member, int count = 1);

  // Holds the fake's lock; change result fields under it while calls run.
  std::unique_lock<std::mutex> Guard() { return std::unique_lock<std::mutex>(FLock); }

  // ---- results: core
  // Whether the factory promises that the queries return at once (the
  // bridge may then run them in place); off, as for an unknown component.
  bool QuickQueries = false;
  std::string Version = "1.0.0";
  int LastErrorCode = 0;
  int ExitCode = 0;
  std::vector<TFakeReader> Readers;
  std::vector<TFakeTablet> Tablets;
  int TabletStatus = 0;
  bool ExecuteResult = true;
  std::string ExecuteMessage;
  // Runs inside Execute (without the fake's lock), e.g. to fill the memory.
  std::function<void(TFakeComponent&)> OnExecute;
  bool InstallResult = true;
  std::string InstallMessage;
  bool UninstallResult = true;
  std::vector<TFakeCertificate> Certificates;
  std::string CertificatesMessage;
  bool VerifyResult = false;
  std::string VerifyMessage;
  bool PhotoResult = false;
  TqlxBytes PhotoBytes;
  std::optional<std::string> BiometricData;  // nullopt: GetBiometricData answers null
  std::string BiometricMessage;
  bool ShowDocumentResult = false;
  std::optional<TFakePdfRect> SignaturePosition;  // nullopt: answers null

  // ---- results: memory (nullopt: the item is not held)
  std::optional<TqlxBytes> Document, SignedDocument, SignedDocumentFlat, SpecimensFile;
  std::vector<TFakeSpecimen> Specimens;
  // LoadDocumentFromFile: true makes LoadedDocument the document; false drops it.
  bool LoadResult = true;
  std::string LoadMessage;
  TqlxBytes LoadedDocument = {'%', 'P', 'D', 'F'};

  // ---- results and state: settings, managers, HTTP client
  bool ShowUIResult = false;
  bool ShowVideoOptionsResult = false;
  TqlxBytes LastXMLBuffer;
  bool TerminalServerUseEmbeddedBroker = false;
  bool EventsResourcesOptimized = false;
  bool CursorPaused = false;
  bool CursorIsolated = false;
  bool IsPlaying = false;
  bool AutoDetectTablet = false;
  TqlxDisplayImages LastSlides;
  int UploadStatus = 200;
  std::string UploadMessage;
  TqlxBytes LastUploadBuffer;
  int MonitorWidth = 0, MonitorHeight = 0;

  // Used by the fake objects: records `member` + `args` (nullopt: a property
  // read), applies a failure or block, and returns holding the fake's lock.
  std::unique_lock<std::mutex> Enter(const std::string& member,
                                     const std::optional<std::string>& args = std::nullopt);

 private:
  TFakeComponent() = default;

  // `FLock` guards every field above and below; `FChanged` signals blocks,
  // releases and waiting calls.
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FCalls;
  std::map<std::string, std::string> FFailures;
  std::set<std::string> FBlocked;
  std::map<std::string, int> FWaiting;
};

// Formats fake call arguments as the call lines show them.
std::string FakeArg(const std::string& v);
std::string FakeArg(const char* v);
std::string FakeArg(bool v);
std::string FakeArg(int v);
std::string FakeArg(std::span<const std::uint8_t> v);
template <class... A>
std::string FakeArgs(const A&... a) {
  std::string out;
  bool first = true;
  ((out += (first ? "" : ", ") + FakeArg(a), first = false), ...);
  return out;
}
