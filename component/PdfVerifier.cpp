/*
 * Judges each signature and document time-stamp that ReadPdfSignatures finds in a PDF and turns
 * the results into a report and its text. VerifyPdf checks the document time-stamps first, because
 * a signature that carries no time-stamp takes its time from a later one. That time then drives
 * the signer's chain check and the search of later revisions for a DSS whose OCSP answers or CRLs
 * cover the chain, and the level follows from how far this gets. Each check becomes one item, and
 * an entry counts as verified when all its items are ok. SignatureIntact is the short way in: byte
 * range, digest and signature value, without chains or times.
 */
#include "component/PdfVerifier.h"

#include <openssl/err.h>
#include <openssl/ess.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "component/CmsParts.h"
#include "component/CryptoItems.h"
#include "component/PdfRevisions.h"
#include "component/Revocation.h"
#include "component/TimeStamp.h"

namespace {
// The view borrows the file's bytes and checks no bounds, so the caller must test the range first.
std::string_view View(std::span<const std::uint8_t> pdf, std::size_t from, std::size_t n) {
  return {reinterpret_cast<const char*>(pdf.data()) + from, n};
}

// Revisions are counted from 0 in the code and from 1 in the text: index 0 of 3 reads "revision 1
// of 3".
std::string RevisionText(int revision, std::size_t count) {
  return "revision " + std::to_string(revision + 1) + " of " + std::to_string(count);
}

// The byte range's two pieces; empty when they do not lie in the file.
std::vector<std::string_view> Pieces(std::span<const std::uint8_t> pdf, const TPdfSignatureEntry& e) {
  const auto& r = e.ByteRange;
  // The four numbers are start and length of the first piece, then of the second. [0 100 300 50]
  // gives bytes 0 to 99 and 300 to 349, leaves a gap of 200 bytes and needs a file of at least
  // 350. The second piece may be empty, the first may not.
  if (r.size() != 4 || r[0] != 0 || r[1] <= 0 || r[2] < r[1] || r[3] < 0 ||
      std::size_t(r[2] + r[3]) > pdf.size())
    return {};
  // The result has two pieces or none, which is why callers test a range with empty().
  return {View(pdf, 0, std::size_t(r[1])), View(pdf, std::size_t(r[2]), std::size_t(r[3]))};
}

// The item starts as failed and only the last branch sets it ok, so the detail names the first
// condition that does not hold.
TVerifyItem ByteRangeItem(std::span<const std::uint8_t> pdf, const TPdfSignatureSet& set,
                          const TPdfSignatureEntry& e) {
  TVerifyItem item{"byte range", false, ""};
  if (!e.Readable || !e.InField) {
    item.Detail = !e.Readable ? "the field's value is no signature dictionary"
                              : "no signature field refers to this signature dictionary";
    return item;
  }
  std::string shown = "[";
  for (long long n : e.ByteRange) {
    // At length 1 the text holds only the bracket, so the first number gets no space before it.
    if (shown.size() > 1) shown += ' ';
    shown += std::to_string(n);
  }
  shown += "]";
  if (Pieces(pdf, e).empty()) item.Detail = shown + " does not lie in the file";
  else if (e.Revision < 0) item.Detail = shown + " does not end where a revision ends";
  else if (!e.ContentsInGap) item.Detail = shown + " leaves out more or less than the dictionary's /Contents";
  else {
    item.Ok = true;
    // The branches above have ruled out a negative revision, so it can serve as an index. A
    // signature of an earlier revision ends before the file does, which is no failure here;
    // LaterRevisions judges what follows it.
    const bool last = set.Revisions[std::size_t(e.Revision)].End == pdf.size();
    item.Detail = shown + " covers " + (last ? "the whole file" : RevisionText(e.Revision, set.Revisions.size())) +
                  " but /Contents";
  }
  return item;
}

// Hashes the two pieces with the signer's digest algorithm and compares the result with the
// messageDigest attribute. This alone proves little: the attribute itself is covered by the
// signature value, which SignatureValueVerifies checks.
bool DigestMatches(const TCmsParts& parts, const std::vector<std::string_view>& pieces, std::string& detail) {
  X509_ALGOR* digestAlg = nullptr;
  CMS_SignerInfo_get0_algs(parts.SignerInfo, nullptr, nullptr, &digestAlg, nullptr);
  const EVP_MD* md = digestAlg ? EVP_get_digestbyobj(digestAlg->algorithm) : nullptr;
  // With -3 OpenSSL also returns null when the attribute occurs twice or has more than one value,
  // so an ambiguous digest is treated as a missing one. The pointer belongs to the signer info and
  // is not freed here.
  const auto* signedDigest = static_cast<ASN1_OCTET_STRING*>(CMS_signed_get0_data_by_OBJ(
      parts.SignerInfo, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
  if (!md || !signedDigest) {
    detail = !md ? "the digest algorithm is unknown" : "the signature has no message-digest attribute";
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  // The pieces are hashed as if they were adjacent, with the gap left out. The first failing step
  // turns off the ones after it, yet the context is still freed below.
  for (std::string_view p : pieces) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, digest, &n) == 1;
  EVP_MD_CTX_free(ctx);
  const std::string name = EVP_MD_get0_name(md);
  // The lengths are compared first because std::equal reads n bytes from the signed digest and
  // would run past a shorter one.
  if (ok && std::size_t(ASN1_STRING_length(signedDigest)) == n &&
      std::equal(digest, digest + n, ASN1_STRING_get0_data(signedDigest))) {
    detail = name + " of the byte range matches the signed message digest";
    return true;
  }
  detail = name + " of the byte range is not the signed message digest";
  return false;
}

bool SignatureValueVerifies(TCmsParts& parts, std::string& detail) {
  X509_ALGOR* sigAlg = nullptr;
  CMS_SignerInfo_get0_algs(parts.SignerInfo, nullptr, nullptr, nullptr, &sigAlg);
  const std::string algorithm = sigAlg ? OBJ_nid2ln(OBJ_obj2nid(sigAlg->algorithm)) : "unknown";
  if (!parts.Signer) {
    detail = "the signature does not carry its signer's certificate";
    return false;
  }
  // CMS_SignerInfo_verify takes the public key from the certificate set here. It checks the
  // signature over the signed attributes only; neither the file's bytes nor the certificate's
  // chain are looked at.
  CMS_SignerInfo_set1_signer_cert(parts.SignerInfo, parts.Signer.get());
  const bool ok = CMS_SignerInfo_verify(parts.SignerInfo) == 1;
  detail = ok ? algorithm + " by " + SubjectText(parts.Signer.get()) : algorithm + ": " + OpenSslError("does not verify");
  // Empties the OpenSSL error queue once the detail is made, so that this failure does not turn up
  // in the message of a later check.
  ERR_clear_error();
  return ok;
}

// The signer's verified chain (leaf first, anchor last) at `when`.
std::vector<TX509Ptr> VerifiedChain(X509* cert, const std::vector<X509*>& pool, X509_STORE* anchors,
                                    std::time_t when, std::string& problem) {
  // The pool only helps to build the path; the trust comes from the anchors. An empty result means
  // failure, with the reason in `problem`.
  std::vector<TX509Ptr> out;
  TCrypto<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  TCertStack untrusted = CertStackOf(pool);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), anchors, cert, untrusted.get()) != 1) {
    problem = "the chain cannot be checked";
    return out;
  }
  // Without this OpenSSL would check validity at the present time. A certificate valid from 2020
  // to 2022 passes for a `when` in 2021, however long ago it has expired.
  X509_VERIFY_PARAM_set_time(X509_STORE_CTX_get0_param(ctx.get()), when);
  if (X509_verify_cert(ctx.get()) != 1) {
    problem = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
    ERR_clear_error();
    return out;
  }
  // The stack comes with a reference to each certificate. Shifting hands these over to `out` one
  // by one, so only the empty stack is left to free.
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(ctx.get());
  while (chain && sk_X509_num(chain) > 0) out.emplace_back(sk_X509_shift(chain));
  sk_X509_free(chain);
  return out;
}

