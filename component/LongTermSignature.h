#pragma once
// PAdES signatures at the baseline levels, and documents already signed
// raised to one. Each level builds on the one below:
//   B-B    the signature (PdfSigner.h)
//   B-T    its value time-stamped by the profile's time-stamp authority
//   B-LT   an incremental update with the /DSS: the certificates of the
//          signer's and the TSA's chains and, for each certificate, an OCSP
//          answer or a CRL, all verified before they go in
//   B-LTA  a last update with a document time-stamp over all of that
// Nothing is returned unless every step succeeded.
//
// Threads: stateless; one call at a time per TLongTermSettings is not
// required (each call makes its own clients).
#include <span>

#include "component/HttpTransport.h"
#include "component/PdfSigner.h"
#include "component/Profile.h"

struct TLongTermSettings {
  TProfileTimeStampAuthority Tsa;
  TDocumentLimits Limits;  // the deadline of each round trip and the size bounds' ceiling
};

// Signs at `level`. Throws EPdfSignError: SignPdf's codes, and
// qeNoTimeStampAuthority, qeTimeStampUnavailable, qeTimeStampRejected (B-T
// and above), qeNoRevocationSource, qeRevocationUnavailable,
// qeCertificateRevoked (B-LT and above).
TqlxBytes SignPdfAtLevel(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                         TPdfSignOptions options, TSignatureLevel level, const TLongTermSettings& settings);

// Raises every signature of a signed document to `level` without touching
// its revisions: a document time-stamp for signatures that have no
// time-stamp yet (B-T), the DSS with the validation data of every signature
// and time-stamp (B-LT), and a last document time-stamp (B-LTA). Throws
// EPdfSignError: qeNothingToExtend when the document has no signature, one
// does not verify, or `level` is B-B; else as SignPdfAtLevel.
TqlxBytes ExtendPdfSignatures(std::span<const std::uint8_t> document, TSignatureLevel level,
                              const TLongTermSettings& settings);
