/*
 * Lists and selects certificates and prepares signers whose secret can arrive late. The callbacks
 * of a signer share one secret buffer: BeforeSigning asks the user or takes the page's PIN, Sign
 * uses it, and Done wipes it. BeforeSigning must therefore run before Sign, and the context given
 * to TokenSigner must outlive its callbacks. Where a token says few tries are left, the page's PIN
 * is not used: the registered window asks the user, or the call is refused. VerifyTokenPin applies
 * the same rule to a bare PIN check.
 */
#include "component/TokenSigning.h"

#include <Poco/String.h>
#include <algorithm>
#include <openssl/x509.h>

#include "component/ErrorCodes.h"
#include "component/SignatureConfirmation.h"

namespace {
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string IssuerName(TBuiltinCertificate& c) {
  const auto issuer = c.Issuer();
  return !issuer->CommonName().empty() ? issuer->CommonName() : issuer->Organization();
}

bool TriesAtStake(TPinTries tries) { return tries == TPinTries::Low || tries == TPinTries::FinalTry; }

[[noreturn]] void RefuseLocked(const std::string& device) {
  throw EPdfSignError(qePinLocked, "The PIN of " + Quoted(device) +
                                       " is locked; unlock it with the card's own tool (PUK) first");
}

[[noreturn]] void RefuseUntried(const std::string& device) {
  throw EPdfSignError(qePinNotTried, "The page's PIN was not tried on " + Quoted(device) +
                                         ": the token has few tries left, and a wrong PIN could lock it. "
                                         "Enter the PIN in the program's own window");
}

[[noreturn]] void RefuseNoPin(const std::string& device) {
  throw EPdfSignError(qePinNotTried, "No PIN was given for " + Quoted(device) +
                                         " (without a window the page's PIN is used)");
}

// A wrong PIN's refusal, with what the token now says of the tries left.
[[noreturn]] void RefuseWrongPin(TPkcs11Tokens& pkcs11, const TTokenSlot& token, const EPdfSignError& e) {
  std::string message = e.what();
  try {
    // The flags are read again after the failed try. If that read throws EPdfSignError, the
    // refusal goes out as qePinWrong without a hint.
    switch (PinTriesOf(pkcs11.TokenFlags(token))) {
      case TPinTries::Locked: throw EPdfSignError(qePinLocked, message + "; the PIN is now locked");
      case TPinTries::FinalTry: message += "; one try is left before the PIN locks"; break;
      case TPinTries::Low: message += "; the token says few tries are left"; break;
      case TPinTries::Unknown: break;
    }
  } catch (const EPdfSignError& again) {
    // The locked refusal thrown inside the try lands here too and must pass on; any other such
    // error is dropped in favour of the wrong PIN.
    if (again.Code() == qePinLocked) throw;
  }
  throw EPdfSignError(qePinWrong, message);
}
}  // namespace

// Tokens come first, then the profile's certificates, then the managed store. SelectCertificates
// keeps the order it is given, so an index into this list depends on it.
std::vector<TListedCertificate> ListCertificates(TBuiltinContext& context, const std::vector<TTokenReader>& readers) {
  std::vector<TListedCertificate> all;
  for (TTokenCertificateEntry& e : context.Tokens->Certificates(readers)) {
    // Shared, because the callbacks set by TokenSigner keep the entry after this list is gone.
    auto entry = std::make_shared<TTokenCertificateEntry>(std::move(e));
    all.push_back({TListedCertificate::Token, entry->Listed, entry});
  }
  for (const auto& c : context.DeviceCertificates) all.push_back({TListedCertificate::Profile, c, nullptr});
  for (auto& c : context.Store->List()) all.push_back({TListedCertificate::Managed, std::move(c), nullptr});
  return all;
}

// An empty name matches anything, and names compare without regard to case. The index counts only
// the matches: with certificates X, Y and Z, of which Y and Z are in reader "A", reader "a" and
// index 1 choose Z, and index 2 chooses nothing. A negative index returns all matches.
std::vector<TListedCertificate> SelectCertificates(std::vector<TListedCertificate> all,
                                                   const TqlxCertificateToken& selection) {
  std::vector<TListedCertificate> chosen;
  for (TListedCertificate& c : all) {
    if (!selection.ReaderName.empty() && Poco::icompare(c.Listed->ReaderName(), selection.ReaderName) != 0) continue;
    if (!selection.CertificateName.empty() &&
        Poco::icompare(c.Listed->CertificateName(), selection.CertificateName) != 0)
      continue;
    chosen.push_back(std::move(c));
  }
  if (selection.CertificateIndex < 0) return chosen;
  std::vector<TListedCertificate> one;
  if (std::size_t(selection.CertificateIndex) < chosen.size())
    one.push_back(std::move(chosen[std::size_t(selection.CertificateIndex)]));
  return one;
}

