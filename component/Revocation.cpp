/*
 * Gathers the proof that a certificate and its issuers are not revoked, for embedding in a signed
 * PDF. Collect first checks without network use that the chain is complete and names its sources,
 * then climbs it from the certificate to a self-issued one. For each step CollectOne asks for OCSP
 * answers first and CRLs second, and the accepted bytes go into the shared TValidationData while
 * the VRI entry notes their indexes. The client remembers finished certificates and fetched CRLs;
 * those indexes fit one TValidationData, so a client must stay with the same one. An unusable
 * answer leads to the next address, whereas a revoked or unknown status ends the whole collection
 * by an exception.
 */
#include "component/Revocation.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include "component/TimeStamp.h"

namespace {
// Certificates below the self-issued one that a chain may have. The limit also ends a walk through
// certificates that name each other as issuers in a circle.
constexpr int kMaxChainLength = 10;
// How many responder certificates may be checked one inside the other: a responder's own status
// can be signed by a further responder, or by itself.
constexpr int kMaxResponderDepth = 3;

// Empties OpenSSL's error queue before throwing, so that entries left by this failure do not turn
// up in the message of a later, unrelated one.
[[noreturn]] void Refuse(int code, const std::string& message) {
  ERR_clear_error();
  throw EPdfSignError(code, message);
}

// Returns the index of the equal entry or of the new one: with A and B in the list, adding A gives
// 0 and adding C gives 2. Entries are not removed or reordered here, so indexes handed out earlier
// stay valid.
std::size_t AddOnce(std::vector<std::string>& list, const std::string& der) {
  const auto it = std::find(list.begin(), list.end(), der);
  if (it != list.end()) return std::size_t(it - list.begin());
  list.push_back(der);
  return list.size() - 1;
}

// Keeps an index list free of duplicates and in order of first use.
void Use(std::vector<std::size_t>& uses, std::size_t index) {
  if (std::find(uses.begin(), uses.end(), index) == uses.end()) uses.push_back(index);
}

// The address comes out of a certificate and may be malformed, in which case Poco::URI throws;
// building an error message must not fail for that reason.
std::string Shown(const std::string& url) {
  try {
    return UrlForMessage(Poco::URI(url));
  } catch (const std::exception&) {
    return "an address";
  }
}

// Takes the first fitting certificate in pool order, judged by names, key identifiers and key
// usage. The same pool thus gives the same chain each time, which Collect relies on. Null entries
// are skipped.
X509* IssuerIn(X509* cert, const std::vector<X509*>& pool) {
  for (X509* candidate : pool)
    if (candidate && X509_check_issued(candidate, cert) == X509_V_OK) return candidate;
  return nullptr;
}

// Usable now: thisUpdate must be known, not in the future beyond the clock skew and not older than
// the permitted age. A nextUpdate of 0 means none was given; RevocationCovers then demands that
// the data was issued within the skew of now.
bool Fresh(std::time_t thisUpdate, std::time_t nextUpdate, std::time_t now) {
  return thisUpdate != 0 && thisUpdate <= now + kClockSkew && thisUpdate >= now - kMaxRevocationAge &&
         (nextUpdate == 0 || nextUpdate >= now - kClockSkew) && RevocationCovers(thisUpdate, nextUpdate, now);
}
}  // namespace

std::size_t TValidationData::AddCert(const std::string& der) { return AddOnce(Certs, der); }
std::size_t TValidationData::AddOcsp(const std::string& der) { return AddOnce(Ocsps, der); }
std::size_t TValidationData::AddCrl(const std::string& der) { return AddOnce(Crls, der); }

// Data covers `when` if it was issued at that time or later, give or take the skew, or if its
// announced validity reaches that far. Data issued at 10:00 with nextUpdate 12:00 covers 11:00;
// without a nextUpdate it does so only if the skew spans the hour.
bool RevocationCovers(std::time_t thisUpdate, std::time_t nextUpdate, std::time_t when) {
  return thisUpdate + kClockSkew >= when || (nextUpdate != 0 && nextUpdate >= when);
}

