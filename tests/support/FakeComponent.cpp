/*
 * Implements the component's interfaces over one shared TFakeComponent, which holds the canned
 * results, the recorded calls, and the members set to fail or block. The factory hands out small
 * objects that keep the fake alive; their methods go through Enter, which records the call, may
 * hold it or throw, and returns the lock under which the method then reads or changes state. Core,
 * memory and the managers are views on the shared state, while readers, tablets, certificates and
 * similar items carry copies taken when they were handed out. A test can therefore steer the fake
 * from its own thread while server threads use it.
 */
#include "support/FakeComponent.h"

#include <chrono>
#include <fstream>

std::string FakeArg(const std::string& v) { return v; }
// Needed beside the string overload: without it a literal would convert to bool, the better match
// for the compiler, and be recorded as "true".
std::string FakeArg(const char* v) { return v; }
std::string FakeArg(bool v) { return v ? "true" : "false"; }
std::string FakeArg(int v) { return std::to_string(v); }
// Buffers appear by size alone, so three bytes give "<3 bytes>". Tests that need the content read
// the fields that keep the last buffer.
std::string FakeArg(std::span<const std::uint8_t> v) { return "<" + std::to_string(v.size()) + " bytes>"; }

namespace {

using TFake = std::shared_ptr<TFakeComponent>;

// Flattens the token into one argument, so that calls made with different tokens give different
// lines in the list.
std::string TokenArg(const TqlxCertificateToken& t) {
  return "Token(" + FakeArgs(t.CertificateIndex, t.CertificateName, t.ReaderName, t.UserName) + ")";
}

// Two slides give, for example, "Slides(a.png:1, b.png:2)", and an empty set gives "Slides()".
std::string SlidesArg(const TqlxDisplayImages& s) {
  std::string out = "Slides(";
  for (int i = 0; i < s.Count(); ++i)
    out += (i ? ", " : "") + s.Item(i).Filename + ":" + std::to_string(s.Item(i).Format);
  return out + ")";
}

// The sign is tested before the cast, as a negative index would turn into a huge unsigned number.
// With a count of 0 even index 0 is refused. Callers have passed Enter by then, so the failed call
// is still in the list.
void CheckIndex(int index, std::size_t count) {
  if (index < 0 || std::size_t(index) >= count) throw EOleException("List index out of bounds");
}

// Works on its own copy of the reader's data, so later changes to the fake's readers do not reach
// an object already handed out. The guard in each getter lives until the return value has been
// built.
class FakeReader : public IqlxReader {
 public:
  FakeReader(TFake f, TFakeReader d) : F(std::move(f)), D(std::move(d)) {}
  std::string Name() override { auto g = F->Enter("Reader.Name"); return D.Name; }
  bool Remote() override { auto g = F->Enter("Reader.Remote"); return D.Remote; }
  bool SmartCard() override { auto g = F->Enter("Reader.SmartCard"); return D.SmartCard; }
  std::string ServiceId() override { auto g = F->Enter("Reader.ServiceId"); return D.ServiceId; }

 private:
  TFake F;
  TFakeReader D;
};

class FakeReaders : public IqlxReaders {
 public:
  FakeReaders(TFake f, std::vector<TFakeReader> d) : F(std::move(f)), D(std::move(d)) {}
  // Enter gets no argument text here, so the line is the bare member name, "Readers.Count", which
  // is how property reads look in the list.
  int Count() override { auto g = F->Enter("Readers.Count"); return int(D.size()); }
  std::shared_ptr<IqlxReader> Item(int i) override {
    auto g = F->Enter("Readers.Item", FakeArgs(i));
    CheckIndex(i, D.size());
    // The item takes a copy of its entry and its own share of the fake, so it stays usable after
    // the list is gone.
    return std::make_shared<FakeReader>(F, D[std::size_t(i)]);
  }

