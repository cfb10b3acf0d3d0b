/*
 * Builds the higher signature levels by appending to a PDF step by step: time-stamp, validation
 * data, then a time-stamp over both. SignPdfAtLevel does so for one new signature,
 * ExtendPdfSignatures for those already in a document, and both return early once the requested
 * level is reached. Each step works on the bytes the step before returned, so the document is read
 * again before AddValidationData collects from it. A refusal leaves by exception, and the caller
 * gets no half-raised document.
 */
#include "component/LongTermSignature.h"

#include <memory>
#include <optional>

#include "component/CmsParts.h"
#include "component/PdfRevisions.h"
#include "component/PdfVerifier.h"
#include "component/Revocation.h"
#include "component/TimeStamp.h"

namespace {
[[noreturn]] void Refuse(int code, const std::string& message) { throw EPdfSignError(code, message); }

TTimeStampFunction StampWith(TTimeStampClient& client) {
  // The function holds only a reference, so the client has to outlive each call that is given it.
  return [&client](const std::uint8_t* digest) { return client.Stamp(digest); };
}

TPdfSignatureSet ReadSignatures(std::span<const std::uint8_t> pdf) {
  TPdfSignatureSet set = ReadPdfSignatures(pdf);
  if (!set.Problem.empty()) Refuse(qePdfNotParsable, "The signed document cannot be read: " + set.Problem);
  return set;
}

// The DSS update with the validation data of `entries` (signatures and
// document time-stamps), each with its /VRI entry. `issuers` adds
// certificates the CMS may not carry (the signer's own chain).
TqlxBytes AddValidationData(std::span<const std::uint8_t> pdf, const std::vector<const TPdfSignatureEntry*>& entries,
                            const std::vector<X509*>& issuers, const TLongTermSettings& settings) {
  // One client and one pool of data serve all entries; only the /VRI is made anew for each.
  TRevocationClient revocation(settings.Limits);
  TValidationData data;
  TPdfDssData dss;
  for (const TPdfSignatureEntry* e : entries) {
    TCmsParts parts = ReadCmsParts(e->Contents);
    if (!parts.Problem.empty() || !parts.Signer)
      Refuse(qeNothingToExtend, "The signature in the field \"" + e->FieldName + "\" cannot be read: " +
                                    (parts.Problem.empty() ? "it carries no signer certificate" : parts.Problem));
    TPdfDssData::TVri vri;
    // A DSS finds a signature's /VRI by the SHA-1 of its /Contents, so the key is taken from those
    // very bytes.
    vri.Key = Sha1Hex(e->Contents);
    // The pool holds plain pointers, so `parts` has to live until the last Collect of this turn.
    std::vector<X509*> pool = CertificatePointers({&parts.Certificates});
    pool.insert(pool.end(), issuers.begin(), issuers.end());
    revocation.Collect(parts.Signer.get(), pool, data, vri);
    for (const std::string& token : parts.TimeStampTokens) {
      TCmsParts stamp = ReadCmsParts(token);
      if (!stamp.Signer) Refuse(qeNothingToExtend, "A time-stamp of the signature carries no TSA certificate");
      std::vector<X509*> tsaPool = CertificatePointers({&stamp.Certificates});
      // The TSA's own certificates come first; the signature's pool follows in case the token
      // leaves out an issuer.
      tsaPool.insert(tsaPool.end(), pool.begin(), pool.end());
      revocation.Collect(stamp.Signer.get(), tsaPool, data, vri);
    }
    dss.Vri.push_back(std::move(vri));
  }
  dss.Certs = std::move(data.Certs);
  dss.Ocsps = std::move(data.Ocsps);
  dss.Crls = std::move(data.Crls);
  return AppendPdfDss(pdf, dss);
}
}  // namespace

