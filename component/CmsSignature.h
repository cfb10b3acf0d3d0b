#pragma once
// The signer's credentials and the CMS (CAdES) signature of a PDF signature:
// a detached SignedData over a SHA-256 digest with the content-type,
// message-digest and signing-certificate-v2 attributes and the signer's chain.
// No signing-time attribute: in a PAdES signature the claimed time is the
// signature dictionary's /M. The signature algorithm is named by its own
// identifier (sha256WithRSAEncryption, RSASSA-PSS with its parameters,
// ecdsa-with-SHA256); a time-stamp of the signature value, when asked for,
// is the unsigned attribute signature-time-stamp-token.
//
// Threads: stateless; a TSignerCredentials may be used by one thread at a
// time (OpenSSL keys are not to be shared while signing).
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Imports/qlx_TLB.h"
#include "component/ErrorCodes.h"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A refusal of the PDF signer; Code() is the component's LastErrorCode value
// (TPdfSignError, or qeWrongPassword) and what() its message, which never
// holds a password.
class EPdfSignError : public std::runtime_error {
 public:
  EPdfSignError(int code, const std::string& message) : std::runtime_error(message), FCode(code) {}
  int Code() const { return FCode; }

 private:
  int FCode;
};

// LastErrorCode values of the PDF signer, beside those of component/ErrorCodes.h.
enum TPdfSignError : int {
  qePdfNotParsable = 401,          // not a PDF, or damaged beyond its cross-reference
  qePdfEncrypted = 402,            // encrypted documents are not signed
  qeCertificateExpired = 403,      // the certificate's validity ended before the signing time
  qeCertificateNotYetValid = 404,  // its validity begins after the signing time
  qeNoPrivateKey = 405,            // no key, or a key that is not the certificate's
  qePdfLocked = 406,               // a certification signature allows no further changes
  qeBadSignaturePlace = 407,       // no such page, a rectangle outside it, a named field that cannot take it
  qeBadSpecimenPicture = 408,      // the specimen is neither a PNG nor a BMP we can read
  qeSigningFailed = 409,           // OpenSSL could not make the signature
  // Long-term levels (B-T and above).
  qeNoTimeStampAuthority = 410,    // B-T or above asked, and the profile names no time-stamp authority
  qeTimeStampUnavailable = 411,    // the authority cannot be reached, answers an HTTP error or times out
  qeTimeStampRejected = 412,       // its answer is no granted, valid time-stamp of what was asked
  qeNoRevocationSource = 413,      // a certificate names neither an OCSP responder nor a CRL, or its issuer is unknown
  qeRevocationUnavailable = 414,   // no OCSP answer or CRL could be had and verified
  qeCertificateRevoked = 415,      // a certificate is revoked, or unknown to its responder
  qeBadSignatureLevel = 416,       // SignatureLevel is none of B-B, B-T, B-LT, B-LTA
  qeNothingToExtend = 417,         // extending: no signature in the document, or one that does not verify
};

struct TX509Free {
  void operator()(X509* p) const;
};
struct TKeyFree {
  void operator()(EVP_PKEY* p) const;
};
using TX509Ptr = std::unique_ptr<X509, TX509Free>;
using TKeyPtr = std::unique_ptr<EVP_PKEY, TKeyFree>;

// A private key that never leaves its device (a smart card or token): signs
// `toBeSigned` (the DER the signature covers) with SHA-256 under the
// certificate's key and returns the signature value as CMS carries it: the
// RSA block, or for EC keys a DER ECDSA-Sig-Value. Refusals are thrown as
// EPdfSignError with the device's code.
using TSignFunction = std::function<std::string(std::string_view toBeSigned)>;

// The signer: its certificate, the private key (kept only in memory, for as
// long as the credentials live) and the issuers' certificates as far as known.
// With Sign set the key stays on its device: Sign makes the signature value
// and Key holds only the certificate's public key.
struct TSignerCredentials {
  TX509Ptr Certificate;
  TKeyPtr Key;
  TSignFunction Sign;
  std::vector<TX509Ptr> Chain;
  // Called once the signature is final (made or refused): wipes what Sign
  // needed (a PIN, a password). Sign may run more than once before it.
  std::function<void()> Done;
};

// From PKCS#12 bytes. Throws EPdfSignError: qeWrongPassword when the
// password does not open them, qeNotACertificateFile when they are no PKCS#12
// or hold no certificate, qeNoPrivateKey without the certificate's key.
TSignerCredentials LoadSignerFromPkcs12(const TqlxBytes& p12, const std::string& password);
// From a managed-certificate entry: the chain in PEM (signer first) and the
// PKCS#8 PEM key, encrypted with `password` when it has one. Same errors;
// an unreadable file gives qeFileNotReadable.
TSignerCredentials LoadSignerFromPemFiles(const std::string& chainFile, const std::string& keyFile,
                                          const std::string& password);

// The managed certificate of that name (its subject's common name, ignoring
// case) from the
// folder of a TManagedCertificateStore, its key opened with `password`.
// Throws qeCertificateNotFound when no entry has that name, else as
// LoadSignerFromPemFiles. Reads the files without the store's lock: an entry
// removed meanwhile is not found or has no key.
TSignerCredentials LoadManagedSigner(const std::string& storeFolder, const std::string& name,
                                     const std::string& password);

// Throws qeCertificateExpired / qeCertificateNotYetValid when `when` lies
// outside the certificate's validity, qeNoPrivateKey when the key is not the
// certificate's (with Sign: the device matched its key to the certificate).
void CheckSignerUsable(const TSignerCredentials& signer, std::time_t when);

// An RFC 3161 time-stamp of the SHA-256 digest `sha256` (32 bytes): the
// TimeStampToken's DER, already checked against what was asked. Throws
// EPdfSignError.
using TTimeStampFunction = std::function<std::string(const std::uint8_t* sha256)>;

// DER of the detached SignedData over `digest` (32 bytes of SHA-256); with
// `stamp`, the signature value's time-stamp is added as an unsigned attribute.
std::string MakeCadesSignature(const TSignerCredentials& signer, const std::uint8_t* digest,
                               const TTimeStampFunction& stamp = {});
// The signature value of `toBeSigned` made with the in-memory private key
// `key`, as the CMS carries it: SHA-256, RSA-PSS keys with the parameters the
// SignerInfo names, ECDSA as DER. Throws qeSigningFailed.
std::string SignWithKey(EVP_PKEY* key, std::string_view toBeSigned);
// Bytes that MakeCadesSignature can return at most for this signer.
std::size_t CadesSignatureSizeBound(const TSignerCredentials& signer);