std::vector<std::string> OcspUrls(X509* cert) {
  std::vector<std::string> out;
  // Null when the certificate names no responder; the loop and the free both accept that, and the
  // result is empty.
  STACK_OF(OPENSSL_STRING)* list = X509_get1_ocsp(cert);
  for (int i = 0; list && i < sk_OPENSSL_STRING_num(list); ++i) out.emplace_back(sk_OPENSSL_STRING_value(list, i));
  X509_email_free(list);
  return out;
}

std::vector<std::string> CrlUrls(X509* cert) {
  std::vector<std::string> out;
  auto* points = static_cast<STACK_OF(DIST_POINT)*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; points && i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* point = sk_DIST_POINT_value(points, i);
    // Type 0 is a full name, which can hold addresses. A name relative to the CRL issuer holds
    // none, and a point may also come without any name.
    if (!point->distpoint || point->distpoint->type != 0) continue;
    GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      // Built with the stored length, because an ASN.1 string need not end in a zero byte.
      const std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), std::size_t(ASN1_STRING_length(uri)));
      // Only the web: an ldap: or file: address is never followed.
      if (IsHttpUrl(url)) out.push_back(url);
    }
  }
  sk_DIST_POINT_pop_free(points, DIST_POINT_free);
  return out;
}

TRevocationClient::TRevocationClient(const TDocumentLimits& limits) : FOcspLimits(limits), FCrlLimits(limits) {
  // OCSP answers and CRLs have separate caps since a CRL can be far larger. Taking the minimum
  // means that a smaller limit set by the caller still holds.
  FOcspLimits.MaxFetchBytes = std::min<std::uint64_t>(limits.MaxFetchBytes, kMaxValidationAnswerBytes);
  FCrlLimits.MaxFetchBytes = std::min<std::uint64_t>(limits.MaxFetchBytes, kMaxCrlBytes);
}

// Walks the whole chain before anything is fetched, so a hopeless case fails at once. The
// self-issued end needs no source, and a certificate that is itself self-issued passes
// immediately.
void RequireRevocationSources(X509* cert, const std::vector<X509*>& pool) {
  X509* current = cert;
  for (int length = 0; !SelfIssued(current); ++length) {
    X509* issuer = IssuerIn(current, pool);
    // Lengths 0 to 9 pass, which allows ten certificates below the self-issued one; an eleventh is
    // refused with the same message as a missing issuer.
    if (!issuer || length >= kMaxChainLength)
      Refuse(qeNoRevocationSource, "The issuer of the certificate " + SubjectText(current) + " is not known");
    if (OcspUrls(current).empty() && CrlUrls(current).empty())
      Refuse(qeNoRevocationSource,
             "The certificate " + SubjectText(current) + " names neither an OCSP responder nor a CRL");
    current = issuer;
  }
}

void TRevocationClient::Collect(X509* cert, const std::vector<X509*>& pool, TValidationData& data,
                                TPdfDssData::TVri& vri) {
  // Must come first: the loop below has neither a length limit nor a null test for the issuer, and
  // depends on this walk having reached the end over the same pool.
  RequireRevocationSources(cert, pool);
  X509* current = cert;
  Use(vri.Certs, data.AddCert(DerOf(current)));
  while (!SelfIssued(current)) {
    X509* issuer = IssuerIn(current, pool);
    // The certificate's status is settled before its issuer is added. The self-issued end is
    // stored as a certificate but not asked about.
    CollectOne(current, issuer, pool, data, vri, 0);
    Use(vri.Certs, data.AddCert(DerOf(issuer)));
    current = issuer;
  }
}

