/*
 * Carries out the component's commands: signing, listing readers, tablets and certificates,
 * managing stored certificates, and logging. Execute is the main path: it parses the options text,
 * picks one way to sign (pad, extension, selected certificate, named certificate or simulated
 * signer), gets the document, uploads the result when asked, and then stores document and results
 * in the shared context's memory. Outcomes go to the context's last error, mostly with a message
 * for the caller. FLock guards the exit code, caller name, biometric text and optimization flag
 * that calls leave behind.
 */
#include "component/Core.h"

#include <Poco/String.h>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "Imports/SignerWait.h"
#include "common/Convert.h"
#include "common/Paths.h"
#include "component/ErrorCodes.h"
#include "component/LongTermSignature.h"
#include "component/PdfSigner.h"
#include "component/SignaturePad.h"
#include "component/Files.h"
#include "component/TokenSigning.h"
#include "component/HttpClient.h"
#include "component/HttpTransport.h"
#include "component/Zip.h"

namespace {
// Holds its own copy of the profile entry, so a reader handed out stays valid whatever happens to
// the list it came from.
class TBuiltinReader : public IqlxReader {
 public:
  explicit TBuiltinReader(TProfileReader r) : R(std::move(r)) {}
  std::string Name() override { return R.Name; }
  bool Remote() override { return R.Remote; }
  bool SmartCard() override { return R.SmartCard; }
  std::string ServiceId() override { return R.ServiceId; }

 private:
  const TProfileReader R;
};

// Answers from a copy of the profile's tablet entry; no device is asked.
class TBuiltinTablet : public IqlxTabletInfo {
 public:
  explicit TBuiltinTablet(TProfileTablet t) : T(std::move(t)) {}
  int SignatureAreaWidth() override { return T.SignatureAreaWidth; }
  int SignatureAreaHeight() override { return T.SignatureAreaHeight; }
  int VendorId() override { return T.VendorId; }
  int ProductId() override { return T.ProductId; }
  std::string ModelAsString() override { return T.ModelAsString; }
  std::string Name() override { return T.Name; }
  int MaxPressure() override { return T.MaxPressure; }
  bool IsExternalDevice() override { return T.IsExternalDevice; }
  bool IsTabletPC() override { return T.IsTabletPC; }
  int Model() override { return T.Model; }
  std::string ModelId() override { return T.ModelId; }

 private:
  const TProfileTablet T;
};

// A list over a snapshot of items.
template <class IList, class IItem, class Data>
class TList : public IList {
 public:
  explicit TList(std::vector<Data> items) : FItems(std::move(items)) {}
  int Count() override { return int(FItems.size()); }
  std::shared_ptr<IItem> Item(int index) override {
    // The sign is tested before the cast, because a negative index would turn into a huge unsigned
    // one. An index equal to Count() is refused as well.
    if (index < 0 || std::size_t(index) >= FItems.size())
      throw EOleException("List index " + std::to_string(index) + " is out of range");
    return FItems[std::size_t(index)];
  }

 private:
  const std::vector<Data> FItems;
};
using TReaderList = TList<IqlxReaders, IqlxReader, std::shared_ptr<IqlxReader>>;
using TTabletList = TList<IqlxTablets, IqlxTabletInfo, std::shared_ptr<IqlxTabletInfo>>;

// "Key=value;" items of the options text, keys in lower case.
std::map<std::string, std::string> ParseOptions(const std::string& text) {
  // Items without "=" are dropped, and just the first "=" splits, so values may contain more of
  // them but no ";". "SignatureLevel=B-T;x;A=b=c" gives signaturelevel "B-T" and a "b=c". Keys are
  // not trimmed.
  std::map<std::string, std::string> options;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    const std::size_t eq = item.find('=');
    // emplace keeps the entry already there, so the first of two equal keys wins.
    if (eq != std::string::npos) options.emplace(Poco::toLower(item.substr(0, eq)), item.substr(eq + 1));
    start = end + 1;
  }
  return options;
}

// An absent key and an empty value look the same here. Where mere presence matters, as in
// Execute's test for a certificate selection, count() is used instead.
std::string Option(const std::map<std::string, std::string>& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : it->second;
}
}  // namespace

TBuiltinCore::TBuiltinCore(std::shared_ptr<TBuiltinContext> context)
    : FContext(std::move(context)) {}

