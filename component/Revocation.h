#pragma once
// Validation data of certificate chains for B-LT: for each certificate but a
// root, an OCSP answer asked by POST from the responder its Authority
// Information Access names, else a CRL from its distribution points. Each
// answer is verified before it is kept: an OCSP answer is successful, signed
// by the issuer or a responder the issuer delegated to, about this
// certificate, with our nonce when it echoes one, and fresh; a CRL is the
// issuer's, signed by it, fresh and at most kMaxCrlBytes. A revoked or
// unknown certificate is refused, never recorded.
//
// Threads: a TRevocationClient serves one signing at a time.
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "component/CryptoItems.h"
#include "component/HttpTransport.h"
#include "component/PdfSigner.h"

inline constexpr std::uint64_t kMaxCrlBytes = 16 * 1024 * 1024;
// Clocks of responders and of this machine may differ this much.
inline constexpr std::time_t kClockSkew = 300;
// An OCSP answer or CRL older than this is not fresh.
inline constexpr std::time_t kMaxRevocationAge = 7 * 86400;

// Items for the DSS, each once, with their indexes.
struct TValidationData {
  std::vector<std::string> Certs, Ocsps, Crls;  // DER
  std::size_t AddCert(const std::string& der);
  std::size_t AddOcsp(const std::string& der);
  std::size_t AddCrl(const std::string& der);
};

// Whether revocation data issued at `thisUpdate`, valid until `nextUpdate`
// (0: not said), tells the status at `when`: it was issued after that time,
// or that time lies before its next update. Revocation is final, so a
// certificate good later was good then.
bool RevocationCovers(std::time_t thisUpdate, std::time_t nextUpdate, std::time_t when);

// Refuses, as Collect would but without going to the network, a chain
// Collect could never complete: an issuer not in `pool`, or a certificate
// below the root that names neither an OCSP responder nor a CRL. Lets a
// signing stop before it asks the signer for a PIN.
void RequireRevocationSources(X509* cert, const std::vector<X509*>& pool);

class TRevocationClient {
 public:
  explicit TRevocationClient(const TDocumentLimits& limits);

  // Adds `cert`'s chain (issuers found in `pool`, up to a root) and, for
  // each of its certificates but the root, verified revocation data to
  // `data`; the indexes used go into `vri`. A delegated OCSP responder's own
  // certificate is added too (and checked itself unless it has no-check).
  // Throws EPdfSignError: qeNoRevocationSource (no responder or
  // distribution point, or an issuer not in the pool), qeRevocationUnavailable
  // (nothing could be fetched and verified: the reasons joined),
  // qeCertificateRevoked (revoked or unknown).
  void Collect(X509* cert, const std::vector<X509*>& pool, TValidationData& data, TPdfDssData::TVri& vri);

 private:
  void CollectOne(X509* cert, X509* issuer, const std::vector<X509*>& pool, TValidationData& data,
                  TPdfDssData::TVri& vri, int depth);
  void CollectFresh(X509* cert, X509* issuer, const std::vector<X509*>& pool, TValidationData& data,
                    TPdfDssData::TVri& vri, int depth);
  // The verified OCSP answer's DER; empty with `problem` set when it could
  // not be had. Throws qeCertificateRevoked.
  std::string Ocsp(X509* cert, X509* issuer, const std::string& url, const std::vector<X509*>& pool,
                   std::vector<TX509Ptr>& responders, std::string& problem);
  std::string Crl(X509* cert, X509* issuer, const std::string& url, std::string& problem);

  TDocumentLimits FOcspLimits, FCrlLimits;
  std::map<std::string, std::string> FCrls;  // URL -> DER of a CRL fetched in this signing
  // Certificates (DER) already checked, with the items that validate them.
  std::map<std::string, TPdfDssData::TVri> FDone;
};

// The OCSP responder URLs and the http(s) CRL distribution points of a
// certificate, in its order.
std::vector<std::string> OcspUrls(X509* cert);
std::vector<std::string> CrlUrls(X509* cert);