void TRevocationClient::CollectOne(X509* cert, X509* issuer, const std::vector<X509*>& pool, TValidationData& data,
                                   TPdfDssData::TVri& vri, int depth) {
  // The full DER encoding is the key, so two certificates count as the same only when their bytes
  // are equal.
  const std::string key = DerOf(cert);
  if (auto done = FDone.find(key); done != FDone.end()) {
    // Checked in this signing already: its items are in `data`.
    for (std::size_t i : done->second.Certs) Use(vri.Certs, i);
    for (std::size_t i : done->second.Ocsps) Use(vri.Ocsps, i);
    for (std::size_t i : done->second.Crls) Use(vri.Crls, i);
    return;
  }
  // Collected apart from `vri`, which may already hold items of other certificates; otherwise
  // those would be remembered as belonging to this one.
  TPdfDssData::TVri mine;
  CollectFresh(cert, issuer, pool, data, mine, depth);
  for (std::size_t i : mine.Certs) Use(vri.Certs, i);
  for (std::size_t i : mine.Ocsps) Use(vri.Ocsps, i);
  for (std::size_t i : mine.Crls) Use(vri.Crls, i);
  // Recorded after success only, so a certificate whose check threw is checked again next time.
  // The entry is looked up afresh because nested calls for responders may have added to the map
  // meanwhile.
  FDone[key] = std::move(mine);
}

void TRevocationClient::CollectFresh(X509* cert, X509* issuer, const std::vector<X509*>& pool, TValidationData& data,
                                     TPdfDssData::TVri& vri, int depth) {
  const std::vector<std::string> ocsp = OcspUrls(cert), crls = CrlUrls(cert);
  if (ocsp.empty() && crls.empty())
    Refuse(qeNoRevocationSource,
           "The certificate " + SubjectText(cert) + " names neither an OCSP responder nor a CRL");
  // Gathers the reason for each address that failed, parted by "; ", for the message at the end
  // when none has worked.
  std::string problems;
  for (const std::string& url : ocsp) {
    std::string problem;
    std::vector<TX509Ptr> responders;
    const std::string der = Ocsp(cert, issuer, url, pool, responders, problem);
    if (der.empty()) {
      problems += (problems.empty() ? "" : "; ") + problem;
      continue;
    }
    Use(vri.Ocsps, data.AddOcsp(der));
    // A responder other than the issuer needs its certificate in the file too, or the answer could
    // not be validated later.
    for (const TX509Ptr& responder : responders) {
      Use(vri.Certs, data.AddCert(DerOf(responder.get())));
      const bool noCheck = X509_get_ext_by_NID(responder.get(), NID_id_pkix_OCSP_noCheck, -1) >= 0;
      // A responder with the no-check extension is exempt from a status check by its issuer's
      // word. Others are checked against the same `issuer`, which certified them. Starting at
      // depth 0, the nested calls run at depths 1, 2 and 3; at 3 no further one is made, which
      // ends the case of a responder vouching for itself.
      if (!noCheck && depth < kMaxResponderDepth) CollectOne(responder.get(), issuer, pool, data, vri, depth + 1);
    }
    // One good answer is enough: the remaining responders and the CRLs are not asked.
    return;
  }
  for (const std::string& url : crls) {
    std::string problem;
    const std::string der = Crl(cert, issuer, url, problem);
    if (der.empty()) {
      problems += (problems.empty() ? "" : "; ") + problem;
      continue;
    }
    Use(vri.Crls, data.AddCrl(der));
    return;
  }
  // Reached when no address gave usable data. This differs from a revoked certificate, for which
  // Ocsp and Crl throw by themselves.
  Refuse(qeRevocationUnavailable, "No revocation data for the certificate " + SubjectText(cert) + ": " + problems);
}