TqlxBytes SignPdfAtLevel(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                         TPdfSignOptions options, TSignatureLevel level, const TLongTermSettings& settings) {
  if (level == TSignatureLevel::BB) return SignPdf(document, signer, options);
  // The comparison needs the levels to be declared in ascending order.
  if (level >= TSignatureLevel::BLT) {
    // A chain without validation data is refused before the signer types a PIN.
    std::vector<X509*> issuers;
    for (const TX509Ptr& c : signer.Chain) issuers.push_back(c.get());
    RequireRevocationSources(signer.Certificate.get(), issuers);
  }
  TTimeStampClient tsa(settings.Tsa, settings.Limits);
  options.SignatureTimeStamp = StampWith(tsa);
  TqlxBytes signedPdf = SignPdf(document, signer, options);
  if (level == TSignatureLevel::BT) return signedPdf;

  const TPdfSignatureSet set = ReadSignatures(signedPdf);
  if (set.Signatures.empty()) Refuse(qeSigningFailed, "The signature just made cannot be found");
  std::vector<X509*> issuers;
  for (const TX509Ptr& c : signer.Chain) issuers.push_back(c.get());
  // The last entry is taken as the signature just made. Earlier signatures in the document get no
  // validation data here.
  signedPdf = AddValidationData(signedPdf, {&set.Signatures.back()}, issuers, settings);
  if (level == TSignatureLevel::BLT) return signedPdf;
  return AppendDocumentTimeStamp(signedPdf, StampWith(tsa), tsa.LargestToken());
}

TqlxBytes ExtendPdfSignatures(std::span<const std::uint8_t> document, TSignatureLevel level,
                              const TLongTermSettings& settings) {
  if (level == TSignatureLevel::BB)
    Refuse(qeNothingToExtend, "Extending needs the level B-T, B-LT or B-LTA");
  const TPdfSignatureSet set = ReadSignatures(document);
  if (set.Signatures.empty()) Refuse(qeNothingToExtend, "The document has no signature to extend");
  bool needsTime = false;
  for (const TPdfSignatureEntry& e : set.Signatures) {
    std::string problem;
    // Every signature is checked before anything is appended, so a single one that fails refuses
    // the whole document.
    if (!SignatureIntact(document, e, problem))
      Refuse(qeNothingToExtend, "The signature in the field \"" + e.FieldName + "\" does not verify: " + problem);
    if (e.DocumentTimeStamp) continue;
    bool stamped = !ReadCmsParts(e.Contents).TimeStampTokens.empty();
    // A document time-stamp in a later revision covers the signature too. With a signature in
    // revision 1, a time-stamp in 2 and a signature in 3, only the last is unstamped, and one new
    // time-stamp at the end serves it.
    for (const TPdfSignatureEntry& later : set.Signatures)
      stamped = stamped || (later.DocumentTimeStamp && later.Revision > e.Revision);
    needsTime = needsTime || !stamped;
  }
  std::optional<TTimeStampClient> tsa;
  // The client is made at the first need, so a document already stamped reaches B-T or B-LT
  // without one.
  auto stamp = [&] {
    if (!tsa) tsa.emplace(settings.Tsa, settings.Limits);
    return StampWith(*tsa);
  };
  TqlxBytes pdf(document.begin(), document.end());
  if (needsTime) pdf = AppendDocumentTimeStamp(pdf, stamp());
  if (level == TSignatureLevel::BT) return pdf;

  // Read again because a time-stamp added above is an entry too and needs its own validation data.
  // `entries` points into this set.
  const TPdfSignatureSet now = ReadSignatures(pdf);
  std::vector<const TPdfSignatureEntry*> entries;
  for (const TPdfSignatureEntry& e : now.Signatures) entries.push_back(&e);
  // Issuers that an earlier DSS holds and a signature's CMS may not.
  std::vector<TX509Ptr> known;
  for (const std::string& der : now.Revisions.back().Dss.Certs)
    if (TX509Ptr c = CertificateFromDer(der)) known.push_back(std::move(c));
  pdf = AddValidationData(pdf, entries, CertificatePointers({&known}), settings);
  if (level == TSignatureLevel::BLT) return pdf;
  // Kept as a statement of its own: arguments are evaluated in no fixed order, and `tsa` may still
  // be empty until stamp() has run.
  TTimeStampFunction last = stamp();
  return AppendDocumentTimeStamp(pdf, last, tsa->LargestToken());
}
