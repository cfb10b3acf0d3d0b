#pragma once
// TBuiltinCore: the built-in component's core. Lists the machine's card
// readers and tokens (TokenSigning.h) with the profile's readers, tablets and
// device certificates and the managed store, installs and removes managed
// certificates, signs with a token's or a managed certificate (a PAdES
// signature) or through the profile's simulated signer, and checks a token's
// PIN. Whatever needs a device it lacks (a signature without the simulated
// signer, a photo, biometric data, a PIN check without a card, a preview or a
// position choice on the signer's display) is refused: a false or null
// result, a message, and a non-zero LastErrorCode (see ErrorCodes.h).
//
// Threads: callable from any thread; LastErrorCode belongs to the latest call
// that finished, on the core or on its Memory() (a load from a file or URL).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <mutex>

#include "Imports/qlx_TLB.h"
#include "component/Context.h"
#include "component/PdfSigner.h"
#include "component/SignaturePad.h"

class TBuiltinCore : public IqlxCore {
 public:
  explicit TBuiltinCore(std::shared_ptr<TBuiltinContext> context);

  std::string Version() override;
  int LastErrorCode() override;
  // 1 after the signer cancelled the pad, 0 after any other Execute.
  int ExitCode() override;
  bool EventsResourcesOptimized() override;
  void SetEventsResourcesOptimized(bool value) override;
  std::shared_ptr<IqlxMemory> Memory() override { return FContext->Memory; }

  std::shared_ptr<IqlxReaders> GetReaders(bool AOnlyLocal, bool ALocalStorage) override;
  std::shared_ptr<IqlxTablets> GetSupportedTablets(bool AFilterOnlyConnected) override;
  // tsConnected or tsDisconnected for a profile tablet, tsUnknown otherwise.
  int TabletStatusById(int AVendorId, int AProductId) override;

  // Takes AFile (a path or URL; empty: the document in memory) as the
  // document. With a certificate chosen by "CertificateReader=",
  // "CertificateName=" or "CertificateIndex=" (a token's, see
  // TokenSigning.h, or a managed one) signs with it; with a managed
  // certificate (option "ManagedCertificate=", else
  // the profile's "signingCertificate"; its key password in
  // "ManagedCertificatePassword=") signs it with a PAdES signature, else makes
  // the simulated signer's files the results; when AParams names an
  // "UploadUrl=", uploads the signed document there. A refusal (EPdfSignError
  // codes among them) leaves the working set as it was.
  bool Execute(const std::string& AFile, int AAction, int AMode, const std::string& AParams,
               std::string& AMessage) override;

  bool InstallManagedCertificate(const std::string& AFilename, const std::string& ANewPassword,
                                 std::string& AMessage) override;
  bool UninstallManagedCertificate(const std::string& AName) override;
  // Token certificates first (reader by reader), then the device
  // certificates (profile order), then the managed ones (by name).
  // ReaderName, CertificateName (both ignoring case) and CertificateIndex
  // (>= 0, into what the other two left) narrow the list; a selection that
  // leaves nothing sets qeNoMatchingCertificate.
  std::shared_ptr<IqlxCertificates> GetCertificates(const TqlxCertificateToken& AToken,
                                                    std::string& AMessage) override;

  bool VerifyDevice(const std::string& AReaderName, const std::string& APin,
                    std::string& AMessage) override;
  bool GetPhotoBuffer(TqlxBytes& ABuffer, bool ASkipDisabled) override;
  std::shared_ptr<IqlxBiometricData> GetBiometricData(const TqlxBytes& ABackground,
                                                      const std::string& AParams, bool ARequired,
                                                      std::string& AMessage) override;
  bool ShowDocumentToTheSigner(const std::string& AFilename, const std::string& APassword,
                               const std::string& AButtonOkCaption,
                               const std::string& AButtonCancelCaption,
                               bool AForceOnPrimaryMonitor) override;
  std::shared_ptr<IqlxPdfRect> GetAdvancedSignaturePositionFromFile(
      const std::string& AFilename, const std::string& APassword) override;

  // Appends "yyyy-mm-dd hh:mm:ss text" to the component's log (mode 0600).
  void LogWrite(const std::string& AText) override;
  // Named in the signature confirmation; empty: a program on this computer.
  void SetCaller(const std::string& ACaller) override;

 private:
  // Sets LastErrorCode; returns `code == 0` for use as a result.
  bool SetError(int code);
  bool Refuse(int code, const std::string& message, std::string& AMessage);
  TSigningResults SimulatedResults(std::span<const std::uint8_t> document);
  TSigningResults PadResults(std::span<const std::uint8_t> document, const TPadDrawing& drawing);
  void SetExitCode(int code);
  // Signs with the credentials `makeSigner` gives (it may set up the
  // signature's BeforeSigning); throws EPdfSignError.
  using TMakeSigner = std::function<TSignerCredentials(TPdfSignOptions&)>;
  TSigningResults CertificateResults(std::span<const std::uint8_t> document, const TMakeSigner& makeSigner,
                                     const std::map<std::string, std::string>& options);
  // Signs with the first certificate that "CertificateReader=",
  // "CertificateName=" and "CertificateIndex=" select among the token, device
  // and managed ones (`certName` := its name); `password` is the managed
  // key's password, or a token's PIN where the program has no window.
  TSigningResults SelectedResults(std::span<const std::uint8_t> document, const std::string& file,
                                  const std::map<std::string, std::string>& options, const std::string& password,
                                  std::string& certName);
  std::string Caller();

  const std::shared_ptr<TBuiltinContext> FContext;
  std::mutex FLock;  // guards the members below
  int FExitCode = 0;
  std::string FBiometric;  // of the last drawing on the pad; GetBiometricData gives it
  std::string FCaller;     // SetCaller's
  bool FEventsResourcesOptimized = false;
};