// The signed attribute holds a hash of the signer's certificate, so another certificate with the
// same key cannot take its place. The older v1 attribute is accepted too.
bool SigningCertificateMatches(const TCmsParts& parts, std::string& detail) {
  auto attribute = [&](int nid) {
    return static_cast<ASN1_STRING*>(
        CMS_signed_get0_data_by_OBJ(parts.SignerInfo, OBJ_nid2obj(nid), -3, V_ASN1_SEQUENCE));
  };
  ASN1_STRING* v2 = attribute(NID_id_smime_aa_signingCertificateV2);
  ASN1_STRING* v1 = attribute(NID_id_smime_aa_signingCertificate);
  if (!v2 && !v1) {
    detail = "the signature has no signing-certificate-v2 attribute";
    return false;
  }
  // The d2i functions advance the pointer they are given, hence these copies.
  const unsigned char* p2 = v2 ? ASN1_STRING_get0_data(v2) : nullptr;
  const unsigned char* p1 = v1 ? ASN1_STRING_get0_data(v1) : nullptr;
  ESS_SIGNING_CERT_V2* ss2 = v2 ? d2i_ESS_SIGNING_CERT_V2(nullptr, &p2, ASN1_STRING_length(v2)) : nullptr;
  ESS_SIGNING_CERT* ss1 = v1 ? d2i_ESS_SIGNING_CERT(nullptr, &p1, ASN1_STRING_length(v1)) : nullptr;
  TCertStack chain = CertStackOf({parts.Signer.get()});
  // An attribute that does not decode leaves a null, and when neither decodes the check fails. The
  // list holds the signer alone, since the attribute has to name that very certificate.
  const bool ok = parts.Signer && (ss1 || ss2) && OSSL_ESS_check_signing_certs(ss1, ss2, chain.get(), 1) > 0;
  ESS_SIGNING_CERT_V2_free(ss2);
  ESS_SIGNING_CERT_free(ss1);
  ERR_clear_error();
  detail = ok ? std::string(v2 ? "signing-certificate-v2" : "signing-certificate (v1)") + " names the signer"
              : "the signing-certificate attribute does not name the signer's certificate";
  return ok;
}

