#pragma once
// What the built-in core does with smart cards and tokens: the certificates
// it lists across tokens, the profile and the managed store; signing with a
// token's certificate (and the user's confirmation of a managed one); the
// PIN check a page asks for.
//
// Who gives the PIN: with a window, the user, in the program's own
// confirmation (SignatureConfirmation.h), for every token signature and for
// a PIN check that would spend the token's last tries; a pinpad reader asks
// itself. Headless, the page's PIN ("/sign"'s and "/verifydevice"'s `p`),
// but never once the token reports its tries low (CKF_USER_PIN_COUNT_LOW,
// CKF_USER_PIN_FINAL_TRY): a page's guess is then refused untried
// (qePinNotTried), so no page can lock a card. PINs are wiped after use and
// never appear in a message.
//
// Errors: EPdfSignError with the codes of ErrorCodes.h and CmsSignature.h.
// Threads: called on the component's thread; TPkcs11Tokens serialises the
// calls on each token.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "component/Context.h"
#include "component/PdfSigner.h"

// One certificate of the listing, with where it comes from.
struct TListedCertificate {
  enum TSource { Token, Profile, Managed } Source = Profile;
  std::shared_ptr<TBuiltinCertificate> Listed;
  std::shared_ptr<TTokenCertificateEntry> OfToken;  // Source Token only
};

// Token certificates (reader by reader), then the profile's device
// certificates, then the managed ones; `readers` as TTokenDirectory gave them.
std::vector<TListedCertificate> ListCertificates(TBuiltinContext& context, const std::vector<TTokenReader>& readers);
// ReaderName and CertificateName (both ignoring case) narrow the list, then
// CertificateIndex (>= 0) picks one of what they left.
std::vector<TListedCertificate> SelectCertificates(std::vector<TListedCertificate> all,
                                                   const TqlxCertificateToken& selection);

// What the page asked for, as the user is shown it.
struct TPageSignature {
  std::string Caller;        // shown to the user
  std::string DocumentName;  // shown to the user; empty: the document in memory
  std::string PagePin;       // the page's PIN or key password; a token's only without a window
};

// Credentials for `entry` whose Sign function signs on the token; the user's
// confirmation (or the page's PIN) is set up in `options.BeforeSigning`, so
// it comes once the document is known to be signable. Throws
// qeMechanismNotSupported before anything is asked.
TSignerCredentials TokenSigner(TBuiltinContext& context, const std::shared_ptr<TTokenCertificateEntry>& entry,
                               const TPageSignature& request, TPdfSignOptions& options);

// Credentials for the managed certificate `name`. When the page gave no
// password (request.PagePin) and the program has a window, the user confirms
// the signature in the program's own window first, typing the key's password
// there when the key has one (qeUserCancelled, or qeWrongPassword from the
// signature). Otherwise LoadManagedSigner's, with the page's password.
TSignerCredentials ManagedSigner(TBuiltinContext& context, const std::string& name, const TPageSignature& request,
                                 TPdfSignOptions& options);

// Checks `pagePin` on the token of the reader `readerName` (ignoring case);
// see above for when the user is asked instead. Throws qeNoSmartCard (no
// such reader, no card in it), qeTokenNotFound (a card no module knows),
// qePinNotTried, qePinWrong, qePinLocked, qeUserCancelled, qeTokenRemoved.
void VerifyTokenPin(TBuiltinContext& context, const std::string& readerName, const std::string& pagePin,
                    const std::string& caller);