TSignerCredentials TokenSigner(TBuiltinContext& context, const std::shared_ptr<TTokenCertificateEntry>& entry,
                               const TPageSignature& request, TPdfSignOptions& options) {
  TPkcs11Tokens& pkcs11 = context.Tokens->Pkcs11();
  X509* cert = entry->Certificate.get();
  const TTokenMechanism mechanism = pkcs11.ChooseMechanism(entry->Token, cert);
  TSignerCredentials signer;
  X509_up_ref(cert);
  signer.Certificate.reset(cert);
  signer.Key.reset(X509_get_pubkey(cert));
  {
    const std::vector<TX509Ptr> own = pkcs11.AllCertificates(entry->Token);
    const std::vector<TX509Ptr> managed = ManagedStoreCertificates(context.Store->Folder());
    // Holds borrowed pointers, so both lists must live until FindIssuers returns; the token's
    // certificates come before the managed ones.
    std::vector<X509*> candidates;
    for (const auto& c : own) candidates.push_back(c.get());
    for (const auto& c : managed) candidates.push_back(c.get());
    signer.Chain = FindIssuers(cert, candidates);
  }

  const std::string device = entry->Listed->ReaderName();
  auto pin = std::make_shared<TSecretText>();
  options.BeforeSigning = [&context, entry, request, pin, device](int pages) {
    // Asked just before signing rather than when the signer is prepared, since tries may have been
    // spent in between.
    const TPinTries tries = PinTriesOf(context.Tokens->Pkcs11().TokenFlags(entry->Token));
    if (tries == TPinTries::Locked) RefuseLocked(device);
    // With a window registered, its answer is the PIN and the page's is not read, however many
    // tries are left.
    if (const auto confirmation = RegisteredSignatureConfirmation()) {
      TConfirmationRequest r;
      r.Purpose = TConfirmationRequest::Signature;
      r.Caller = request.Caller;
      r.DocumentName = request.DocumentName;
      r.PageCount = pages;
      r.CertificateName = entry->Listed->CertificateName();
      r.IssuerName = IssuerName(*entry->Listed);
      r.ValidTo = entry->Listed->ValidTo();
      r.DeviceName = device;
      r.Secret = TConfirmationRequest::Pin;
      r.Pinpad = entry->Token.Pinpad();
      r.Tries = tries;
      std::optional<TSecretText> answer = confirmation->Confirm(r);
      if (!answer) throw EPdfSignError(qeUserCancelled, "The user cancelled the signature");
      *pin = std::move(*answer);
      return;
    }
    if (entry->Token.Pinpad()) return;  // the reader asks
    if (TriesAtStake(tries)) RefuseUntried(device);
    if (request.PagePin.empty()) RefuseNoPin(device);
    *pin = TSecretText(request.PagePin);
  };
  // The PIN is kept until the signature is final: a time-stamp larger than
  // the room reserved has it made once more, and an empty PIN then would
  // spend one of the card's tries.
  signer.Done = [pin] { pin->Wipe(); };
  signer.Sign = [&context, entry, mechanism, pin](std::string_view toBeSigned) {
    TPkcs11Tokens& p = context.Tokens->Pkcs11();
    try {
      return p.Sign(entry->Token, entry->KeyId, mechanism, toBeSigned, *pin);
    } catch (const EPdfSignError& e) {
      // After a failure the PIN is wiped before the error goes on; only a wrong PIN gets the hint
      // about the tries left.
      pin->Wipe();
      if (e.Code() == qePinWrong) RefuseWrongPin(p, entry->Token, e);
      throw;
    }
  };
  return signer;
}

