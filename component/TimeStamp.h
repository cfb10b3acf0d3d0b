#pragma once
// RFC 3161 time-stamps: the client that asks the profile's time-stamp
// authority (over the component's HTTP client, with its deadline and a size
// bound) and checks the answer before anything uses it, and the offline check
// of a token that the verifier shares.
//
// Threads: a TTimeStampClient serves one signing at a time; the functions are
// stateless.
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "component/CryptoItems.h"
#include "component/HttpTransport.h"
#include "component/Profile.h"

// The largest answer of a time-stamp authority or an OCSP responder read.
inline constexpr std::uint64_t kMaxValidationAnswerBytes = 1024 * 1024;

class TTimeStampClient {
 public:
  // Throws EPdfSignError qeNoTimeStampAuthority when `tsa` has no URL,
  // qeFileNotReadable when its CA file cannot be read.
  TTimeStampClient(const TProfileTimeStampAuthority& tsa, const TDocumentLimits& limits);

  // A token over the SHA-256 digest (32 bytes). The request carries a random
  // nonce, asks for the TSA's certificate and names the policy when one is
  // set; the answer must be granted, match the digest, the nonce and the
  // policy, and be signed by a certificate whose only extended key usage is
  // time-stamping (critical) with a chain to the system's authorities or the
  // CA file. Throws EPdfSignError: qeTimeStampUnavailable when no answer
  // arrives within the deadline (or an HTTP error), qeTimeStampRejected for
  // any other failure. Never names the password.
  std::string Stamp(const std::uint8_t* sha256);
  // The largest token this client has received (0 before the first).
  std::size_t LargestToken() const { return FLargestToken; }

 private:
  TProfileTimeStampAuthority FTsa;
  TDocumentLimits FLimits;
  std::size_t FLargestToken = 0;
};

// What a token says, checked offline.
struct TTimeStampCheck {
  bool Ok = false;
  std::string Problem;   // the first failure, when not Ok
  std::time_t Time = 0;  // genTime
  TX509Ptr Signer;       // the TSA's certificate, when found
  std::vector<TX509Ptr> Certificates;  // those the token carries
};
// Checks the TimeStampToken's DER: its imprint is the digest of `pieces`
// joined (with the token's own hash algorithm), its signature and ESS
// certificate identifier, and the TSA certificate's chain to `anchors` (with
// `untrusted` and the token's certificates as intermediates) at the token's
// own time, with the time-stamping key usage. Changes the store's check time.
TTimeStampCheck CheckTimeStampToken(const std::string& token, const std::vector<std::string_view>& pieces,
                                    X509_STORE* anchors, const std::vector<X509*>& untrusted);