bool TBuiltinCore::SetError(int code) { return FContext->LastError->Set(code); }

// Sets message and error code together, so that the two agree. The result is SetError's, which
// lets a command end with "return Refuse(...)".
bool TBuiltinCore::Refuse(int code, const std::string& message, std::string& AMessage) {
  AMessage = message;
  return SetError(code);
}

std::string TBuiltinCore::Version() { return FContext->Profile.Version; }

int TBuiltinCore::LastErrorCode() { return FContext->LastError->Code(); }

bool TBuiltinCore::EventsResourcesOptimized() {
  std::lock_guard<std::mutex> g(FLock);
  return FEventsResourcesOptimized;
}

void TBuiltinCore::SetEventsResourcesOptimized(bool value) {
  std::lock_guard<std::mutex> g(FLock);
  FEventsResourcesOptimized = value;
}

std::shared_ptr<IqlxReaders> TBuiltinCore::GetReaders(bool AOnlyLocal, bool ALocalStorage) {
  std::vector<std::shared_ptr<IqlxReader>> list;
  // Token readers come first and are entered as not remote, so AOnlyLocal does not drop them.
  for (const TTokenReader& r : FContext->Tokens->Readers())
    list.push_back(std::make_shared<TBuiltinReader>(TProfileReader{r.Name, false, r.SmartCard, r.ServiceId}));
  for (const TProfileReader& r : FContext->Profile.Readers)
    if (!AOnlyLocal || !r.Remote) list.push_back(std::make_shared<TBuiltinReader>(r));
  // The managed store appears as one more reader, under the same name LoadManagedSigner's
  // certificates are read with.
  if (ALocalStorage)
    list.push_back(std::make_shared<TBuiltinReader>(TProfileReader{kManagedReaderName, false, false, "local"}));
  SetError(qeNone);
  return std::make_shared<TReaderList>(std::move(list));
}

std::shared_ptr<IqlxTablets> TBuiltinCore::GetSupportedTablets(bool AFilterOnlyConnected) {
  std::vector<std::shared_ptr<IqlxTabletInfo>> list;
  for (const TProfileTablet& t : FContext->Profile.Tablets)
    if (!AFilterOnlyConnected || t.Connected) list.push_back(std::make_shared<TBuiltinTablet>(t));
  SetError(qeNone);
  return std::make_shared<TTabletList>(std::move(list));
}

int TBuiltinCore::TabletStatusById(int AVendorId, int AProductId) {
  SetError(qeNone);
  // The first profile entry with both ids decides. A pair the profile does not list gives
  // tsUnknown, which is an answer and not an error.
  for (const TProfileTablet& t : FContext->Profile.Tablets)
    if (t.VendorId == AVendorId && t.ProductId == AProductId)
      return t.Connected ? tsConnected : tsDisconnected;
  return tsUnknown;
}

TSigningResults TBuiltinCore::SimulatedResults(std::span<const std::uint8_t> document) {
  const TSimulatedSigner& signer = FContext->Profile.Signer;
  TSigningResults r;
  // Without a configured signed document the input comes back unchanged. A configured file that
  // cannot be read raises EOleException, which Execute turns into a refusal.
  r.SignedDocument = signer.SignedDocument.empty() ? TqlxBytes(document.begin(), document.end())
                                                   : ReadFileBytes(signer.SignedDocument);
  if (!signer.SignedDocumentFlat.empty()) r.SignedDocumentFlat = ReadFileBytes(signer.SignedDocumentFlat);
  std::vector<std::pair<std::string, TqlxBytes>> archive;
  for (const TSimulatedSpecimen& s : signer.Specimens) {
    TSpecimenData d;
    d.Bitmap = ReadFileBytes(s.Bitmap);
    if (!s.Photo.empty()) d.Photo = ReadFileBytes(s.Photo);
    // Numbered before the specimen is appended, so the first is 1. A picture and its photo share
    // the number: Signature2.bmp goes with Photo2.jpg, even if the first specimen had no photo.
    const std::string n = std::to_string(r.Specimens.size() + 1);
    archive.push_back({"Signature" + n + ".bmp", d.Bitmap});
    if (!d.Photo.empty()) archive.push_back({"Photo" + n + ".jpg", d.Photo});
    r.Specimens.push_back(std::move(d));
  }
  // Without specimens no archive is made and SpecimensFile keeps its initial state.
  if (!archive.empty()) r.SpecimensFile = ZipEntries(archive);
  return r;
}