// Revocation data of one certificate in a DSS, at `when`.
enum class TCover { No, Yes, Revoked };

// No means that this item settles nothing and the caller should try the next one; Yes and Revoked
// both end the search. `note` carries the reason back to the report.
TCover OcspCovers(const std::string& der, X509* cert, X509* issuer, std::time_t when, STACK_OF(X509)* pool,
                  std::string& note) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  TCrypto<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, long(der.size())));
  // Only a response with the status "successful" carries a basic response to read; any other
  // leaves `basic` null.
  TCrypto<OCSP_BASICRESP> basic(resp && OCSP_response_status(resp.get()) == OCSP_RESPONSE_STATUS_SUCCESSFUL
                                    ? OCSP_response_get1_basic(resp.get())
                                    : nullptr);
  if (!basic) {
    note = "an OCSP item is no successful OCSP answer";
    return TCover::No;
  }
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  bool found = false;
  // A certificate ID holds hashes of the issuer's name and key, made with an algorithm chosen when
  // the answer was requested. It is found only with the same algorithm, so both common ones are
  // tried.
  for (const EVP_MD* md : {EVP_sha1(), EVP_sha256()}) {
    TCrypto<OCSP_CERTID> id(OCSP_cert_to_id(md, cert, issuer));
    if (id && OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &thisUpdate, &nextUpdate) == 1) {
      found = true;
      break;
    }
  }
  if (!found) {
    // Keeps a more telling reason that an earlier item may have left.
    if (note.empty()) note = "an OCSP answer in the DSS is about another certificate";
    return TCover::No;
  }
  // The issuer is the only trusted certificate here, so the answer must be signed by the issuer or
  // by a responder it certified. The issuer may be an intermediate; without the partial-chain flag
  // OpenSSL would insist on reaching a self-signed root.
  TCrypto<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), issuer);
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // Responder certificates are often short-lived, so they are checked at the time the answer was
  // produced and not at the present.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), TimeOf(OCSP_resp_get0_produced_at(basic.get())));
  if (OCSP_basic_verify(basic.get(), pool, store.get(), 0) != 1) {
    note = "the OCSP answer about " + SubjectText(cert) + " does not verify: " + OpenSslError("unknown reason");
    return TCover::No;
  }
  if (!RevocationCovers(TimeOf(thisUpdate), TimeOf(nextUpdate), when)) {
    note = "the OCSP answer about " + SubjectText(cert) + " does not tell its status at " + UtcText(when);
    return TCover::No;
  }
  if (status == V_OCSP_CERTSTATUS_GOOD) return TCover::Yes;
  // A revocation after `when` does not touch a signature made before it. Revoked on 10 May, the
  // certificate still counts as good for a time-stamp of 3 May, but not for one of 12 May or of
  // the very moment of revocation.
  if (status == V_OCSP_CERTSTATUS_REVOKED && TimeOf(revoked) > when) return TCover::Yes;
  // An unknown status shares the Revoked result, so it too ends the search, and this note becomes
  // the problem shown.
  note = SubjectText(cert) + (status == V_OCSP_CERTSTATUS_REVOKED ? " is revoked since " + UtcText(TimeOf(revoked))
                                                                   : " is unknown to its OCSP responder");
  return TCover::Revoked;
}

