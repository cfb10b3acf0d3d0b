#pragma once
// Smart cards and USB tokens through PKCS#11, called directly: every module
// p11-kit lists as the system registers it (trust-policy modules left out),
// then the modules named by path in the settings (a module p11-kit already
// loads is not loaded twice). Nothing here caches a PIN or picks a mechanism
// behind the caller's back: the PIN is handed in for one login and wiped by
// its owner; the mechanism follows the certificate's key and what the token
// offers.
//
// Tokens that come and go: every Tokens() call lists the slots afresh. A
// module whose slots are all hardware slots follows insertions and removals
// itself; a module with software slots (SoftHSM and the like reads its token
// store only when initialised) is finalised and initialised again first, so
// a token made or deleted meanwhile shows.
//
// Errors: failures are thrown as EPdfSignError with the codes of
// component/ErrorCodes.h (qeTokenNotFound, qeTokenRemoved, qePinWrong,
// qePinLocked, qeUserCancelled, qeMechanismNotSupported, qeTokenFailed),
// messages in plain words with the PKCS#11 code's name; never a PIN.
//
// Threads: every member may be called from any thread. FLock guards the
// module list and its (re)initialisation; each module's own lock serialises
// the calls on its tokens, so one session at a time is open per module and
// a signature is never interleaved with a listing of the same token.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <p11-kit/pkcs11.h>

#include "component/CmsSignature.h"
#include "component/PinTypes.h"

struct TPkcs11Module;

// One token present at the latest listing.
struct TTokenSlot {
  std::shared_ptr<TPkcs11Module> Module;
  CK_SLOT_ID Slot = 0;
  std::string Label;            // the token's label, trailing blanks dropped
  std::string Serial;           // the token's serial number
  std::string SlotDescription;  // for a card reader slot: the reader's name (up to 64 characters)
  CK_FLAGS TokenFlags = 0;      // CKF_... of CK_TOKEN_INFO at the listing
  bool HardwareSlot = false;    // CKF_HW_SLOT
  // The reader asks for the PIN itself (a pinpad): CKF_PROTECTED_AUTHENTICATION_PATH.
  bool Pinpad() const { return TokenFlags & CKF_PROTECTED_AUTHENTICATION_PATH; }
  std::string ModuleName() const;
};

// What the token's flags say of the PIN's tries.
TPinTries PinTriesOf(CK_FLAGS tokenFlags);

// A certificate of a token whose private key the token holds (same CKA_ID).
struct TTokenCertificate {
  TX509Ptr Certificate;
  std::string KeyId;  // CKA_ID, bytes
  std::string Label;  // CKA_LABEL
};

// The signature the token makes for a certificate, from its public key and
// the token's mechanisms (see Pkcs11.cpp for the order of preference).
enum class TTokenMechanism { RsaSha256Pkcs, RsaPkcsOverDigestInfo, RsaSha256Pss, RsaPssOverHash, EcdsaOverHash };

class TPkcs11Tokens {
 public:
  // `modulePaths`: modules to load beside p11-kit's (absolute paths, or names
  // p11-kit finds in its module folder); `useRegistered`: also load the
  // modules p11-kit lists. Nothing is loaded before the first call.
  TPkcs11Tokens(std::vector<std::string> modulePaths, bool useRegistered = true);
  ~TPkcs11Tokens();  // finalises every module (they stay loaded)
  TPkcs11Tokens(const TPkcs11Tokens&) = delete;
  TPkcs11Tokens& operator=(const TPkcs11Tokens&) = delete;

  // The initialised tokens present now, module by module in load order, each
  // module's in its slot order. A module that fails to load or to list is
  // left out (its reason in LoadProblems()).
  std::vector<TTokenSlot> Tokens();
  // Why modules were left out: at loading, and at the latest listing.
  std::vector<std::string> LoadProblems();

  // The token's certificates that have a private key of the same CKA_ID
  // (or, on a token that shows private objects only after login, a public
  // key of that id), ordered by CKA_ID and label (tokens find objects in
  // no stable order).
  std::vector<TTokenCertificate> SigningCertificates(const TTokenSlot& token);
  // Every X.509 certificate on the token (for finding issuers).
  std::vector<TX509Ptr> AllCertificates(const TTokenSlot& token);
  // The token's flags now (PIN counters change with each login).
  CK_FLAGS TokenFlags(const TTokenSlot& token);

  // The mechanism for signing with the key of `certificate`; throws
  // qeMechanismNotSupported when the token offers none that fits.
  TTokenMechanism ChooseMechanism(const TTokenSlot& token, X509* certificate);
  // Logs in with `pin` (ignored on a pinpad) and out again. Throws
  // qePinWrong, qePinLocked, qeUserCancelled (pinpad), qeTokenRemoved.
  void VerifyPin(const TTokenSlot& token, const TSecretText& pin);
  // One session: login, the private key of `keyId`, the signature of
  // `toBeSigned` (hashed with SHA-256 by the token or here), logout. Returns
  // the value as CMS carries it (an ECDSA signature as DER). Throws as
  // VerifyPin, and qeNoPrivateKey, qeMechanismNotSupported, qeTokenFailed.
  std::string Sign(const TTokenSlot& token, const std::string& keyId, TTokenMechanism mechanism,
                   std::string_view toBeSigned, const TSecretText& pin);

 private:
  void LoadOnce();  // FLock held
  std::string SignOnce(const TTokenSlot& token, const std::string& keyId, TTokenMechanism mechanism,
                       std::string_view toBeSigned, const TSecretText& pin);
  // Whether a token of the latest listing is still there (listing anew).
  bool Present(const TTokenSlot& token);
  // A failure that is no removal by its code can still be one: a software
  // token whose store was deleted answers a plain CKR_GENERAL_ERROR. Throws
  // qeTokenRemoved for `e` when the token is gone; returns otherwise.
  void TellIfGone(const TTokenSlot& token, const EPdfSignError& e, const std::string& doing);

  const std::vector<std::string> FModulePaths;
  const bool FUseRegistered;
  std::mutex FLock;  // guards the members below
  bool FLoaded = false;
  CK_FUNCTION_LIST** FRegistered = nullptr;  // p11-kit's list, null-terminated
  std::vector<std::shared_ptr<TPkcs11Module>> FModules;
  std::vector<std::string> FProblems;      // of loading, once
  std::vector<std::string> FListProblems;  // of the latest listing
};

// The text for a PKCS#11 return value: "CKR_PIN_INCORRECT" or "CKR_0x...".
std::string Pkcs11ReturnName(CK_RV rv);