namespace {
// "SignaturePosition=page,left,top,width,height" in points from the page's
// top-left corner; anything unreadable keeps the default place.
TPdfSignaturePlace PlaceOption(const std::string& text) {
  TPdfSignaturePlace place;
  // Filled in the order of the text: "2,50,700,200,60" means page 2, left 50, top 700, width 200
  // and height 60.
  double v[5] = {1, 0, 0, 0, 0};
  int n = 0;
  std::size_t start = 0;
  // The "<=" lets an empty last piece reach std::stod, which throws. So an empty text and one with
  // a trailing comma, such as "1,2,3,4,", both give the default place. Whatever follows a fifth
  // number is not read.
  while (n < 5 && start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    try {
      v[n++] = std::stod(text.substr(start, end - start));
    } catch (const std::exception&) {
      return TPdfSignaturePlace{};
    }
    start = end + 1;
  }
  // Fewer than five numbers are not a partial place: the default is used as a whole.
  if (n != 5) return TPdfSignaturePlace{};
  place.Page = int(v[0]);
  place.Left = v[1];
  place.Top = v[2];
  place.Width = v[3];
  place.Height = v[4];
  return place;
}

// "SignatureLevel=", else the profile's level.
TSignatureLevel LevelOption(const std::map<std::string, std::string>& options, const TComponentProfile& profile) {
  // An empty option means the profile's level, while text that names no level is refused instead
  // of falling back to it.
  const std::string text = Option(options, "signaturelevel");
  TSignatureLevel level = profile.SignatureLevel;
  if (!text.empty() && !ParseSignatureLevel(text, level))
    throw EPdfSignError(qeBadSignatureLevel,
                        "The signature level \"" + text + "\" is none of B-B, B-T, B-LT, B-LTA");
  return level;
}

// Signing and extending both take their settings from here, so they use the same time-stamp
// authority and limits.
TLongTermSettings LongTermSettings(const TBuiltinContext& context) {
  return {context.Profile.TimeStampAuthority, context.Limits};
}
}  // namespace

TSigningResults TBuiltinCore::CertificateResults(std::span<const std::uint8_t> document, const TMakeSigner& makeSigner,
                                                 const std::map<std::string, std::string>& options) {
  // The handwritten part, when the machine has one to give, is the
  // simulated signer's specimens; the first one is the visible picture.
  TSigningResults r;
  // Just the specimens and their archive survive from this step; both document fields are
  // overwritten with the signed PDF at the end.
  if (FContext->Profile.Signer.Enabled) r = SimulatedResults(document);
  TPdfSignOptions o;
  // Taken before the signer is made, so time spent waiting for a PIN does not move it.
  o.SigningTime = std::time(nullptr);
  if (!r.Specimens.empty()) o.Specimen = r.Specimens.front().Bitmap;
  o.Place = PlaceOption(Option(options, "signatureposition"));
  o.FieldName = Option(options, "signaturefieldname");
  o.Reason = Option(options, "signaturereason");
  o.Location = Option(options, "signaturelocation");
  const TSignatureLevel level = LevelOption(options, FContext->Profile);  // refused before a PIN is asked
  // The options go in by non-const reference, so makeSigner may still change them before
  // SignPdfAtLevel reads them. It therefore has to run after the options are filled and before
  // signing.
  const TSignerCredentials signer = makeSigner(o);
  TqlxBytes signedPdf = SignPdfAtLevel(document, signer, o, level, LongTermSettings(*FContext));
  // An incremental update cannot be flattened without breaking the
  // signature, so the flat copy is the signed document as it is.
  r.SignedDocumentFlat = signedPdf;
  r.SignedDocument = std::move(signedPdf);
  return r;
}

TSigningResults TBuiltinCore::PadResults(std::span<const std::uint8_t> document, const TPadDrawing& drawing) {
  // Without a certificate nothing is signed digitally: the signed document
  // is the document, beside the drawing and its biometric data.
  TSigningResults r;
  r.SignedDocument = TqlxBytes(document.begin(), document.end());
  const std::string biometric = BiometricText(drawing);
  // The drawing has no photo, hence the empty second member.
  r.Specimens.push_back(TSpecimenData{drawing.Bitmap, {}});
  r.SpecimensFile = ZipEntries({{"Signature1.bmp", drawing.Bitmap},
                                {"Biometric1.txt", TqlxBytes(biometric.begin(), biometric.end())}});
  // Locked just for the assignment, after the archive is made. GetBiometricData reads the text
  // from here on.
  std::lock_guard<std::mutex> g(FLock);
  FBiometric = biometric;
  return r;
}