TCover CrlCovers(const std::string& der, X509* cert, X509* issuer, std::time_t when, std::string& note) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  TCrypto<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, long(der.size())));
  // A DSS may hold CRLs of several issuers, so one of another issuer is passed over without a
  // note.
  if (!crl || X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0) {
    ERR_clear_error();
    return TCover::No;
  }
  // The matching name is only a claim; the issuer's key must have signed the CRL.
  if (X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1) {
    ERR_clear_error();
    note = "a CRL of " + SubjectText(issuer) + " does not verify";
    return TCover::No;
  }
  if (!RevocationCovers(TimeOf(X509_CRL_get0_lastUpdate(crl.get())), TimeOf(X509_CRL_get0_nextUpdate(crl.get())),
                        when)) {
    if (note.empty()) note = "the CRL of " + SubjectText(issuer) + " does not tell the status at " + UtcText(when);
    return TCover::No;
  }
  X509_REVOKED* entry = nullptr;
  // The result is 1 for a revoked entry, 0 when the certificate is not listed and 2 when the entry
  // lifts an earlier hold. The last two, like a revocation after `when`, lead to Yes.
  if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1) {
    const std::time_t at = TimeOf(X509_REVOKED_get0_revocationDate(entry));
    if (at <= when) {
      note = SubjectText(cert) + " is revoked since " + UtcText(at);
      return TCover::Revoked;
    }
  }
  return TCover::Yes;
}

// Whether the DSS validates each certificate of `chain` but its anchor at
// `when`; `problem` says why not.
bool DssValidates(const TPdfDss& dss, const std::vector<TX509Ptr>& chain, std::time_t when, STACK_OF(X509)* pool,
                  std::string& problem) {
  // Pairs each certificate with its issuer: leaf, intermediate and anchor give the pairs 0-1 and
  // 1-2. The anchor is trusted as it stands and needs no data, so a chain of one certificate
  // passes. Written as i + 1, the test does not wrap for an empty chain.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    X509* cert = chain[i].get();
    X509* issuer = chain[i + 1].get();
    std::string note;
    TCover cover = TCover::No;
    for (const std::string& der : dss.Ocsps)
      if ((cover = OcspCovers(der, cert, issuer, when, pool, note)) != TCover::No) break;
    // CRLs are asked only when no OCSP answer settled the matter, so a CRL cannot overrule an OCSP
    // answer that says revoked.
    if (cover == TCover::No)
      for (const std::string& der : dss.Crls)
        if ((cover = CrlCovers(der, cert, issuer, when, note)) != TCover::No) break;
    if (cover != TCover::Yes) {
      problem = cover == TCover::Revoked ? note
                                         : "no OCSP answer or CRL in the DSS validates " + SubjectText(cert) + " at " +
                                               UtcText(when) + (note.empty() ? "" : " (" + note + ")");
      return false;
    }
  }
  return true;
}

// Entries that do not decode are dropped, so the result can be shorter than the input.
std::vector<TX509Ptr> FromDer(const std::vector<std::string>& ders) {
  std::vector<TX509Ptr> out;
  for (const std::string& d : ders)
    if (TX509Ptr c = CertificateFromDer(d)) out.push_back(std::move(c));
  return out;
}

// Describes what follows a signature's revision, which must not be negative. With a DSS in the
// second revision and a time-stamp in the third, a signature in the first gets "revision 2 (DSS),
// 3 (document time-stamp): only what PAdES allows". One disallowed change or bytes after the last
// revision make it fail, and the first problem found replaces the list.
std::string LaterRevisions(const TPdfSignatureSet& set, int revision, bool& ok) {
  ok = true;
  std::string kinds, problems;
  for (std::size_t i = std::size_t(revision) + 1; i < set.Revisions.size(); ++i) {
    std::string kind;
    for (const TPdfSignatureEntry& e : set.Signatures)
      if (e.Revision == int(i)) kind += std::string(kind.empty() ? "" : " and ") + (e.DocumentTimeStamp ? "document time-stamp" : "signature");
    if (set.Revisions[i].DssChanged) kind += std::string(kind.empty() ? "" : " and ") + "DSS";
    kinds += (kinds.empty() ? "" : ", ") + std::to_string(i + 1) + " (" + (kind.empty() ? "no signature, no DSS" : kind) + ")";
    for (const std::string& c : set.Revisions[i].DisallowedChanges) {
      ok = false;
      if (problems.empty()) problems = "revision " + std::to_string(i + 1) + ": " + c;
    }
  }
  if (set.TrailingBytes) {
    ok = false;
    if (problems.empty())
      problems = std::to_string(set.TrailingBytes) + " bytes after the last revision belong to no revision";
  }
  if (!ok) return problems;
  return kinds.empty() ? "none" : "revision " + kinds + ": only what PAdES allows";
}

// What a verified time-stamp lends to a signature. The other fields are filled only together with
// Ok, so Ok must be tested before they are used.
struct TTimeStampInfo {
  bool Ok = false;
  std::time_t Time = 0;
  TX509Ptr Tsa;
  std::vector<TX509Ptr> Certificates;
};