 private:
  TFake F;
  std::vector<TFakeReader> D;
};

// Same pattern as FakeReader: the values are fixed when the tablet is handed out, and each read is
// still recorded and can be made to fail or block under its own name.
class FakeTablet : public IqlxTabletInfo {
 public:
  FakeTablet(TFake f, TFakeTablet d) : F(std::move(f)), D(std::move(d)) {}
  int SignatureAreaWidth() override { auto g = F->Enter("Tablet.SignatureAreaWidth"); return D.SignatureAreaWidth; }
  int SignatureAreaHeight() override { auto g = F->Enter("Tablet.SignatureAreaHeight"); return D.SignatureAreaHeight; }
  int VendorId() override { auto g = F->Enter("Tablet.VendorId"); return D.VendorId; }
  int ProductId() override { auto g = F->Enter("Tablet.ProductId"); return D.ProductId; }
  std::string ModelAsString() override { auto g = F->Enter("Tablet.ModelAsString"); return D.ModelAsString; }
  std::string Name() override { auto g = F->Enter("Tablet.Name"); return D.Name; }
  int MaxPressure() override { auto g = F->Enter("Tablet.MaxPressure"); return D.MaxPressure; }
  bool IsExternalDevice() override { auto g = F->Enter("Tablet.IsExternalDevice"); return D.IsExternalDevice; }
  bool IsTabletPC() override { auto g = F->Enter("Tablet.IsTabletPC"); return D.IsTabletPC; }
  int Model() override { auto g = F->Enter("Tablet.Model"); return D.Model; }
  std::string ModelId() override { auto g = F->Enter("Tablet.ModelId"); return D.ModelId; }

 private:
  TFake F;
  TFakeTablet D;
};

class FakeTablets : public IqlxTablets {
 public:
  // The list is a copy taken by GetSupportedTablets; a test that changes the fake's tablets must
  // have the caller ask for a new list.
  FakeTablets(TFake f, std::vector<TFakeTablet> d) : F(std::move(f)), D(std::move(d)) {}
  int Count() override { auto g = F->Enter("Tablets.Count"); return int(D.size()); }
  std::shared_ptr<IqlxTabletInfo> Item(int i) override {
    auto g = F->Enter("Tablets.Item", FakeArgs(i));
    CheckIndex(i, D.size());
    return std::make_shared<FakeTablet>(F, D[std::size_t(i)]);
  }

 private:
  TFake F;
  std::vector<TFakeTablet> D;
};

// Holds a copy, unlike the live list it comes from: a specimen already fetched keeps its picture
// after Memory.Clear has emptied the list. HasPhoto is a value of its own and is not derived from
// the photo bytes.
class FakeSpecimen : public IqlxSpecimen {
 public:
  FakeSpecimen(TFake f, TFakeSpecimen d) : F(std::move(f)), D(std::move(d)) {}
  TqlxBytes SpecimenBitmap() override { auto g = F->Enter("Specimen.SpecimenBitmap"); return D.Bitmap; }
  TqlxBytes PhotoJpeg() override { auto g = F->Enter("Specimen.PhotoJpeg"); return D.Photo; }
  bool HasPhoto() override { auto g = F->Enter("Specimen.HasPhoto"); return D.HasPhoto; }

 private:
  TFake F;
  TFakeSpecimen D;
};

// Reads the fake's specimens live, so a list kept by the caller sees changes.
class FakeSpecimens : public IqlxSpecimens {
 public:
  explicit FakeSpecimens(TFake f) : F(std::move(f)) {}
  int Count() override { auto g = F->Enter("Specimens.Count"); return int(F->Specimens.size()); }
  std::shared_ptr<IqlxSpecimen> Item(int i) override {
    auto g = F->Enter("Specimens.Item", FakeArgs(i));
    // Checked against the present size, so an index that was valid at the last Count can throw
    // after the list has shrunk.
    CheckIndex(i, F->Specimens.size());
    return std::make_shared<FakeSpecimen>(F, F->Specimens[std::size_t(i)]);
  }

