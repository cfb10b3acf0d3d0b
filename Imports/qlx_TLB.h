#pragma once
// The signing component's interface: what the bridge, the shell and the
// extensions may call on it. The built-in component (component/) and the test
// fakes (tests/support/) implement it; TQLComManager hands the objects out.
//
// Conventions: byte arrays are TqlxBytes, texts are UTF-8 std::string, flags
// are bool, lists are Count/Item with a zero-based index. Properties are a
// getter of the member's name and a setter with "Set" in front. A failing call
// throws EOleException carrying the component's own text; a refusal (the
// component answering "no") is a false or empty result, never an exception.
//
// Threads: every object may be called from any thread, also from several at
// once (memory files are read while a command runs); implementations guard
// their own state. Objects are shared: a caller may keep what it was handed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Imports/SharedBytes.h"

// A date-time as the component keeps it: calendar fields without a time zone,
// stored as seconds since 1970-01-01 00:00 of that same naive calendar.
using TqlxDateTime = std::chrono::sys_seconds;

// A failure of a component call; what() is the component's text.
class EOleException : public std::runtime_error {
 public:
  explicit EOleException(const std::string& message, int errorCode = 0)
      : std::runtime_error(message), FErrorCode(errorCode) {}
  // The component's code for the failure, 0 when it gave none.
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

// ---------------------------------------------------------------- readers

class IqlxReader {
 public:
  virtual ~IqlxReader() = default;
  virtual std::string Name() = 0;
  virtual bool Remote() = 0;
  virtual bool SmartCard() = 0;
  virtual std::string ServiceId() = 0;
};

class IqlxReaders {
 public:
  virtual ~IqlxReaders() = default;
  virtual int Count() = 0;
  // Throws EOleException for an index outside 0 .. Count()-1.
  virtual std::shared_ptr<IqlxReader> Item(int index) = 0;
};

// ---------------------------------------------------------------- tablets

class IqlxTabletInfo {
 public:
  virtual ~IqlxTabletInfo() = default;
  virtual int SignatureAreaWidth() = 0;
  virtual int SignatureAreaHeight() = 0;
  virtual int VendorId() = 0;
  virtual int ProductId() = 0;
  virtual std::string ModelAsString() = 0;
  virtual std::string Name() = 0;
  virtual int MaxPressure() = 0;
  virtual bool IsExternalDevice() = 0;
  virtual bool IsTabletPC() = 0;
  virtual int Model() = 0;
  virtual std::string ModelId() = 0;
};

class IqlxTablets {
 public:
  virtual ~IqlxTablets() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IqlxTabletInfo> Item(int index) = 0;
};

// Answers of IqlxCore::TabletStatusById.
enum TqlxTabletStatus : int { tsUnknown = 0, tsConnected = 1, tsDisconnected = 2 };

// ---------------------------------------------------------------- memory

class IqlxSpecimen {
 public:
  virtual ~IqlxSpecimen() = default;
  virtual TqlxBytes SpecimenBitmap() = 0;  // BMP
  virtual TqlxBytes PhotoJpeg() = 0;       // JPEG, empty without a photo
  virtual bool HasPhoto() = 0;
  // The same bytes without a copy where the component keeps them shared.
  virtual TqlxSharedBytes SharedSpecimenBitmap() { return MakeSharedBytes(SpecimenBitmap()); }
  virtual TqlxSharedBytes SharedPhotoJpeg() { return MakeSharedBytes(PhotoJpeg()); }
};

class IqlxSpecimens {
 public:
  virtual ~IqlxSpecimens() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IqlxSpecimen> Item(int index) = 0;
};

// The working set: the document to sign, the signed document, its flattened
// copy, the specimens archive and the specimens. It outlives requests.
class IqlxMemory {
 public:
  virtual ~IqlxMemory() = default;
  virtual bool DocumentExists() = 0;
  virtual bool SignedDocumentExists() = 0;
  virtual bool SignedDocumentFlatExists() = 0;
  virtual bool SpecimensFileExists() = 0;