// Keeps a view of the file, a reference to the signature set and a plain pointer to the store, so
// all three must outlive it.
class TVerifier {
 public:
  TVerifier(std::span<const std::uint8_t> pdf, const TPdfSignatureSet& set, X509_STORE* anchors)
      : FPdf(pdf), FSet(set), FAnchors(anchors) {
    if (!set.Revisions.empty()) FDssCerts = FromDer(set.Revisions.back().Dss.Certs);
  }

  // A document time-stamp's imprint covers the byte range directly, so there is no separate digest
  // item. `info` stays untouched unless the token verifies, which keeps a failed stamp from giving
  // its time to a signature.
  TSignatureReport DocumentTimeStamp(const TPdfSignatureEntry& e, int number, TTimeStampInfo& info) {
    TSignatureReport r = Head(e, "Document time-stamp " + std::to_string(number));
    r.Items.push_back(ByteRangeItem(FPdf, FSet, e));
    TVerifyItem stamp{"time-stamp", false, ""};
    if (e.SubFilter != "ETSI.RFC3161") {
      stamp.Detail = "the sub-filter is " + e.SubFilter + ", not ETSI.RFC3161";
    } else if (r.Items.back().Ok) {
      const std::size_t length = DerLength(e.Contents);
      TTimeStampCheck check = CheckTimeStampToken(e.Contents.substr(0, length), Pieces(FPdf, e), FAnchors,
                                                  CertificatePointers({&FDssCerts}));
      stamp.Ok = check.Ok;
      stamp.Detail = check.Ok ? TimeStampText(check) : check.Problem;
      if (check.Ok) {
        info.Ok = true;
        info.Time = r.Time = check.Time;
        info.Tsa = std::move(check.Signer);
        info.Certificates = std::move(check.Certificates);
      }
    } else {
      stamp.Detail = "not checked: the byte range does not hold";
    }
    r.Items.push_back(std::move(stamp));
    r.Items.push_back(LaterItem(e));
    Finish(r);
    return r;
  }