TSignerCredentials ManagedSigner(TBuiltinContext& context, const std::string& name, const TPageSignature& request,
                                 TPdfSignOptions& options) {
  const std::string folder = context.Store->Folder();
  const auto confirmation = RegisteredSignatureConfirmation();
  // Without a window, or with a password from the page, the key is opened now and BeforeSigning is
  // left as it was, so nothing is asked later.
  if (!confirmation || !request.PagePin.empty()) return LoadManagedSigner(folder, name, request.PagePin);
  std::vector<TX509Ptr> chain = ManagedChain(folder, name);
  if (chain.empty()) return LoadManagedSigner(folder, name, "");  // its refusal
  auto shown = std::make_shared<TConfirmationRequest>();
  shown->Caller = request.Caller;
  shown->DocumentName = request.DocumentName;
  {
    // Borrows the first certificate, so the names are read before the chain is moved into the
    // signer below.
    TBuiltinCertificate listed(chain.front().get(), kManagedReaderName, name);
    shown->CertificateName = listed.CertificateName();
    shown->IssuerName = IssuerName(listed);
    shown->ValidTo = listed.ValidTo();
  }
  shown->DeviceName = kManagedReaderName;
  TSignerCredentials signer;
  auto password = std::make_shared<TSecretText>();
  try {
    // An empty password probes the key: if it opens, the signer is complete and the window only
    // asks for consent; qeWrongPassword means it needs a typed one.
    signer = LoadManagedSigner(folder, name, "");
    shown->Secret = TConfirmationRequest::NoSecret;
  } catch (const EPdfSignError& e) {
    if (e.Code() != qeWrongPassword) throw;
    // The key opens only with its password, which the user types below:
    // meanwhile the public key stands in, and the signature opens the key.
    shown->Secret = TConfirmationRequest::Password;
    // Must come before the next line, which moves the certificate out of the chain.
    signer.Key.reset(X509_get_pubkey(chain.front().get()));
    signer.Certificate = std::move(chain.front());
    for (std::size_t i = 1; i < chain.size(); ++i) signer.Chain.push_back(std::move(chain[i]));
    // Like a token's PIN, the password is kept until the signature is final.
    signer.Done = [password] { password->Wipe(); };
    // Opens the key anew for each signature, so a mistyped password is refused here, after the
    // window has been answered.
    signer.Sign = [folder, name, password](std::string_view toBeSigned) {
      const TSignerCredentials opened = LoadManagedSigner(folder, name, password->Text());
      return SignWithKey(opened.Key.get(), toBeSigned);
    };
  }
  // Holding the confirmation keeps it alive even if another is registered before the signing; the
  // page count is known only now.
  options.BeforeSigning = [shown, password, confirmation](int pages) {
    shown->PageCount = pages;
    std::optional<TSecretText> answer = confirmation->Confirm(*shown);
    if (!answer) throw EPdfSignError(qeUserCancelled, "The user cancelled the signature");
    *password = std::move(*answer);
  };
  return signer;
}

void VerifyTokenPin(TBuiltinContext& context, const std::string& readerName, const std::string& pagePin,
                    const std::string& caller) {
  const std::vector<TTokenReader> readers = context.Tokens->Readers();
  const auto reader = std::find_if(readers.begin(), readers.end(), [&](const TTokenReader& r) {
    return Poco::icompare(r.Name, readerName) == 0;
  });
  if (reader == readers.end())
    throw EPdfSignError(qeNoSmartCard, "No smart card can be reached through the reader " + Quoted(readerName));
  // Card presence counts only for a PC/SC reader; for another kind the token list below decides.
  if (reader->PcscReader && !reader->CardPresent)
    throw EPdfSignError(qeNoSmartCard, "No card sits in the reader " + Quoted(reader->Name));
  if (reader->Tokens.empty())
    throw EPdfSignError(qeTokenNotFound,
                        "The card in the reader " + Quoted(reader->Name) + " is not known to any PKCS#11 module");
  const TTokenSlot& token = reader->Tokens.front();
  TPkcs11Tokens& pkcs11 = context.Tokens->Pkcs11();
  const TPinTries tries = PinTriesOf(pkcs11.TokenFlags(token));
  if (tries == TPinTries::Locked) RefuseLocked(reader->Name);

  TSecretText pin;
  // With few tries left the window asks even if the page gave a PIN; otherwise a page's "1234" is
  // used and no window opens. A pinpad skips both branches and the PIN stays empty, as the reader
  // asks for it itself.
  if (!token.Pinpad() && (TriesAtStake(tries) || pagePin.empty())) {
    // The user, not the page, spends what is left.
    const auto confirmation = RegisteredSignatureConfirmation();
    if (!confirmation) {
      if (TriesAtStake(tries)) RefuseUntried(reader->Name);
      RefuseNoPin(reader->Name);
    }
    TConfirmationRequest r;
    r.Purpose = TConfirmationRequest::PinCheck;
    r.Caller = caller;
    r.DeviceName = reader->Name;
    r.Secret = TConfirmationRequest::Pin;
    r.Tries = tries;
    std::optional<TSecretText> answer = confirmation->Confirm(r);
    if (!answer) throw EPdfSignError(qeUserCancelled, "The user cancelled the PIN check");
    pin = std::move(*answer);
  } else if (!token.Pinpad()) {
    pin = TSecretText(pagePin);
  }
  try {
    pkcs11.VerifyPin(token, pin);
  } catch (const EPdfSignError& e) {
    // The failed try may itself have locked the PIN; RefuseWrongPin then reports qePinLocked
    // instead.
    if (e.Code() == qePinWrong) RefuseWrongPin(pkcs11, token, e);
    throw;
  }
}