  // The item's bytes; empty when the item is not held.
  virtual TqlxBytes GetDocumentBuffer() = 0;
  virtual TqlxBytes GetSignedDocumentBuffer() = 0;
  virtual TqlxBytes GetSignedDocumentFlatBuffer() = 0;
  virtual TqlxBytes GetSpecimensFileBuffer() = 0;
  // The same bytes without a copy where the component keeps them shared;
  // the holder reads them at leisure, whatever later commands change.
  virtual TqlxSharedBytes SharedDocumentBuffer() { return MakeSharedBytes(GetDocumentBuffer()); }
  virtual TqlxSharedBytes SharedSignedDocumentBuffer() { return MakeSharedBytes(GetSignedDocumentBuffer()); }
  virtual TqlxSharedBytes SharedSignedDocumentFlatBuffer() { return MakeSharedBytes(GetSignedDocumentFlatBuffer()); }
  virtual TqlxSharedBytes SharedSpecimensFileBuffer() { return MakeSharedBytes(GetSpecimensFileBuffer()); }

  // Write the item to AFilename (replacing it); throw when the item is not held
  // or the file cannot be written.
  virtual void SaveDocumentToFile(const std::string& AFilename) = 0;
  virtual void SaveSignedDocumentToFile(const std::string& AFilename) = 0;
  virtual void SaveSignedDocumentFlatToFile(const std::string& AFilename) = 0;
  virtual void SaveSpecimensFileToFile(const std::string& AFilename) = 0;

  // Empties the whole working set.
  virtual void Clear() = 0;
  // Makes the file (a local path or an http(s) URL) the document to sign.
  // False with a message when it cannot be loaded; the working set then keeps
  // no document. APageIndex -1 means the whole document.
  virtual bool LoadDocumentFromFile(const std::string& AFilename, int APageIndex,
                                    std::string& AMessage) = 0;
  // Makes the bytes the document to sign.
  virtual void LoadDocumentFromBuffer(const TqlxBytes& ABuffer) = 0;
  virtual std::shared_ptr<IqlxSpecimens> Specimens() = 0;
};

// ---------------------------------------------------------------- certificates

// The selection handed to IqlxCore::GetCertificates; a plain value made by the
// caller. CertificateIndex -1 and empty texts select every certificate.
struct TqlxCertificateToken {
  int CertificateIndex = -1;
  std::string CertificateName;
  std::string ReaderName;
  std::string UserName;
  std::string Password;  // never logged or stored by the component
  std::string OTP;
};

class IqlxCertificateName {
 public:
  virtual ~IqlxCertificateName() = default;
  virtual std::string Country() = 0;
  virtual std::string StateOrProvince() = 0;
  virtual std::string Locality() = 0;
  virtual std::string Organization() = 0;
  virtual std::string OrganizationUnit() = 0;
  virtual std::string CommonName() = 0;
  virtual std::string EmailAddress() = 0;
  virtual std::string SerialNumber() = 0;
  virtual std::string Name() = 0;
  virtual std::string Surname() = 0;
};

class IqlxCertificate {
 public:
  virtual ~IqlxCertificate() = default;
  virtual std::shared_ptr<IqlxCertificateName> Subject() = 0;
  virtual std::shared_ptr<IqlxCertificateName> Issuer() = 0;
  virtual bool NotRepudiation() = 0;
  virtual TqlxDateTime ValidFrom() = 0;
  virtual TqlxDateTime ValidTo() = 0;
  virtual bool IsDemo() = 0;
  // The reader (or token) the certificate is reached through, as
  // GetReaders names it; empty when the component does not say.
  virtual std::string ReaderName() { return {}; }
  // SHA-256 of its DER encoding, upper-case hex pairs joined by ":"; ""
  // when the component does not say.
  virtual std::string Sha256Fingerprint() { return {}; }
};

class IqlxCertificates {
 public:
  virtual ~IqlxCertificates() = default;
  virtual int Count() = 0;
  virtual std::shared_ptr<IqlxCertificate> Item(int index) = 0;
};

// ---------------------------------------------------------------- results

class IqlxPdfRect {
 public:
  virtual ~IqlxPdfRect() = default;
  virtual int Left() = 0;
  virtual int Top() = 0;
  virtual int Width() = 0;
  virtual int Height() = 0;
  virtual int Page() = 0;
  virtual std::string FieldName() = 0;
};

class IqlxBiometricData {
 public:
  virtual ~IqlxBiometricData() = default;
  virtual std::string AsString() = 0;
};

// ---------------------------------------------------------------- core

// The core object. The object itself is what extensions receive as the
// component's default interface.
class IqlxCore {
 public:
  virtual ~IqlxCore() = default;

  virtual std::string Version() = 0;
  // 0 after a call that succeeded; the code of the last refusal otherwise.
  virtual int LastErrorCode() = 0;
  // Above 0 when the signer ended the last capture (a cancel or exit).
  virtual int ExitCode() = 0;
  virtual bool EventsResourcesOptimized() = 0;
  virtual void SetEventsResourcesOptimized(bool value) = 0;
  virtual std::shared_ptr<IqlxMemory> Memory() = 0;