 private:
  TFake F;
};

// Has no data of its own beyond the pointer: two memory objects from the same fake see the same
// documents, and a change through one shows in the other.
class FakeMemory : public IqlxMemory {
 public:
  explicit FakeMemory(TFake f) : F(std::move(f)) {}
  // Presence is what counts, not size: a document of zero bytes still exists.
  bool DocumentExists() override { auto g = F->Enter("Memory.DocumentExists"); return F->Document.has_value(); }
  bool SignedDocumentExists() override { auto g = F->Enter("Memory.SignedDocumentExists"); return F->SignedDocument.has_value(); }
  bool SignedDocumentFlatExists() override { auto g = F->Enter("Memory.SignedDocumentFlatExists"); return F->SignedDocumentFlat.has_value(); }
  bool SpecimensFileExists() override { auto g = F->Enter("Memory.SpecimensFileExists"); return F->SpecimensFile.has_value(); }
  // The empty argument text makes the line "Memory.GetDocumentBuffer()", with parentheses, as for
  // a method call. An item that is not held gives empty bytes here, whereas saving it throws.
  TqlxBytes GetDocumentBuffer() override { auto g = F->Enter("Memory.GetDocumentBuffer", ""); return F->Document.value_or(TqlxBytes{}); }
  TqlxBytes GetSignedDocumentBuffer() override { auto g = F->Enter("Memory.GetSignedDocumentBuffer", ""); return F->SignedDocument.value_or(TqlxBytes{}); }
  TqlxBytes GetSignedDocumentFlatBuffer() override { auto g = F->Enter("Memory.GetSignedDocumentFlatBuffer", ""); return F->SignedDocumentFlat.value_or(TqlxBytes{}); }
  TqlxBytes GetSpecimensFileBuffer() override { auto g = F->Enter("Memory.GetSpecimensFileBuffer", ""); return F->SpecimensFile.value_or(TqlxBytes{}); }
  // Passes a pointer to the member rather than the item itself, so that Save reads the item only
  // once it holds the lock.
  void SaveDocumentToFile(const std::string& n) override { Save("Memory.SaveDocumentToFile", n, &TFakeComponent::Document); }
  void SaveSignedDocumentToFile(const std::string& n) override { Save("Memory.SaveSignedDocumentToFile", n, &TFakeComponent::SignedDocument); }
  void SaveSignedDocumentFlatToFile(const std::string& n) override { Save("Memory.SaveSignedDocumentFlatToFile", n, &TFakeComponent::SignedDocumentFlat); }
  void SaveSpecimensFileToFile(const std::string& n) override { Save("Memory.SaveSpecimensFileToFile", n, &TFakeComponent::SpecimensFile); }
  // Empties the four held items and the specimens. Canned results such as LoadedDocument stay, so
  // a later load can succeed again.
  void Clear() override {
    auto g = F->Enter("Memory.Clear", "");
    F->Document.reset();
    F->SignedDocument.reset();
    F->SignedDocumentFlat.reset();
    F->SpecimensFile.reset();
    F->Specimens.clear();
  }
  bool LoadDocumentFromFile(const std::string& name, int page, std::string& message) override {
    auto g = F->Enter("Memory.LoadDocumentFromFile", FakeArgs(name, page));
    message = F->LoadMessage;
    // A failed load also drops the document held before, so DocumentExists is false afterwards.
    // The message is set in both cases.
    if (F->LoadResult) F->Document = F->LoadedDocument; else F->Document.reset();
    return F->LoadResult;
  }
  void LoadDocumentFromBuffer(const TqlxBytes& b) override {
    auto g = F->Enter("Memory.LoadDocumentFromBuffer", FakeArgs(b));
    // Replaces whatever was held and has no failure result; an empty buffer counts as a document
    // too.
    F->Document = b;
  }
  std::shared_ptr<IqlxSpecimens> Specimens() override {
    auto g = F->Enter("Memory.Specimens");
    return std::make_shared<FakeSpecimens>(F);
  }

 private:
  // Writes the held item to a real file, as callers hand the path on.
  void Save(const std::string& member, const std::string& name,
            std::optional<TqlxBytes> TFakeComponent::*item) {
    // The lock is kept until the file has been written, so `bytes`, a reference into the fake,
    // cannot be changed or reset by another thread meanwhile.
    auto g = F->Enter(member, FakeArgs(name));
    const auto& bytes = (*F).*item;
    // Tested before the file is opened, so a missing item does not truncate a file already at that
    // path.
    if (!bytes) throw EOleException("Item not in memory");
    std::ofstream out(name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), std::streamsize(bytes->size()));
    if (!out) throw EOleException("Cannot write " + name);
  }
  TFake F;
};

// Serves both subject and issuer, and its lines start with "CertificateName." for either. To tell
// which one was read, look at the "Certificate.Subject" or "Certificate.Issuer" line before it.
class FakeName : public IqlxCertificateName {
 public:
  FakeName(TFake f, TFakeCertificateName d) : F(std::move(f)), D(std::move(d)) {}
  std::string Country() override { auto g = F->Enter("CertificateName.Country"); return D.Country; }
  std::string StateOrProvince() override { auto g = F->Enter("CertificateName.StateOrProvince"); return D.StateOrProvince; }
  std::string Locality() override { auto g = F->Enter("CertificateName.Locality"); return D.Locality; }
  std::string Organization() override { auto g = F->Enter("CertificateName.Organization"); return D.Organization; }
  std::string OrganizationUnit() override { auto g = F->Enter("CertificateName.OrganizationUnit"); return D.OrganizationUnit; }
  std::string CommonName() override { auto g = F->Enter("CertificateName.CommonName"); return D.CommonName; }
  std::string EmailAddress() override { auto g = F->Enter("CertificateName.EmailAddress"); return D.EmailAddress; }
  std::string SerialNumber() override { auto g = F->Enter("CertificateName.SerialNumber"); return D.SerialNumber; }
  std::string Name() override { auto g = F->Enter("CertificateName.Name"); return D.Name; }
  std::string Surname() override { auto g = F->Enter("CertificateName.Surname"); return D.Surname; }