// In Execute a finished signing sets 0 and a pad that was cancelled or timed out sets 1; its other
// refusals leave the former value in place.
void TBuiltinCore::SetExitCode(int code) {
  std::lock_guard<std::mutex> g(FLock);
  FExitCode = code;
}

int TBuiltinCore::ExitCode() {
  std::lock_guard<std::mutex> g(FLock);
  return FExitCode;
}

namespace {
// The name the user knows the document by: the download name the page gave,
// else the last part of the path or URL.
std::string DocumentName(const std::string& file, const std::map<std::string, std::string>& options) {
  std::string name = ExtractFileName(Option(options, "downloadfilename"));
  if (!name.empty()) return name;
  // Cuts off query and fragment before looking for the last slash, since a query may hold slashes
  // itself: "files/contract.pdf?from=a/b" gives "contract.pdf". Without a slash find_last_of
  // returns npos, and adding 1 wraps to 0, so the whole name is kept.
  name = file.substr(0, file.find_first_of("?#"));
  return name.substr(name.find_last_of('/') + 1);
}
}  // namespace

TSigningResults TBuiltinCore::SelectedResults(std::span<const std::uint8_t> document, const std::string& file,
                                              const std::map<std::string, std::string>& options,
                                              const std::string& password, std::string& certName) {
  TqlxCertificateToken selection;
  selection.ReaderName = Option(options, "certificatereader");
  selection.CertificateName = Option(options, "certificatename");
  // -1 stands for "no index given", in line with GetCertificates, which counts an index as a
  // selection from 0 up.
  selection.CertificateIndex = StrToIntDef(Option(options, "certificateindex"), -1);
  const std::vector<TTokenReader> readers = FContext->Tokens->Readers();
  // Goes through the same listing and selection as GetCertificates, so an index refers to the same
  // order there and here.
  const std::vector<TListedCertificate> chosen = SelectCertificates(ListCertificates(*FContext, readers), selection);
  if (chosen.empty())
    throw EPdfSignError(qeTokenNotFound, "No certificate of a token or reader matches the selection (reader \"" +
                                             selection.ReaderName + "\", name \"" + selection.CertificateName +
                                             "\", index " + std::to_string(selection.CertificateIndex) + ")");
  // Several certificates may match; the first in list order signs.
  const TListedCertificate& c = chosen.front();
  // certName is also an output: Execute puts it into its success message in place of the name it
  // passed in.
  certName = c.Listed->CertificateName();
  // The source decides where the key is: on a token, in the managed store, or nowhere for a
  // certificate that comes from the profile.
  switch (c.Source) {
    case TListedCertificate::Token: {
      const TPageSignature request{Caller(), DocumentName(file, options), password};
      // The lambda captures by reference. That holds because CertificateResults calls it before
      // returning, while c and request are still alive.
      return CertificateResults(
          document, [&](TPdfSignOptions& o) { return TokenSigner(*FContext, c.OfToken, request, o); }, options);
    }
    case TListedCertificate::Managed: {
      const TPageSignature request{Caller(), DocumentName(file, options), password};
      // The managed signer is found again by its name, not by the listed entry.
      return CertificateResults(
          document, [&](TPdfSignOptions& o) { return ManagedSigner(*FContext, certName, request, o); }, options);
    }
    // Leaves the switch for the refusal below, because such a certificate is listed without a key.
    case TListedCertificate::Profile:
      break;
  }
  throw EPdfSignError(qeNoPrivateKey, "The certificate \"" + certName + "\" of the simulated reader \"" +
                                          c.Listed->ReaderName() + "\" has no key to sign with");
}