  virtual std::shared_ptr<IqlxReaders> GetReaders(bool AOnlyLocal, bool ALocalStorage) = 0;
  virtual std::shared_ptr<IqlxTablets> GetSupportedTablets(bool AFilterOnlyConnected) = 0;
  // One of TqlxTabletStatus (other values may come from other components).
  virtual int TabletStatusById(int AVendorId, int AProductId) = 0;

  // Signs AFile; true when signed. AMessage is the component's message in
  // both cases; the results are left in Memory().
  virtual bool Execute(const std::string& AFile, int AAction, int AMode,
                       const std::string& AParams, std::string& AMessage) = 0;

  // Adds the PKCS#12 file AFilename, opened with ANewPassword, to the managed
  // certificates.
  virtual bool InstallManagedCertificate(const std::string& AFilename,
                                         const std::string& ANewPassword,
                                         std::string& AMessage) = 0;
  virtual bool UninstallManagedCertificate(const std::string& AName) = 0;
  // Never null; an empty list when nothing matches.
  virtual std::shared_ptr<IqlxCertificates> GetCertificates(const TqlxCertificateToken& AToken,
                                                            std::string& AMessage) = 0;

  // Checks APin on the device of reader AReaderName.
  virtual bool VerifyDevice(const std::string& AReaderName, const std::string& APin,
                            std::string& AMessage) = 0;
  // Takes the signer's photo into ABuffer (JPEG); false when none was taken.
  virtual bool GetPhotoBuffer(TqlxBytes& ABuffer, bool ASkipDisabled) = 0;
  // Captures biometric data over the background bitmap (empty: none); null
  // when none was captured.
  virtual std::shared_ptr<IqlxBiometricData> GetBiometricData(const TqlxBytes& ABackground,
                                                              const std::string& AParams,
                                                              bool ARequired,
                                                              std::string& AMessage) = 0;
  // Shows the PDF to the signer; true when the signer confirmed.
  virtual bool ShowDocumentToTheSigner(const std::string& AFilename, const std::string& APassword,
                                       const std::string& AButtonOkCaption,
                                       const std::string& AButtonCancelCaption,
                                       bool AForceOnPrimaryMonitor) = 0;
  // Lets the user choose a signature position; null when none was chosen.
  virtual std::shared_ptr<IqlxPdfRect> GetAdvancedSignaturePositionFromFile(
      const std::string& AFilename, const std::string& APassword) = 0;

  // Appends one line to the component's own log.
  virtual void LogWrite(const std::string& AText) = 0;

  // Who the next calls serve, as the user should read it where the
  // component asks for a confirmation (a signature with a smart card, a PIN
  // check): a web page's origin ("https://shop.example"), or a description
  // of a local caller. Set before a command's calls; the default ignores it.
  virtual void SetCaller(const std::string& ACaller) {}
};

// ---------------------------------------------------------------- settings

class IqlxSetting {
 public:
  virtual ~IqlxSetting() = default;
  // The settings dialog; true when the user accepted it. ATabsVisible 0: all.
  virtual bool ShowUI(int ATabsVisible) = 0;
  virtual bool ShowUIOnTop(int ATabsVisible) = 0;
  virtual bool ShowVideoOptions() = 0;
  // Replaces the component's settings with the XML document ABuffer.
  virtual void LoadFromXMLBuffer(const TqlxBytes& ABuffer) = 0;
};

class IqlxGlobalSetting {
 public:
  virtual ~IqlxGlobalSetting() = default;
  virtual bool TerminalServerUseEmbeddedBroker() = 0;
  virtual void SetTerminalServerUseEmbeddedBroker(bool value) = 0;
};

// ---------------------------------------------------------------- displays

class IqlxCursorManager {
 public:
  virtual ~IqlxCursorManager() = default;
  virtual bool Pause() = 0;
  virtual void SetPause(bool value) = 0;
  virtual bool Isolated() = 0;
  virtual void SetIsolated(bool value) = 0;
  // Keeps the mouse cursor on the primary monitor / lets it go again.
  virtual void PrimaryMonitorConstraints() = 0;
  virtual void PrimaryMonitorConstraintsRemove() = 0;
};

// Image formats of TqlxDisplayImages::AddFromFile.
enum TqlxImageFormat : int { ifBmp = 0, ifJpeg = 1, ifGif = 2, ifPng = 3 };

struct TqlxDisplayImage {
  std::string Filename;
  int Format = 0;
};

// The slide list handed to IqlxDisplayManager::ShowSlides; a plain value made
// by the caller, not shared between threads.
class TqlxDisplayImages {
 public:
  void AddFromFile(const std::string& AFilename, int AFormat) {
    FItems.push_back({AFilename, AFormat});
  }
  int Count() const { return static_cast<int>(FItems.size()); }
  const TqlxDisplayImage& Item(int index) const { return FItems.at(static_cast<std::size_t>(index)); }