  // `stamps` and `stampReports` run in parallel, with one index for the same time-stamp in both. A
  // CMS that cannot be read ends the report early, because the later checks need its parts.
  TSignatureReport Signature(const TPdfSignatureEntry& e, int number,
                             const std::vector<std::pair<const TPdfSignatureEntry*, TTimeStampInfo*>>& stamps,
                             const std::vector<TSignatureReport>& stampReports) {
    TSignatureReport r = Head(e, "Signature " + std::to_string(number));
    r.Items.push_back(ByteRangeItem(FPdf, FSet, e));
    const bool rangeOk = r.Items.back().Ok;
    TCmsParts parts = ReadCmsParts(e.Contents);
    if (!parts.Problem.empty()) {
      r.Items.push_back({"signature", false, parts.Problem});
      Finish(r);
      return r;
    }
    std::string detail;
    if (rangeOk) {
      const bool ok = DigestMatches(parts, Pieces(FPdf, e), detail);
      r.Items.push_back({"digest", ok, detail});
    } else {
      r.Items.push_back({"digest", false, "not checked: the byte range does not hold"});
    }
    {
      // Checked even when the byte range fails, since the signature value covers the signed
      // attributes and not the file directly.
      const bool ok = SignatureValueVerifies(parts, detail);
      r.Items.push_back({"signature", ok, detail});
    }

    // The time-stamp first: the chain is checked at its time.
    TTimeStampInfo own;
    // Starts as ok because a time-stamp is optional: without one the level is lower, but the
    // signature can still verify.
    TVerifyItem stamp{"time-stamp", true, "none"};
    const TTimeStampInfo* used = nullptr;
    std::vector<TX509Ptr> tokenCerts;
    if (!parts.TimeStampTokens.empty()) {
      // The token's imprint is that of the signature value, which shows that the signature existed
      // at the token's time. Only the first token is looked at, and if it fails, `used` stays null
      // and no document time-stamp takes its place.
      TTimeStampCheck check = CheckTimeStampToken(parts.TimeStampTokens.front(), {parts.SignatureValue}, FAnchors,
                                                  CertificatePointers({&FDssCerts, &parts.Certificates}));
      stamp.Ok = check.Ok;
      stamp.Detail = check.Ok ? "of the signature value, " + TimeStampText(check) : check.Problem;
      if (check.Ok) {
        own.Ok = true;
        own.Time = check.Time;
        own.Tsa = std::move(check.Signer);
        own.Certificates = std::move(check.Certificates);
        used = &own;
      }
    } else {
      // Takes the first verified document time-stamp of a later revision; one in the signature's
      // own revision does not count.
      for (std::size_t i = 0; i < stamps.size(); ++i)
        if (stamps[i].first->Revision > e.Revision && stamps[i].second->Ok) {
          used = stamps[i].second;
          stamp.Detail = "none in the signature; " + stampReports[i].Title + " at " + UtcText(used->Time);
          break;
        }
    }
    // With no proven time the chain is checked at the present. The report's time stays 0 then, so
    // the two cases can be told apart.
    const std::time_t when = used ? used->Time : std::time(nullptr);
    r.Time = used ? used->Time : 0;

    std::vector<X509*> pool = CertificatePointers({&parts.Certificates, &FDssCerts});
    std::string problem;
    std::vector<TX509Ptr> chain =
        parts.Signer ? VerifiedChain(parts.Signer.get(), pool, FAnchors, when, problem) : std::vector<TX509Ptr>{};
    if (!parts.Signer) problem = "no signer certificate";
    r.Items.push_back({"signer chain", !chain.empty(),
                       chain.empty() ? problem + " (at " + UtcText(when) + ")"
                                     : "to " + SubjectText(chain.back().get()) + " at " + UtcText(when)});
    // Without a signer this item is left out; the chain item has already failed for that reason.
    if (parts.Signer) {
      const bool ok = SigningCertificateMatches(parts, detail);
      r.Items.push_back({"signing-certificate-v2", ok, detail});
    }
    const bool cades = e.SubFilter == "ETSI.CAdES.detached";
    const bool signingTime = CMS_signed_get_attr_by_NID(parts.SignerInfo, NID_pkcs9_signingTime, -1) >= 0;
    // Fails only when the sub-filter is CAdES and the attribute is present; other sub-filters may
    // carry it.
    r.Items.push_back({"signing-time", !(cades && signingTime),
                       signingTime ? (cades ? "a signing-time attribute: PAdES keeps the time in /M only" : "present")
                                   : "absent (the time is /M)"});
    // Noted before the item is moved away, because the DSS text below still needs the outcome.
    const bool stampFailed = !stamp.Ok;
    r.Items.push_back(std::move(stamp));

    // The DSS: the first later revision whose DSS validates both chains.
    TVerifyItem dss{"DSS", true, "none"};
    int dssRevision = -1;
    // A DSS is judged at a proven time and along a verified chain, so without either there is
    // nothing to look for.
    if (!chain.empty() && used) {
      std::vector<TX509Ptr> tsaChain;
      if (used->Tsa) {
        std::vector<X509*> tsaPool = CertificatePointers({&used->Certificates, &FDssCerts});
        tsaChain = VerifiedChain(used->Tsa.get(), tsaPool, FAnchors, used->Time, problem);
      }
      std::string why;
      // A DSS names its signatures in /VRI by the SHA-1 of their /Contents. The key matters only
      // when no DSS validates the chains.
      const std::string key = Sha1Hex(e.Contents);
      for (std::size_t d = std::size_t(e.Revision) + 1; d < FSet.Revisions.size(); ++d) {
        const TPdfDss& candidate = FSet.Revisions[d].Dss;
        // A revision that leaves the DSS as it was brings no new validation data.
        if (!FSet.Revisions[d].DssChanged) continue;
        std::vector<TX509Ptr> dssCerts = FromDer(candidate.Certs);
        TCertStack stack = CertStackOf(CertificatePointers({&dssCerts, &parts.Certificates, &used->Certificates}));
        std::string p;
        if (DssValidates(candidate, chain, used->Time, stack.get(), p) &&
            (tsaChain.empty() || DssValidates(candidate, tsaChain, used->Time, stack.get(), p))) {
          dssRevision = int(d);
          break;
        }
        if (why.empty()) why = p;
      }
      const TPdfDss& latest = FSet.Revisions.back().Dss;
      if (dssRevision >= 0) {
        dss.Detail = RevisionText(dssRevision, FSet.Revisions.size()) + ": " +
                     std::to_string(FSet.Revisions[std::size_t(dssRevision)].Dss.Certs.size()) + " certificates, " +
                     std::to_string(FSet.Revisions[std::size_t(dssRevision)].Dss.Ocsps.size()) + " OCSP answers, " +
                     std::to_string(FSet.Revisions[std::size_t(dssRevision)].Dss.Crls.size()) +
                     " CRLs; they validate the signer's" + (tsaChain.empty() ? "" : " and the TSA's") +
                     " chain at " + UtcText(used->Time);
      } else if (latest.Vri.count(key)) {
        // A DSS that names this signature but cannot validate it fails the item. One that does not
        // name it may serve other signatures, so the item stays ok below and the level goes no
        // further than B-T.
        dss.Ok = false;
        dss.Detail = why.empty() ? "the DSS names this signature but holds no validation data for it" : why;
      } else if (latest.Present) {
        dss.Detail = "holds no validation data for this signature" + (why.empty() ? "" : " (" + why + ")");
      }
    } else if (!used) {
      dss.Detail = stampFailed ? "not checked: the time-stamp does not verify" : "not checked: no time-stamp";
    } else {
      dss.Detail = "not checked: the chain does not verify";
    }
    r.Items.push_back(std::move(dss));
    r.Items.push_back(LaterItem(e));
    Finish(r);
    if (r.Verified) {
      // Each level builds on the one before: B-B without a proven time, B-T with one, B-LT when a
      // DSS also validates the chains. An entry that does not verify gets no level here.
      r.Level = !cades ? "none (" + e.SubFilter + " is no PAdES signature)" : !used ? "B-B" : dssRevision < 0 ? "B-T" : "B-LT";
      // B-LTA needs a verified document time-stamp in a revision after the DSS, so that it covers
      // the validation data. With the DSS at index 1, a stamp at index 2 raises the level, and one
      // at index 1 does not.
      if (cades && dssRevision >= 0)
        for (std::size_t i = 0; i < stamps.size(); ++i)
          if (stamps[i].first->Revision > dssRevision && stamps[i].second->Ok) r.Level = "B-LTA";
    }
    return r;
  }