 private:
  TFake F;
  TFakeCertificateName D;
};

// Subject and issuer are built anew from the copied data at each call, so two calls return
// different objects with equal values. The validity dates and the demo flag are plain canned
// values; nothing here compares them with the clock.
class FakeCertificate : public IqlxCertificate {
 public:
  FakeCertificate(TFake f, TFakeCertificate d) : F(std::move(f)), D(std::move(d)) {}
  std::shared_ptr<IqlxCertificateName> Subject() override {
    auto g = F->Enter("Certificate.Subject");
    return std::make_shared<FakeName>(F, D.Subject);
  }
  std::shared_ptr<IqlxCertificateName> Issuer() override {
    auto g = F->Enter("Certificate.Issuer");
    return std::make_shared<FakeName>(F, D.Issuer);
  }
  bool NotRepudiation() override { auto g = F->Enter("Certificate.NotRepudiation"); return D.NotRepudiation; }
  TqlxDateTime ValidFrom() override { auto g = F->Enter("Certificate.ValidFrom"); return D.ValidFrom; }
  TqlxDateTime ValidTo() override { auto g = F->Enter("Certificate.ValidTo"); return D.ValidTo; }
  bool IsDemo() override { auto g = F->Enter("Certificate.IsDemo"); return D.IsDemo; }

 private:
  TFake F;
  TFakeCertificate D;
};

// Holds the certificates as they were when GetCertificates ran; a later change to the fake shows
// only in a newly requested list.
class FakeCertificates : public IqlxCertificates {
 public:
  FakeCertificates(TFake f, std::vector<TFakeCertificate> d) : F(std::move(f)), D(std::move(d)) {}
  int Count() override { auto g = F->Enter("Certificates.Count"); return int(D.size()); }
  std::shared_ptr<IqlxCertificate> Item(int i) override {
    auto g = F->Enter("Certificates.Item", FakeArgs(i));
    CheckIndex(i, D.size());
    return std::make_shared<FakeCertificate>(F, D[std::size_t(i)]);
  }

 private:
  TFake F;
  std::vector<TFakeCertificate> D;
};

// Copy of the canned signature position. Each coordinate is a separate recorded read, so a caller
// that fetches the whole rectangle leaves several lines.
class FakePdfRect : public IqlxPdfRect {
 public:
  FakePdfRect(TFake f, TFakePdfRect d) : F(std::move(f)), D(std::move(d)) {}
  int Left() override { auto g = F->Enter("PdfRect.Left"); return D.Left; }
  int Top() override { auto g = F->Enter("PdfRect.Top"); return D.Top; }
  int Width() override { auto g = F->Enter("PdfRect.Width"); return D.Width; }
  int Height() override { auto g = F->Enter("PdfRect.Height"); return D.Height; }
  int Page() override { auto g = F->Enter("PdfRect.Page"); return D.Page; }
  std::string FieldName() override { auto g = F->Enter("PdfRect.FieldName"); return D.FieldName; }

 private:
  TFake F;
  TFakePdfRect D;
};

// Wraps the canned text, which is returned as it stands; the background and parameters of the
// request have no effect on it.
class FakeBiometricData : public IqlxBiometricData {
 public:
  FakeBiometricData(TFake f, std::string d) : F(std::move(f)), D(std::move(d)) {}
  std::string AsString() override { auto g = F->Enter("BiometricData.AsString"); return D; }

 private:
  TFake F;
  std::string D;
};