 private:
  std::vector<TqlxDisplayImage> FItems;
};

class IqlxDisplayManager {
 public:
  virtual ~IqlxDisplayManager() = default;
  virtual bool IsPlaying() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Starts the slide show with the images (copied), each shown for the interval.
  virtual void ShowSlides(const TqlxDisplayImages& ASlides, int AIntervalTimeSec) = 0;
  virtual void StopShow() = 0;
  virtual bool AutoDetectTablet() = 0;
  virtual void SetAutoDetectTablet(bool value) = 0;
};

class IqlxMonitorManager {
 public:
  virtual ~IqlxMonitorManager() = default;
  virtual void TurnOffAllSecondaryMonitors() = 0;
  virtual void TurnOnAllSecondaryMonitors() = 0;
  // Size in pixels of the primary monitor as the component knows it; 0 when
  // unknown. Used where no window can tell the monitor's size.
  virtual int MonitorWidth() = 0;
  virtual int MonitorHeight() = 0;
};

// ---------------------------------------------------------------- uploads

// Upload methods of IqlxHttpClient.
enum TqlxUploadMethod : int { umPost = 0, umPut = 1 };

class IqlxHttpClient {
 public:
  virtual ~IqlxHttpClient() = default;
  // Sends ABuffer to AUploadUrl and answers the HTTP status. With a SOAP
  // request text the body is that request (SOAPAction and content type as
  // given); otherwise umPut sends the bytes as the body of a PUT, umPost sends
  // a multipart form whose field AUploadPostFieldName carries the file
  // AUploadFilename. AUploadZipped puts the bytes in a ZIP archive first.
  virtual int UploadBuffer2(std::span<const std::uint8_t> ABuffer, const std::string& AUploadUrl,
                            const std::string& AUploadFilename,
                            const std::string& AUploadPostFieldName,
                            const std::string& AUploadSoapRequest,
                            const std::string& AUploadSoapAction,
                            const std::string& AUploadSoapContentType, int AUploadMethod,
                            bool AUploadZipped) = 0;
  // UploadBuffer2 without zipping.
  virtual int UploadBuffer(std::span<const std::uint8_t> ABuffer, const std::string& AUploadUrl,
                           const std::string& AUploadFilename,
                           const std::string& AUploadPostFieldName,
                           const std::string& AUploadSoapRequest,
                           const std::string& AUploadSoapAction,
                           const std::string& AUploadSoapContentType, int AUploadMethod) = 0;
  // The server's answer text (or the transport error) of the last upload.
  virtual std::string LastMessage() = 0;
};

// ---------------------------------------------------------------- factory

// Creates the component's top-level objects; each call makes a new object.
// TQLComManager calls it at most once per object kind.
class IqlxFactory {
 public:
  virtual ~IqlxFactory() = default;
  virtual std::shared_ptr<IqlxCore> CreateCore() = 0;
  virtual std::shared_ptr<IqlxSetting> CreateSetting() = 0;
  virtual std::shared_ptr<IqlxGlobalSetting> CreateGlobalSetting() = 0;
  virtual std::shared_ptr<IqlxCursorManager> CreateCursorManager() = 0;
  virtual std::shared_ptr<IqlxDisplayManager> CreateDisplayManager() = 0;
  virtual std::shared_ptr<IqlxHttpClient> CreateHttpClient() = 0;
  virtual std::shared_ptr<IqlxMonitorManager> CreateMonitorManager() = 0;
  // True when the component's queries (version, tablets, tablet status,
  // whether a document is held, clearing its memory) return at once:
  // they never wait for a user, a device, the network or a large file, so a
  // caller may run them on a thread that must not block. Off unless the
  // component promises it.
  virtual bool QuickQueries() const { return false; }
  // False when IqlxSetting::ShowUI shows nothing: the shell then shows the
  // component's settings in a dialog of its own.
  virtual bool OwnSettingsDialog() const { return true; }
};