 private:
  TSignatureReport Head(const TPdfSignatureEntry& e, const std::string& title) {
    TSignatureReport r;
    r.DocumentTimeStamp = e.DocumentTimeStamp;
    r.Revision = e.Revision;
    r.Title = title + (e.InField ? ", field \"" + e.FieldName + "\"" : ", object " + std::to_string(e.Object)) +
              (e.Revision >= 0 ? ", " + RevisionText(e.Revision, FSet.Revisions.size()) : "");
    return r;
  }
  TVerifyItem LaterItem(const TPdfSignatureEntry& e) {
    TVerifyItem item{"later revisions", true, ""};
    // LaterRevisions starts at the index after the given one, so a negative revision is kept from
    // it and fails the item on the next line.
    item.Detail = e.Revision < 0 ? "not checked: no revision" : LaterRevisions(FSet, e.Revision, item.Ok);
    if (e.Revision < 0) item.Ok = false;
    return item;
  }
  // Must come after the last item is added, because later ones would not count.
  static void Finish(TSignatureReport& r) {
    r.Verified = std::all_of(r.Items.begin(), r.Items.end(), [](const TVerifyItem& i) { return i.Ok; });
  }
  // Reads the check's signer, so it has to be called before that certificate is moved out.
  static std::string TimeStampText(const TTimeStampCheck& check) {
    return UtcText(check.Time) + " by " + SubjectText(check.Signer.get()) + ", imprint and TSA chain verified";
  }
  // The DER's own length, so that /Contents' zero padding is left out.
  static std::size_t DerLength(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    long length = 0;
    int tag = 0, cls = 0;
    const unsigned char* q = p;
    // ASN1_get_object moves q past tag and length and sets 0x80 on error; the whole string is then
    // used. A header of 4 bytes announcing 500 bytes of content gives 504, however long the
    // padding is.
    if (ASN1_get_object(&q, &length, &tag, &cls, long(der.size())) & 0x80) return der.size();
    return std::min(der.size(), std::size_t(q - p) + std::size_t(length));
  }

  std::span<const std::uint8_t> FPdf;
  const TPdfSignatureSet& FSet;
  X509_STORE* FAnchors;
  std::vector<TX509Ptr> FDssCerts;  // the latest DSS's: intermediates for every chain
};
}  // namespace