bool TBuiltinCore::Execute(const std::string& AFile, int, int, const std::string& AParams,
                           std::string& AMessage) {
  const auto options = ParseOptions(AParams);
  // A certificate chosen by reader, name or index, as "/getcertificates" lists them.
  const bool bySelection = options.count("certificatereader") || options.count("certificatename") ||
                           options.count("certificateindex");
  const TProfileSigningCertificate& profileCert = FContext->Profile.SigningCertificate;
  // An option wins over the profile: the profile's certificate name fills in when the page names
  // none.
  std::string certName = Option(options, "managedcertificate");
  std::string password = Option(options, "managedcertificatepassword");
  if (certName.empty()) certName = profileCert.Name;
  // The profile's password goes with the profile's certificate. Without the name test, another
  // certificate would be tried with a password that is not its own.
  if (password.empty() && Poco::icompare(certName, profileCert.Name) == 0) password = profileCert.Password;
  // Raising a signed document's signatures needs no certificate of its own.
  const bool extend = Option(options, "extendsignatures") == "1";
  // Extending takes precedence: with extendsignatures=1 no certificate is used, even if one is
  // named or selected.
  const bool withCertificate = !extend && (bySelection || !certName.empty());
  // A handwritten signature without a tablet or the simulated signer is
  // drawn on the window's pad, when the program has a window.
  const std::shared_ptr<ISignaturePad> pad =
      !extend && !withCertificate && !FContext->Profile.Signer.Enabled && FContext->Profile.Tablets.empty()
          ? RegisteredSignaturePad()
          : nullptr;
  // Refused before the document is fetched, since no way to sign is left. A tablet listed in the
  // profile without the simulated signer also ends here, because the pad is offered just when the
  // profile lists none.
  if (!extend && !withCertificate && !FContext->Profile.Signer.Enabled && !pad)
    return Refuse(qeNoSignatureDevice,
                  "No signature tablet is connected; the built-in component cannot take a signature",
                  AMessage);
  // Nothing in memory changes until the signing has succeeded as a whole:
  // a failed one leaves the previous document and its results together.
  TqlxSharedBytes document;
  // A given file is fetched within the profile's limits; an empty name means signing the document
  // already in memory. Either way `document` is a local reference until the results are stored.
  if (!AFile.empty()) {
    try {
      document = MakeSharedBytes(FetchDocument(AFile, FContext->Limits));
    } catch (const EOleException& e) {
      return Refuse(qeFileNotReadable, e.what(), AMessage);
    }
  } else {
    document = FContext->Memory->Document();
    if (!document) return Refuse(qeNoDocument, "No document to sign", AMessage);
  }
  TSigningResults results;
  if (pad) {
    TPadRequest request;
    request.Caller = Caller();
    request.Document = DocumentName(AFile, options);
    TPadResult result;
    {
      // Other commands are answered at once meanwhile instead of waiting behind the signer.
      TqlxSignerWaitScope waiting;
      // Blocks until the signer confirms, cancels or runs out of time.
      result = pad->Capture(request);
    }
    // Told apart from a cancellation for the sake of the message, which gives the pad's time limit
    // in seconds. The error code is the same for both.
    if (result.End == TPadResult::TimedOut) {
      SetExitCode(1);
      return Refuse(qeSignerCancelled,
                    "The signer did not sign within " +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(result.TimeOut).count()) +
                        " s; the signature pad closed",
                    AMessage);
    }
    // Tests for Confirmed and not for a cancel value, so an end of another kind cannot pass as a
    // signature.
    if (result.End != TPadResult::Confirmed) {
      SetExitCode(1);
      return Refuse(qeSignerCancelled, "The signer cancelled the signature", AMessage);
    }
    results = PadResults(document->Span(), result.Drawing);
  } else try {
    // The order of the branches is the order of precedence. A selection is asked before
    // withCertificate, which is true for it as well, so reader, name or index beat a
    // managedcertificate option.
    if (extend) {
      TqlxBytes extended = ExtendPdfSignatures(document->Span(), LevelOption(options, FContext->Profile),
                                               LongTermSettings(*FContext));
      // Copied before the move, as both fields get the same bytes; extending adds no separate flat
      // version.
      results.SignedDocumentFlat = extended;
      results.SignedDocument = std::move(extended);
    } else if (bySelection) {
      results = SelectedResults(document->Span(), AFile, options, password, certName);
    } else if (withCertificate) {
      const TPageSignature request{Caller(), DocumentName(AFile, options), password};
      results = CertificateResults(
          document->Span(), [&](TPdfSignOptions& o) { return ManagedSigner(*FContext, certName, request, o); },
          options);
    } else {
      results = SimulatedResults(document->Span());
    }
  } catch (const EPdfSignError& e) {
    // These refusals bring their own code and message, so the caller sees the exact cause, such as
    // an expired certificate.
    return Refuse(e.Code(), e.what(), AMessage);
  } catch (const EOleException& e) {
    return Refuse(qeFileNotReadable, std::string("The simulated signer failed: ") + e.what(), AMessage);
  }
  // A copy, because results still has to go into memory whole after the upload. Without a signed
  // document this is empty.
  const TqlxBytes signedBytes = results.SignedDocument.value_or(TqlxBytes{});

  // Uploading comes before SetWorkingSet, so that a failed upload leaves the previous document and
  // results in memory.
  const std::string url = Option(options, "uploadurl");
  if (!url.empty()) {
    std::string fileName = Option(options, "uploadfilename");
    // The upload's own file name is preferred, then the last part of the download name, then a
    // fixed one, so the server gets a name in any case.
    if (fileName.empty()) fileName = ExtractFileName(Option(options, "downloadfilename"));
    if (fileName.empty()) fileName = "signeddocument.pdf";
    // PUT is recognised in upper or lower case; anything else, including no method at all, means
    // POST.
    const int method = Poco::icompare(Option(options, "uploadmethod"), "PUT") == 0 ? umPut : umPost;
    TBuiltinHttpClient client;
    int status = 0;
    try {
      status = client.UploadBuffer(signedBytes, url, fileName, Option(options, "uploadpostfieldname"),
                                   Option(options, "uploadsoaprequest"),
                                   Option(options, "uploadsoapaction"),
                                   Option(options, "uploadsoapcontenttype"), method);
    } catch (const EOleException& e) {
      return Refuse(qeUploadFailed, std::string("The signed document could not be uploaded: ") + e.what(),
                    AMessage);
    }
    // An HTTP error arrives as a status and not as an exception, so it needs a test of its own
    // beside the catch.
    if (status >= 400)
      return Refuse(qeUploadFailed,
                    "The signed document could not be uploaded: HTTP status " + std::to_string(status),
                    AMessage);
  }
  // Document and results change hands in one call, so memory holds a matching pair. Both locals
  // are moved from and must not be read afterwards.
  FContext->Memory->SetWorkingSet(std::move(document), std::move(results));
  SetExitCode(0);
  // Tests the ways of signing in the order of their precedence. LevelOption reads the same options
  // and profile as before the extension, so it names the level that was used.
  AMessage = pad               ? "The signature was drawn on the signature pad"
             : extend        ? "The document's signatures were extended to " +
                                   std::string(SignatureLevelName(LevelOption(options, FContext->Profile)))
             : withCertificate ? "The document was signed with the certificate \"" + certName + "\""
                               : "The document was signed by the simulated signer";
  return SetError(qeNone);
}

