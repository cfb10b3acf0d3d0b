#pragma once
// The machine's card readers and tokens as the built-in component lists
// them: first the PC/SC readers in the daemon's order, each with the tokens
// of the card in it (a PKCS#11 slot whose description is the reader's name),
// then the PKCS#11 tokens that have no PC/SC reader behind them (software
// tokens, USB tokens with a vendor module), each a reader of its own named
// by its token label. Everything is looked up afresh at each call, so cards
// and tokens that come and go are seen without a restart.
//
// Threads: every member may be called from any thread (TPkcs11Tokens guards
// itself).
#include <memory>
#include <string>
#include <vector>

#include "component/Certificates.h"
#include "component/Pkcs11.h"

struct TTokenReader {
  std::string Name;
  bool SmartCard = false;  // a PC/SC reader, or a hardware token
  std::string ServiceId;   // "pcsc" or "pkcs11"
  bool PcscReader = false;
  bool CardPresent = false;        // a PC/SC reader: a card sits in it
  std::vector<TTokenSlot> Tokens;  // what PKCS#11 reaches through it
};

// A signing certificate of a token, listed under its reader's name.
struct TTokenCertificateEntry {
  std::shared_ptr<TBuiltinCertificate> Listed;
  TTokenSlot Token;
  std::string KeyId;
  std::shared_ptr<X509> Certificate;
};

class TTokenDirectory {
 public:
  explicit TTokenDirectory(std::unique_ptr<TPkcs11Tokens> pkcs11) : FPkcs11(std::move(pkcs11)) {}

  // PC/SC readers, then the tokens without one (a label that two tokens
  // share is told apart by the serial number).
  std::vector<TTokenReader> Readers();
  // The signing certificates of the readers' tokens, reader by reader. A
  // token that fails while listed (removed meanwhile) contributes nothing.
  std::vector<TTokenCertificateEntry> Certificates(const std::vector<TTokenReader>& readers);
  TPkcs11Tokens& Pkcs11() { return *FPkcs11; }

 private:
  const std::unique_ptr<TPkcs11Tokens> FPkcs11;
};

// The issuers of `certificate` upwards, each found by matching its subject
// and key to the certificate below it (X509_check_issued): among
// `candidates` (the token's and the managed store's certificates) and the
// system's authorities. Stops at a self-issued certificate or where no
// issuer is known; never adds a certificate that issued nothing in the chain.
std::vector<TX509Ptr> FindIssuers(X509* certificate, const std::vector<X509*>& candidates);
// Every certificate of the managed store's chain files in `storeFolder`.
std::vector<TX509Ptr> ManagedStoreCertificates(const std::string& storeFolder);
// The chain file (certificate first) of the managed certificate whose common
// name is `name` (ignoring case); empty when there is none.
std::vector<TX509Ptr> ManagedChain(const std::string& storeFolder, const std::string& name);