// Answers from the fake's fields at the time of each call, so a test may change a result between
// two requests without having the core object created again.
class FakeCore : public IqlxCore {
 public:
  explicit FakeCore(TFake f) : F(std::move(f)) {}
  std::string Version() override { auto g = F->Enter("Core.Version"); return F->Version; }
  int LastErrorCode() override { auto g = F->Enter("Core.LastErrorCode"); return F->LastErrorCode; }
  int ExitCode() override { auto g = F->Enter("Core.ExitCode"); return F->ExitCode; }
  bool EventsResourcesOptimized() override {
    auto g = F->Enter("Core.EventsResourcesOptimized");
    return F->EventsResourcesOptimized;
  }
  // The new value is stored after Enter, so a call made to fail leaves the old one in place. The
  // same holds for the other setters here.
  void SetEventsResourcesOptimized(bool v) override {
    auto g = F->Enter("Core.SetEventsResourcesOptimized", FakeArgs(v));
    F->EventsResourcesOptimized = v;
  }
  std::shared_ptr<IqlxMemory> Memory() override {
    auto g = F->Enter("Core.Memory");
    // A new view per call; callers may keep it or ask again with the same effect.
    return std::make_shared<FakeMemory>(F);
  }
  // Both flags are recorded but do not filter: the caller gets the fake's full reader list
  // whatever it asks for.
  std::shared_ptr<IqlxReaders> GetReaders(bool local, bool storage) override {
    auto g = F->Enter("Core.GetReaders", FakeArgs(local, storage));
    return std::make_shared<FakeReaders>(F, F->Readers);
  }
  std::shared_ptr<IqlxTablets> GetSupportedTablets(bool connected) override {
    auto g = F->Enter("Core.GetSupportedTablets", FakeArgs(connected));
    return std::make_shared<FakeTablets>(F, F->Tablets);
  }
  // The ids are only recorded; the same status answers for any device.
  int TabletStatusById(int v, int p) override {
    auto g = F->Enter("Core.TabletStatusById", FakeArgs(v, p));
    return F->TabletStatus;
  }
  bool Execute(const std::string& file, int action, int mode, const std::string& params,
               std::string& message) override {
    // The hook is copied under the lock and run without it, so it may call the fake's own methods,
    // which take the same lock, and may even replace OnExecute while it runs.
    std::function<void(TFakeComponent&)> hook;
    {
      auto g = F->Enter("Core.Execute", FakeArgs(file, action, mode, params));
      hook = F->OnExecute;
    }
    // Not reached when "Core.Execute" is set to fail, as Enter has thrown by then.
    if (hook) hook(*F);
    // Taken again after the hook, so message and result are read as the hook left them: a hook
    // that sets ExecuteResult decides the outcome of the very call it runs in.
    auto g = F->Guard();
    message = F->ExecuteMessage;
    return F->ExecuteResult;
  }
  bool InstallManagedCertificate(const std::string& file, const std::string& password,
                                 std::string& message) override {
    // Message and result are independent canned values, so a test can pair a success with a
    // message or a failure with none.
    auto g = F->Enter("Core.InstallManagedCertificate", FakeArgs(file, password));
    message = F->InstallMessage;
    return F->InstallResult;
  }
  bool UninstallManagedCertificate(const std::string& name) override {
    auto g = F->Enter("Core.UninstallManagedCertificate", FakeArgs(name));
    return F->UninstallResult;
  }
  std::shared_ptr<IqlxCertificates> GetCertificates(const TqlxCertificateToken& token,
                                                    std::string& message) override {
    // The token affects the recorded line but not the answer. With no certificates set, the caller
    // gets an empty list, not null.
    auto g = F->Enter("Core.GetCertificates", TokenArg(token));
    message = F->CertificatesMessage;
    return std::make_shared<FakeCertificates>(F, F->Certificates);
  }
  bool VerifyDevice(const std::string& reader, const std::string& pin, std::string& message) override {
    auto g = F->Enter("Core.VerifyDevice", FakeArgs(reader, pin));
    message = F->VerifyMessage;
    return F->VerifyResult;
  }
  bool GetPhotoBuffer(TqlxBytes& buffer, bool skipDisabled) override {
    auto g = F->Enter("Core.GetPhotoBuffer", FakeArgs(skipDisabled));
    // The output is emptied on failure, so a caller cannot mistake old bytes in its buffer for a
    // photo, even when the test has set PhotoBytes.
    buffer = F->PhotoResult ? F->PhotoBytes : TqlxBytes{};
    return F->PhotoResult;
  }
  std::shared_ptr<IqlxBiometricData> GetBiometricData(const TqlxBytes& background,
                                                      const std::string& params, bool required,
                                                      std::string& message) override {
    auto g = F->Enter("Core.GetBiometricData", FakeArgs(background, params, required));
    message = F->BiometricMessage;
    // An unset value gives null, with the message already filled in. A value set to an empty
    // string still gives an object.
    if (!F->BiometricData) return nullptr;
    return std::make_shared<FakeBiometricData>(F, *F->BiometricData);
  }
  bool ShowDocumentToTheSigner(const std::string& file, const std::string& password,
                               const std::string& ok, const std::string& cancel,
                               bool primary) override {
    auto g = F->Enter("Core.ShowDocumentToTheSigner", FakeArgs(file, password, ok, cancel, primary));
    return F->ShowDocumentResult;
  }
  std::shared_ptr<IqlxPdfRect> GetAdvancedSignaturePositionFromFile(
      const std::string& file, const std::string& password) override {
    auto g = F->Enter("Core.GetAdvancedSignaturePositionFromFile", FakeArgs(file, password));
    // Null stands for no position; a rectangle of zeros has to be set explicitly and is returned
    // as an object.
    if (!F->SignaturePosition) return nullptr;
    return std::make_shared<FakePdfRect>(F, *F->SignaturePosition);
  }
  void LogWrite(const std::string& text) override { auto g = F->Enter("Core.LogWrite", FakeArgs(text)); }