bool TBuiltinCore::InstallManagedCertificate(const std::string& AFilename,
                                             const std::string& ANewPassword,
                                             std::string& AMessage) {
  const TStoreResult r = FContext->Store->Install(AFilename, ANewPassword);
  AMessage = r.Message;
  // SetError stands on the left so that the store's code is recorded even when r.Ok is false; the
  // other way round, && would skip it.
  return SetError(r.ErrorCode) && r.Ok;
}

bool TBuiltinCore::UninstallManagedCertificate(const std::string& AName) {
  const TStoreResult r = FContext->Store->Uninstall(AName);
  return SetError(r.ErrorCode) && r.Ok;
}

std::shared_ptr<IqlxCertificates> TBuiltinCore::GetCertificates(const TqlxCertificateToken& AToken,
                                                                std::string& AMessage) {
  std::vector<std::shared_ptr<TBuiltinCertificate>> chosen;
  // Moves the certificate objects out of the temporary list; their source, which matters for
  // signing, is not needed here.
  for (auto& c : SelectCertificates(ListCertificates(*FContext, FContext->Tokens->Readers()), AToken))
    chosen.push_back(std::move(c.Listed));
  // An empty list is an error just when the caller asked for something particular. Without a
  // selection it simply means that no certificates are there.
  const bool selective = AToken.CertificateIndex >= 0 || !AToken.ReaderName.empty() ||
                         !AToken.CertificateName.empty();
  // Refuse serves both outcomes: with qeNone and an empty text it clears an earlier error and
  // message. The caller gets a list in either case, possibly an empty one, and not null.
  if (selective && chosen.empty())
    Refuse(qeNoMatchingCertificate, "No certificate matches the selection", AMessage);
  else
    Refuse(qeNone, "", AMessage);
  return std::make_shared<TBuiltinCertificates>(std::move(chosen));
}