TPdfReport VerifyPdf(std::span<const std::uint8_t> pdf, const std::vector<std::string>& anchors) {
  TCrypto<X509_STORE> store = AnchorStore(anchors, true);
  TPdfReport report;
  const TPdfSignatureSet set = ReadPdfSignatures(pdf);
  if (!set.Problem.empty()) {
    report.Problem = set.Problem;
    return report;
  }
  report.Revisions = int(set.Revisions.size());
  TVerifier verifier(pdf, set, store.get());
  // Document time-stamps first: signatures before them take their time.
  std::vector<TTimeStampInfo> infos(set.Signatures.size());
  // Holds pointers into set.Signatures and infos. The set is const and infos got its full size
  // above, so neither moves its elements while these are in use.
  std::vector<std::pair<const TPdfSignatureEntry*, TTimeStampInfo*>> stamps;
  std::vector<TSignatureReport> stampReports;
  int stampNumber = 0;
  for (std::size_t i = 0; i < set.Signatures.size(); ++i)
    if (set.Signatures[i].DocumentTimeStamp) {
      stampReports.push_back(verifier.DocumentTimeStamp(set.Signatures[i], ++stampNumber, infos[i]));
      stamps.emplace_back(&set.Signatures[i], &infos[i]);
    }
  int signatureNumber = 0;
  std::size_t nextStamp = 0;
  // Puts the entries back into the order of the set. The time-stamp reports were made in that same
  // order, so a running index finds the right one; signatures and time-stamps are numbered
  // separately.
  for (const TPdfSignatureEntry& e : set.Signatures) {
    if (e.DocumentTimeStamp)
      report.Signatures.push_back(stampReports[nextStamp++]);
    else
      report.Signatures.push_back(verifier.Signature(e, ++signatureNumber, stamps, stampReports));
  }
  if (set.TrailingBytes)
    report.Document.push_back(
        {"end of file", false, std::to_string(set.TrailingBytes) + " bytes after the last revision belong to no revision"});
  // The test for emptiness is needed because all_of is true for an empty list, and a PDF without
  // signatures must not count as verified.
  report.Verified = !report.Signatures.empty() &&
                    std::all_of(report.Signatures.begin(), report.Signatures.end(),
                                [](const TSignatureReport& s) { return s.Verified; }) &&
                    std::all_of(report.Document.begin(), report.Document.end(), [](const TVerifyItem& i) { return i.Ok; });
  if (report.Verified) {
    static const char* order[] = {"B-B", "B-T", "B-LT", "B-LTA"};
    // 4 lies above every index and survives only if there are no signatures but time-stamps, which
    // gives an empty level. A level not in the list counts as -1 and makes the document's "none".
    // B-LT and B-T, at 2 and 1, give B-T.
    int lowest = 4;
    for (const TSignatureReport& s : report.Signatures) {
      if (s.DocumentTimeStamp) continue;
      int level = -1;
      for (int i = 0; i < 4; ++i)
        if (s.Level == order[i]) level = i;
      lowest = std::min(lowest, level);
    }
    report.Level = lowest == 4 ? "" : lowest < 0 ? "none" : order[lowest];
  }
  return report;
}

std::string ReportText(const TPdfReport& report) {
  if (!report.Problem.empty()) return "Not verified: " + report.Problem + "\n";
  std::string out;
  // The closing line names only the first failure in the order of the report; the others show as
  // FAIL in the list.
  std::string firstFailure;
  int signatures = 0, stamps = 0;
  for (const TSignatureReport& s : report.Signatures) {
    (s.DocumentTimeStamp ? stamps : signatures)++;
    out += s.Title + "\n";
    for (const TVerifyItem& i : s.Items) {
      out += std::string(i.Ok ? "  ok    " : "  FAIL  ") + i.Name + ": " + i.Detail + "\n";
      if (!i.Ok && firstFailure.empty()) firstFailure = s.Title + ": " + i.Name + ": " + i.Detail;
    }
    if (!s.DocumentTimeStamp) out += "  level: " + (s.Verified ? s.Level : std::string("none, it does not verify")) + "\n";
  }
  for (const TVerifyItem& i : report.Document) {
    out += std::string(i.Ok ? "ok    " : "FAIL  ") + i.Name + ": " + i.Detail + "\n";
    if (!i.Ok && firstFailure.empty()) firstFailure = i.Name + ": " + i.Detail;
  }
  // Comes before the test of Verified, because a document without signatures may have no failed
  // item to name.
  if (report.Signatures.empty()) return out + "Not verified: the document has no signature\n";
  if (!report.Verified) return out + "Not verified: " + firstFailure + "\n";
  return out + "Verified: " + std::to_string(signatures) + " signature(s), " + std::to_string(stamps) +
         " document time-stamp(s), " + std::to_string(report.Revisions) + " revision(s); level " +
         (report.Level.empty() ? "none" : report.Level) + "\n";
}

// Tells whether the signed bytes are unchanged and the signature value fits. It says nothing about
// the signer's chain, time-stamps, the DSS or later revisions.
bool SignatureIntact(std::span<const std::uint8_t> pdf, const TPdfSignatureEntry& e, std::string& problem) {
  if (!e.Readable || !e.InField || e.Revision < 0 || !e.ContentsInGap || Pieces(pdf, e).empty()) {
    problem = "its byte range does not hold";
    return false;
  }
  if (e.DocumentTimeStamp) return true;  // its imprint is checked with the time-stamp
  TCmsParts parts = ReadCmsParts(e.Contents);
  if (!parts.Problem.empty()) {
    problem = parts.Problem;
    return false;
  }
  std::string detail;
  // The signature value is checked only after the digest matched, so `detail` holds the reason of
  // the check that failed.
  if (!DigestMatches(parts, Pieces(pdf, e), detail) || !SignatureValueVerifies(parts, detail)) {
    problem = detail;
    return false;
  }
  return true;
}