std::string TRevocationClient::Ocsp(X509* cert, X509* issuer, const std::string& url, const std::vector<X509*>& pool,
                                    std::vector<TX509Ptr>& responders, std::string& problem) {
  const std::string from = " from " + Shown(url);
  // A null digest selects SHA-1 for the identifier. It names the certificate by its issuer and
  // serial number and is needed again below to find the matching status in the answer.
  TCrypto<OCSP_CERTID> id(OCSP_cert_to_id(nullptr, cert, issuer));
  TCrypto<OCSP_REQUEST> req(OCSP_REQUEST_new());
  // The request takes ownership of the identifier it is given, so it gets a copy and `id` remains
  // usable.
  OCSP_CERTID* idCopy = id ? OCSP_CERTID_dup(id.get()) : nullptr;
  if (!req || !idCopy || !OCSP_request_add0_id(req.get(), idCopy) || OCSP_request_add1_nonce(req.get(), nullptr, -1) != 1) {
    OCSP_CERTID_free(idCopy);
    Refuse(qeSigningFailed, "The OCSP request cannot be made");
  }
  unsigned char* der = nullptr;
  const int n = i2d_OCSP_REQUEST(req.get(), &der);
  const std::string body = n > 0 ? std::string(reinterpret_cast<char*>(der), std::size_t(n)) : std::string();
  OPENSSL_free(der);

  THttpPost post;
  post.ContentType = "application/ocsp-request";
  post.Accept = "application/ocsp-response";
  post.Body = body;
  TqlxBytes answer;
  try {
    answer = PostForAnswer(url, post, FOcspLimits);
  } catch (const EOleException& e) {
    // A failed request is reported through `problem` with an empty result, so that CollectFresh
    // goes on to the next address.
    problem = e.what();
    return {};
  }
  const unsigned char* p = answer.data();
  TCrypto<OCSP_RESPONSE> resp(d2i_OCSP_RESPONSE(nullptr, &p, long(answer.size())));
  // Parsing moves `p` to the end of what it read; bytes left over mean that the answer is not
  // exactly one OCSP response.
  if (!resp || p != answer.data() + answer.size()) {
    problem = "the answer" + from + " is no OCSP response";
    return {};
  }
  if (OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) {
    problem = std::string("the OCSP responder") + from + " answered " +
              OCSP_response_status_str(OCSP_response_status(resp.get()));
    return {};
  }
  TCrypto<OCSP_BASICRESP> basic(OCSP_response_get1_basic(resp.get()));
  // 1 means equal nonces and -1 that the answer carries none, which is accepted because many
  // responders leave it out; freshness is then judged by the times below. A different nonce gives
  // 0, as does an answer without a basic response, so `basic` is not null after this test.
  const int nonce = basic ? OCSP_check_nonce(req.get(), basic.get()) : 0;
  if (nonce != 1 && nonce != -1) {
    problem = "the OCSP answer" + from + " does not carry the request's nonce";
    return {};
  }
  // Signed by the issuer, or by a responder the issuer certified for it.
  TCrypto<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), issuer);
  // The store holds just the issuer, often an intermediate authority. Without this flag OpenSSL
  // would want a chain up to a self-signed root and verification would fail.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The pool helps to find a signer whose certificate is not in the answer; its certificates are
  // not trust anchors here.
  TCertStack untrusted = CertStackOf(pool);
  if (OCSP_basic_verify(basic.get(), untrusted.get(), store.get(), 0) != 1) {
    problem = "the OCSP answer" + from + " does not verify: " + OpenSslError("unknown reason");
    return {};
  }
  int status = -1, reason = -1;
  ASN1_GENERALIZEDTIME *revoked = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  // The times returned belong to `basic` and must not be freed or used after it is gone.
  if (OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revoked, &thisUpdate, &nextUpdate) != 1) {
    problem = "the OCSP answer" + from + " is about another certificate";
    return {};
  }
  const std::time_t now = std::time(nullptr);
  if (OCSP_check_validity(thisUpdate, nextUpdate, kClockSkew, kMaxRevocationAge) != 1 ||
      !Fresh(TimeOf(thisUpdate), TimeOf(nextUpdate), now)) {
    ERR_clear_error();
    problem = "the OCSP answer" + from + " is not fresh";
    return {};
  }
  // Checked after signature and freshness, so only a verified answer can condemn the certificate.
  // It throws rather than setting `problem`: another source must not overrule it.
  if (status == V_OCSP_CERTSTATUS_REVOKED)
    Refuse(qeCertificateRevoked, "The certificate " + SubjectText(cert) + " is revoked since " +
                                     UtcText(TimeOf(revoked)));
  if (status != V_OCSP_CERTSTATUS_GOOD)
    Refuse(qeCertificateRevoked, "The certificate " + SubjectText(cert) + " is unknown to its OCSP responder");
  X509* signer = nullptr;
  // `signer` is borrowed, so a reference is added before the vector takes it over. The issuer
  // itself is left out, as Collect stores it anyway.
  if (OCSP_resp_get0_signer(basic.get(), &signer, untrusted.get()) == 1 && signer && X509_cmp(signer, issuer) != 0 &&
      X509_up_ref(signer) == 1)
    responders.emplace_back(signer);
  ERR_clear_error();
  // The complete response as received, not just its basic part.
  return std::string(answer.begin(), answer.end());
}