 private:
  TFake F;
};

// Both ways of showing the settings share one canned result, so only the recorded name and tabs
// tell them apart.
class FakeSetting : public IqlxSetting {
 public:
  explicit FakeSetting(TFake f) : F(std::move(f)) {}
  bool ShowUI(int tabs) override { auto g = F->Enter("Setting.ShowUI", FakeArgs(tabs)); return F->ShowUIResult; }
  bool ShowUIOnTop(int tabs) override { auto g = F->Enter("Setting.ShowUIOnTop", FakeArgs(tabs)); return F->ShowUIResult; }
  bool ShowVideoOptions() override { auto g = F->Enter("Setting.ShowVideoOptions", ""); return F->ShowVideoOptionsResult; }
  void LoadFromXMLBuffer(const TqlxBytes& b) override {
    auto g = F->Enter("Setting.LoadFromXMLBuffer", FakeArgs(b));
    // Kept whole because the recorded line gives just the size.
    F->LastXMLBuffer = b;
  }

 private:
  TFake F;
};

// A set value is seen by later reads through any object of the same fake, as it is stored there
// and not in this object.
class FakeGlobalSetting : public IqlxGlobalSetting {
 public:
  explicit FakeGlobalSetting(TFake f) : F(std::move(f)) {}
  bool TerminalServerUseEmbeddedBroker() override {
    auto g = F->Enter("GlobalSetting.TerminalServerUseEmbeddedBroker");
    return F->TerminalServerUseEmbeddedBroker;
  }
  void SetTerminalServerUseEmbeddedBroker(bool v) override {
    auto g = F->Enter("GlobalSetting.SetTerminalServerUseEmbeddedBroker", FakeArgs(v));
    F->TerminalServerUseEmbeddedBroker = v;
  }

 private:
  TFake F;
};

// Pause and isolation are stored and can be read back. The two monitor constraint calls leave
// nothing but their lines in the list.
class FakeCursorManager : public IqlxCursorManager {
 public:
  explicit FakeCursorManager(TFake f) : F(std::move(f)) {}
  bool Pause() override { auto g = F->Enter("CursorManager.Pause"); return F->CursorPaused; }
  void SetPause(bool v) override { auto g = F->Enter("CursorManager.SetPause", FakeArgs(v)); F->CursorPaused = v; }
  bool Isolated() override { auto g = F->Enter("CursorManager.Isolated"); return F->CursorIsolated; }
  void SetIsolated(bool v) override { auto g = F->Enter("CursorManager.SetIsolated", FakeArgs(v)); F->CursorIsolated = v; }
  void PrimaryMonitorConstraints() override { auto g = F->Enter("CursorManager.PrimaryMonitorConstraints", ""); }
  void PrimaryMonitorConstraintsRemove() override { auto g = F->Enter("CursorManager.PrimaryMonitorConstraintsRemove", ""); }

 private:
  TFake F;
};

// IsPlaying follows ShowSlides and StopShow alone. Pause and Resume are just recorded, so a paused
// show still counts as playing.
class FakeDisplayManager : public IqlxDisplayManager {
 public:
  explicit FakeDisplayManager(TFake f) : F(std::move(f)) {}
  bool IsPlaying() override { auto g = F->Enter("DisplayManager.IsPlaying"); return F->IsPlaying; }
  void Pause() override { auto g = F->Enter("DisplayManager.Pause", ""); }
  void Resume() override { auto g = F->Enter("DisplayManager.Resume", ""); }
  void ShowSlides(const TqlxDisplayImages& slides, int seconds) override {
    auto g = F->Enter("DisplayManager.ShowSlides", SlidesArg(slides) + ", " + FakeArg(seconds));
    F->LastSlides = slides;
    F->IsPlaying = true;
  }
  void StopShow() override { auto g = F->Enter("DisplayManager.StopShow", ""); F->IsPlaying = false; }
  bool AutoDetectTablet() override { auto g = F->Enter("DisplayManager.AutoDetectTablet"); return F->AutoDetectTablet; }
  void SetAutoDetectTablet(bool v) override {
    auto g = F->Enter("DisplayManager.SetAutoDetectTablet", FakeArgs(v));
    F->AutoDetectTablet = v;
  }