bool TBuiltinCore::VerifyDevice(const std::string& AReaderName, const std::string& APin,
                                std::string& AMessage) {
  try {
    // The caller's name goes along with the PIN check. An EPdfSignError becomes a refusal with its
    // own code; other exceptions pass through.
    VerifyTokenPin(*FContext, AReaderName, APin, Caller());
  } catch (const EPdfSignError& e) {
    return Refuse(e.Code(), e.what(), AMessage);
  }
  AMessage.clear();
  return SetError(qeNone);
}

void TBuiltinCore::SetCaller(const std::string& ACaller) {
  std::lock_guard<std::mutex> g(FLock);
  FCaller = ACaller;
}

std::string TBuiltinCore::Caller() {
  // Returns a copy made under the lock, so SetCaller may change the name while the text is in use.
  // Until a name is set, a general phrase stands in.
  std::lock_guard<std::mutex> g(FLock);
  return FCaller.empty() ? std::string("a program on this computer") : FCaller;
}

bool TBuiltinCore::GetPhotoBuffer(TqlxBytes& ABuffer, bool) {
  ABuffer.clear();
  // "&& false" records the error and still makes the result false, whatever SetError returns.
  return SetError(qeNoCamera) && false;
}

namespace {
// Keeps its own copy of the text, so that a later signature on the pad does not change data
// already handed out.
class TPadBiometricData : public IqlxBiometricData {
 public:
  explicit TPadBiometricData(std::string text) : FText(std::move(text)) {}
  std::string AsString() override { return FText; }

 private:
  const std::string FText;
};
}  // namespace

std::shared_ptr<IqlxBiometricData> TBuiltinCore::GetBiometricData(const TqlxBytes&,
                                                                  const std::string&, bool,
                                                                  std::string& AMessage) {
  {
    // Answers with the text of the latest pad drawing, which PadResults stored; the arguments play
    // no part. The text stays after reading, so repeated calls give the same data.
    std::lock_guard<std::mutex> g(FLock);
    if (!FBiometric.empty()) {
      FContext->LastError->Set(qeNone);
      AMessage.clear();
      return std::make_shared<TPadBiometricData>(FBiometric);
    }
  }
  Refuse(qeNoBiometricDevice,
         "No signature tablet is connected; the built-in component cannot capture biometric data",
         AMessage);
  return nullptr;
}

bool TBuiltinCore::ShowDocumentToTheSigner(const std::string&, const std::string&,
                                           const std::string&, const std::string&, bool) {
  // Records that there is no display for the signer and returns false, as GetPhotoBuffer does for
  // the camera.
  return SetError(qeNoSignerDisplay) && false;
}

std::shared_ptr<IqlxPdfRect> TBuiltinCore::GetAdvancedSignaturePositionFromFile(
    const std::string&, const std::string&) {
  // The null result goes with the recorded error; no message is passed on here.
  SetError(qeNoSignerDisplay);
  return nullptr;
}

void TBuiltinCore::LogWrite(const std::string& AText) { AppendComponentLog(*FContext, AText); }

void AppendComponentLog(TBuiltinContext& context, const std::string& AText) {
  // The format gives 20 characters for a four-digit year, such as "2024-05-01 09:30:00 ", so with
  // its terminating zero it fits well.
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
  // Stamp, text and line end are joined first, so that the line goes out in a single write.
  const std::string line = stamp + AText + "\r\n";
  // Held from making the folder to the write, so that threads sharing this context append one
  // after the other.
  std::lock_guard<std::mutex> g(context.LogLock);
  MakeFolders(ExtractFilePath(context.LogFile), S_IRWXU);
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile. The mode applies just when this call creates the file.
  // Opening it for each line means a log that was moved away is simply begun anew.
  const int fd = ::open(context.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC,
                        S_IRUSR | S_IWUSR);
  if (fd < 0) throw EOleException("Cannot open the component log " + context.LogFile);
  // A partly written line counts as a failure too. The result is kept in a variable so that the
  // file is closed before the exception is thrown.
  const bool ok = ::write(fd, line.data(), line.size()) == ssize_t(line.size());
  ::close(fd);
  if (!ok) throw EOleException("Cannot write the component log " + context.LogFile);
}