std::string TRevocationClient::Crl(X509* cert, X509* issuer, const std::string& url, std::string& problem) {
  const std::string from = " from " + Shown(url);
  // One CRL serves many certificates of an authority, so a download is kept by address for the
  // life of the client. A failed download is not kept and is tried again when the address comes up
  // next.
  auto known = FCrls.find(url);
  if (known == FCrls.end()) {
    TqlxBytes bytes;
    try {
      bytes = FetchDocument(url, FCrlLimits);
    } catch (const EOleException& e) {
      problem = e.what();
      return {};
    }
    known = FCrls.emplace(url, std::string(bytes.begin(), bytes.end())).first;
  }
  // A copy, since the PEM case below replaces it by DER while the cache keeps the bytes as
  // fetched.
  std::string der = known->second;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  TCrypto<X509_CRL> crl(d2i_X509_CRL(nullptr, &p, long(der.size())));
  // Some servers deliver PEM instead of DER. Such a CRL is encoded again, so that callers receive
  // DER in both cases.
  if (!crl) {
    TCrypto<BIO> bio(BIO_new_mem_buf(der.data(), int(der.size())));
    crl.reset(PEM_read_bio_X509_CRL(bio.get(), nullptr, nullptr, nullptr));
    if (crl) der = DerOf(crl.get());
  }
  ERR_clear_error();
  if (!crl) {
    problem = "the answer" + from + " is no CRL";
    return {};
  }
  // Without a key usage extension the issuer's key is not restricted; with one, it must include
  // CRL signing.
  const bool mayIssue = !(X509_get_extension_flags(issuer) & EXFLAG_KUSAGE) || (X509_get_key_usage(issuer) & KU_CRL_SIGN);
  // Accepts a CRL signed by the certificate's own issuer only. One issued by a separate CRL
  // authority fails the name comparison and counts as unusable.
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl.get()), X509_get_subject_name(issuer)) != 0 || !mayIssue ||
      X509_CRL_verify(crl.get(), X509_get0_pubkey(issuer)) != 1) {
    ERR_clear_error();
    problem = "the CRL" + from + " is not signed by the issuer of " + SubjectText(cert);
    return {};
  }
  // Applies to cached CRLs as well, so one that has expired since its download is not used.
  if (!Fresh(TimeOf(X509_CRL_get0_lastUpdate(crl.get())), TimeOf(X509_CRL_get0_nextUpdate(crl.get())),
             std::time(nullptr))) {
    problem = "the CRL" + from + " is not fresh";
    return {};
  }
  X509_REVOKED* entry = nullptr;
  // A result of 1 is a revoked entry. 0 means not listed, and 2 an entry that lifts an earlier
  // hold; both leave the certificate good.
  if (X509_CRL_get0_by_cert(crl.get(), &entry, cert) == 1)
    Refuse(qeCertificateRevoked, "The certificate " + SubjectText(cert) + " is revoked since " +
                                     UtcText(TimeOf(X509_REVOKED_get0_revocationDate(entry))));
  return der;
}