 private:
  TFake F;
};

class FakeHttpClient : public IqlxHttpClient {
 public:
  explicit FakeHttpClient(TFake f) : F(std::move(f)) {}
  int UploadBuffer2(std::span<const std::uint8_t> b, const std::string& url, const std::string& file,
                    const std::string& field, const std::string& soap, const std::string& action,
                    const std::string& type, int method, bool zipped) override {
    auto g = F->Enter("HttpClient.UploadBuffer2",
                      FakeArgs(b, url, file, field, soap, action, type, method, zipped));
    // Copied, as a span merely borrows the caller's memory, which may be gone when the test looks.
    // The bytes are kept as passed in, whatever `zipped` says.
    F->LastUploadBuffer.assign(b.begin(), b.end());
    return F->UploadStatus;
  }
  int UploadBuffer(std::span<const std::uint8_t> b, const std::string& url, const std::string& file,
                   const std::string& field, const std::string& soap, const std::string& action,
                   const std::string& type, int method) override {
    // Shares its buffer and status fields with UploadBuffer2, so LastUploadBuffer belongs to
    // whichever call came last; the recorded name tells which.
    auto g = F->Enter("HttpClient.UploadBuffer", FakeArgs(b, url, file, field, soap, action, type, method));
    F->LastUploadBuffer.assign(b.begin(), b.end());
    return F->UploadStatus;
  }
  // Returns the canned message whether or not an upload took place.
  std::string LastMessage() override { auto g = F->Enter("HttpClient.LastMessage"); return F->UploadMessage; }

 private:
  TFake F;
};

// Turning monitors off or on is recorded without changing the size, which stays at the values the
// test has set.
class FakeMonitorManager : public IqlxMonitorManager {
 public:
  explicit FakeMonitorManager(TFake f) : F(std::move(f)) {}
  void TurnOffAllSecondaryMonitors() override { auto g = F->Enter("MonitorManager.TurnOffAllSecondaryMonitors", ""); }
  void TurnOnAllSecondaryMonitors() override { auto g = F->Enter("MonitorManager.TurnOnAllSecondaryMonitors", ""); }
  int MonitorWidth() override { auto g = F->Enter("MonitorManager.MonitorWidth"); return F->MonitorWidth; }
  int MonitorHeight() override { auto g = F->Enter("MonitorManager.MonitorHeight"); return F->MonitorHeight; }

 private:
  TFake F;
};

// Creates the objects through which the bridge reaches the fake. Creation is recorded too, under
// "Factory.", a prefix that readers of the list can filter out.
class FakeFactory : public IqlxFactory {
 public:
  explicit FakeFactory(TFake f) : F(std::move(f)) {}
  std::shared_ptr<IqlxCore> CreateCore() override { return Make<FakeCore>("Factory.CreateCore"); }
  std::shared_ptr<IqlxSetting> CreateSetting() override { return Make<FakeSetting>("Factory.CreateSetting"); }
  std::shared_ptr<IqlxGlobalSetting> CreateGlobalSetting() override { return Make<FakeGlobalSetting>("Factory.CreateGlobalSetting"); }
  std::shared_ptr<IqlxCursorManager> CreateCursorManager() override { return Make<FakeCursorManager>("Factory.CreateCursorManager"); }
  std::shared_ptr<IqlxDisplayManager> CreateDisplayManager() override { return Make<FakeDisplayManager>("Factory.CreateDisplayManager"); }
  std::shared_ptr<IqlxHttpClient> CreateHttpClient() override { return Make<FakeHttpClient>("Factory.CreateHttpClient"); }
  std::shared_ptr<IqlxMonitorManager> CreateMonitorManager() override { return Make<FakeMonitorManager>("Factory.CreateMonitorManager"); }
  // Does not go through Enter, so the query leaves no line in the list and cannot be made to fail
  // or block by name.
  bool QuickQueries() const override {
    auto g = F->Guard();
    return F->QuickQueries;
  }

 private:
  // Enter comes first, so a creation set to fail throws before an object exists. The braces
  // release the lock again before the object is built.
  template <class T>
  std::shared_ptr<T> Make(const std::string& member) {
    { auto g = F->Enter(member); }
    return std::make_shared<T>(F);
  }
  TFake F;
};

}  // namespace

// The object has to be owned by a shared_ptr from the start, because Factory calls
// shared_from_this, which throws for an object without such an owner.
std::shared_ptr<TFakeComponent> TFakeComponent::Create() {
  return std::shared_ptr<TFakeComponent>(new TFakeComponent());
}

TFakeComponent::~TFakeComponent() = default;

std::unique_ptr<IqlxFactory> TFakeComponent::Factory() {
  // The factory shares ownership and passes it on to what it makes, so the fake outlives objects
  // still held by the manager or by a request.
  return std::make_unique<FakeFactory>(shared_from_this());
}

// The path of every recorded call: list it, hold it while blocked, throw if set to fail, else
// return the lock. The caller must keep the result for as long as it touches the fake's state, and
// must not enter again on the same thread meanwhile, as the mutex is not recursive.
std::unique_lock<std::mutex> TFakeComponent::Enter(const std::string& member,
                                                   const std::optional<std::string>& args) {
  std::unique_lock<std::mutex> lock(FLock);
  // No argument text gives "Core.Memory", empty text gives "Memory.Clear()". The line is added
  // before any block or failure, so a test can see a call that is still held or that threw.
  FCalls.push_back(args ? member + "(" + *args + ")" : member);
  if (FBlocked.count(member)) {
    // Counted and announced under the lock, so WaitUntilBlocked cannot miss the change.
    ++FWaiting[member];
    FChanged.notify_all();
    // Waiting gives the lock up, so other calls and the test's Release can proceed. The condition
    // is tested again after each wake-up, since FChanged also announces new waiters and the
    // release of other members.
    FChanged.wait(lock, [&] { return !FBlocked.count(member); });
    --FWaiting[member];
  }
  // Looked up after the wait, so a failure set while a call is held applies to that call once it
  // is released. On the throw, `lock` is freed by unwinding.
  auto failure = FFailures.find(member);
  if (failure != FFailures.end()) throw EOleException(failure->second);
  return lock;
}

std::vector<std::string> TFakeComponent::Calls() const {
  std::lock_guard<std::mutex> g(FLock);
  // The copy is made under the lock, so the test can go through it while server threads add lines.
  return FCalls;
}

std::vector<std::string> TFakeComponent::CallsStartingWith(const std::string& prefix) const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<std::string> out;
  for (const auto& c : FCalls)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

int TFakeComponent::CountOf(const std::string& line) const {
  std::lock_guard<std::mutex> g(FLock);
  int n = 0;
  // Whole lines are compared, arguments included: "Memory.Clear" does not count "Memory.Clear()".
  // A true comparison adds 1.
  for (const auto& c : FCalls) n += c == line;
  return n;
}

void TFakeComponent::ClearCalls() {
  std::lock_guard<std::mutex> g(FLock);
  // Failures and blocks stay set, as do the stored values.
  FCalls.clear();
}

void TFakeComponent::FailOn(const std::string& member, const std::string& message) {
  std::lock_guard<std::mutex> g(FLock);
  // The key is the bare member name, without arguments, so every call of that member fails until
  // ClearFailures. A second message for the same member replaces the first.
  FFailures[member] = message;
}

void TFakeComponent::ClearFailures() {
  std::lock_guard<std::mutex> g(FLock);
  FFailures.clear();
}

void TFakeComponent::BlockOn(const std::string& member) {
  std::lock_guard<std::mutex> g(FLock);
  // Affects calls that enter from now on; one already past Enter runs to its end. A member blocked
  // twice is freed by one Release, as this is a set.
  FBlocked.insert(member);
}

void TFakeComponent::Release(const std::string& member) {
  std::lock_guard<std::mutex> g(FLock);
  FBlocked.erase(member);
  // Wakes every waiter, as all members share one condition variable; those whose member is still
  // blocked go back to waiting.
  FChanged.notify_all();
}

void TFakeComponent::ReleaseAll() {
  std::lock_guard<std::mutex> g(FLock);
  // Lets go of all held calls at once and leaves no member blocked for later ones, which a test
  // needs before it stops a server with requests in progress.
  FBlocked.clear();
  FChanged.notify_all();
}

bool TFakeComponent::WaitUntilBlocked(const std::string& member, int count) {
  std::unique_lock<std::mutex> lock(FLock);
  // Returns true as soon as `count` calls are held at the same time, false after 30 seconds. Calls
  // released before this check no longer count. Reading FWaiting[member] adds a zero entry for a
  // member not yet seen, which is harmless to the comparison.
  return FChanged.wait_for(lock, std::chrono::seconds(30),
                           [&] { return FWaiting[member] >= count; });
}
