/*
 * Gets RFC 3161 time-stamps over HTTP and checks tokens offline. Stamp builds a request with a
 * fresh nonce, posts it, and lets OpenSSL compare the decoded answer with that same request before
 * it returns the token's DER. CheckTimeStampToken has no request to compare with, so it hashes the
 * data itself and verifies the chain at the token's own time. Stamp's own refusals are thrown
 * through Refuse, while the check returns its first problem in the result; both clear OpenSSL's
 * error queue then.
 */
#include "component/TimeStamp.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "common/Encoding.h"

namespace {
constexpr int kNonceBytes = 16;

// A caller's message is built before the queue is cleared, so it can still quote OpenSslError.
[[noreturn]] void Refuse(int code, const std::string& message) {
  ERR_clear_error();
  throw EPdfSignError(code, message);
}

std::string ShownUrl(const std::string& url) {
  try {
    return UrlForMessage(Poco::URI(url));
  } catch (const std::exception&) {
    return "the time-stamp authority";
  }
}

// Each step runs only while ok holds, so one test before the policy reports a failure of any of
// them. The imprint and algorithm are freed in either case, as the request holds copies.
TCrypto<TS_REQ> MakeRequest(const std::uint8_t* sha256, const std::string& policy) {
  TCrypto<TS_REQ> req(TS_REQ_new());
  TS_MSG_IMPRINT* imprint = TS_MSG_IMPRINT_new();
  X509_ALGOR* alg = X509_ALGOR_new();
  bool ok = req && imprint && alg && TS_REQ_set_version(req.get(), 1) == 1;
  if (ok) {
    X509_ALGOR_set_md(alg, EVP_sha256());
    ok = TS_MSG_IMPRINT_set_algo(imprint, alg) == 1 &&
         TS_MSG_IMPRINT_set_msg(imprint, const_cast<std::uint8_t*>(sha256), 32) == 1 &&
         TS_REQ_set_msg_imprint(req.get(), imprint) == 1;  // both setters copy
  }
  X509_ALGOR_free(alg);
  TS_MSG_IMPRINT_free(imprint);
  unsigned char nonceBytes[kNonceBytes];
  nonceBytes[0] = 0;  // positive and of a fixed length
  // BN_bin2bn reads big-endian, so the zero first byte leaves 15 random bytes: a nonce below
  // 2^120.
  ok = ok && RAND_bytes(nonceBytes + 1, kNonceBytes - 1) == 1;
  TCrypto<BIGNUM> bn(ok ? BN_bin2bn(nonceBytes, kNonceBytes, nullptr) : nullptr);
  TCrypto<ASN1_INTEGER> nonce(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  ok = ok && nonce && TS_REQ_set_nonce(req.get(), nonce.get()) == 1 && TS_REQ_set_cert_req(req.get(), 1) == 1;
  if (!ok) Refuse(qeSigningFailed, "The time-stamp request cannot be made");
  if (!policy.empty()) {
    // The 1 accepts dotted numbers only, so a policy given by name, such as "sha256", is refused.
    TCrypto<ASN1_OBJECT> oid(OBJ_txt2obj(policy.c_str(), 1));
    if (!oid || TS_REQ_set_policy_id(req.get(), oid.get()) != 1)
      Refuse(qeNoTimeStampAuthority, "The time-stamp policy \"" + policy + "\" is no object identifier");
  }
  return req;
}

// Status 2 with the text "bad policy" gives "rejection: bad policy"; a number outside 0 to 5 is
// shown as it is, and a missing status as "status -1".
std::string StatusText(TS_RESP* resp) {
  TS_STATUS_INFO* info = TS_RESP_get_status_info(resp);
  const long status = info ? ASN1_INTEGER_get(TS_STATUS_INFO_get0_status(info)) : -1;
  static const char* names[] = {"granted", "granted with modifications", "rejection", "waiting",
                                "revocation warning", "revocation notification"};
  std::string text = status >= 0 && status <= 5 ? names[status] : "status " + std::to_string(status);
  const STACK_OF(ASN1_UTF8STRING)* texts = info ? TS_STATUS_INFO_get0_text(info) : nullptr;
  for (int i = 0; texts && i < sk_ASN1_UTF8STRING_num(texts); ++i) {
    const ASN1_UTF8STRING* t = sk_ASN1_UTF8STRING_value(texts, i);
    text += ": " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)), std::size_t(ASN1_STRING_length(t)));
  }
  return text;
}

std::string TokenDer(TS_RESP* resp) {
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS7(TS_RESP_get_token(resp), &buf);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(buf), std::size_t(n)) : std::string();
  OPENSSL_free(buf);
  return out;
}
}  // namespace

TTimeStampClient::TTimeStampClient(const TProfileTimeStampAuthority& tsa, const TDocumentLimits& limits)
    : FTsa(tsa), FLimits(limits) {
  if (FTsa.Url.empty())
    Refuse(qeNoTimeStampAuthority, "The level asks for a time-stamp, and no time-stamp authority is set");
  // The caller's limit can only lower the bound: 50 MiB becomes 1 MiB, while 200 KiB stays.
  FLimits.MaxFetchBytes = std::min<std::uint64_t>(FLimits.MaxFetchBytes, kMaxValidationAnswerBytes);
  if (!FTsa.CaFile.empty()) AnchorStore({FTsa.CaFile}, false);  // unreadable: refused now, not after the signing
}

std::string TTimeStampClient::Stamp(const std::uint8_t* sha256) {
  TCrypto<TS_REQ> req = MakeRequest(sha256, FTsa.Policy);
  unsigned char* der = nullptr;
  const int n = i2d_TS_REQ(req.get(), &der);
  if (n <= 0) Refuse(qeSigningFailed, "The time-stamp request cannot be encoded");
  const std::string body(reinterpret_cast<char*>(der), std::size_t(n));
  OPENSSL_free(der);

  THttpPost post;
  post.ContentType = "application/timestamp-query";
  post.Accept = "application/timestamp-reply";
  post.Body = body;
  if (!FTsa.User.empty()) post.Authorization = "Basic " + EncodeBase64(FTsa.User + ":" + FTsa.Password);
  TqlxBytes answer;
  try {
    answer = PostForAnswer(FTsa.Url, post, FLimits);
  } catch (const EOleException& e) {
    Refuse(qeTimeStampUnavailable, std::string("The time-stamp authority gave no answer: ") + e.what());
  }
  const std::string where = " from " + ShownUrl(FTsa.Url);
  const unsigned char* p = answer.data();
  TCrypto<TS_RESP> resp(d2i_TS_RESP(nullptr, &p, long(answer.size())));
  // d2i_TS_RESP moves p past what it decoded, so p short of the end means extra bytes after the
  // response, which are refused too.
  if (!resp || p != answer.data() + answer.size())
    Refuse(qeTimeStampRejected, "The answer" + where + " is no time-stamp response");
  if (!TS_RESP_get_token(resp.get()))
    Refuse(qeTimeStampRejected, "The time-stamp authority refused: " + StatusText(resp.get()));

  // The request's imprint, nonce and policy, and the signature with its chain.
  TCrypto<TS_VERIFY_CTX> ctx(TS_REQ_to_TS_VERIFY_CTX(req.get(), nullptr));
  if (!ctx) Refuse(qeSigningFailed, "The time-stamp cannot be checked");
  // The context made from the request covers imprint, nonce and policy but not the signature,
  // which must be asked for here. The context then owns the released store and frees it.
  TS_VERIFY_CTX_add_flags(ctx.get(), TS_VFY_SIGNATURE);
  TS_VERIFY_CTX_set_store(ctx.get(), AnchorStore(FTsa.CaFile.empty() ? std::vector<std::string>{}
                                                                       : std::vector<std::string>{FTsa.CaFile},
                                                 true)
                                         .release());
  if (TS_RESP_verify_response(ctx.get(), resp.get()) != 1)
    Refuse(qeTimeStampRejected, "The time-stamp" + where + " does not verify: " + OpenSslError("unknown reason"));
  std::string token = TokenDer(resp.get());
  if (token.empty()) Refuse(qeTimeStampRejected, "The time-stamp token" + where + " cannot be encoded");
  FLargestToken = std::max(FLargestToken, token.size());
  return token;
}

TTimeStampCheck CheckTimeStampToken(const std::string& token, const std::vector<std::string_view>& pieces,
                                    X509_STORE* anchors, const std::vector<X509*>& untrusted) {
  TTimeStampCheck out;
  // Moves the result out with what was already read, so a failed check can still report the time,
  // certificates or signer found before the failure.
  const auto fail = [&out](const std::string& problem) {
    ERR_clear_error();
    out.Ok = false;
    out.Problem = problem;
    return std::move(out);
  };
  const auto* p = reinterpret_cast<const unsigned char*>(token.data());
  TCrypto<PKCS7> pkcs7(d2i_PKCS7(nullptr, &p, long(token.size())));
  TCrypto<TS_TST_INFO> info(pkcs7 ? PKCS7_to_TS_TST_INFO(pkcs7.get()) : nullptr);
  if (!info) return fail("the time-stamp token cannot be read");
  out.Time = TimeOf(TS_TST_INFO_get_time(info.get()));
  // The signed branch of the PKCS7 union may be read only after the type test. Each certificate
  // kept gets its own reference, since pkcs7 is freed on return.
  if (PKCS7_type_is_signed(pkcs7.get()))
    if (STACK_OF(X509)* certs = pkcs7->d.sign->cert)
      for (int i = 0; i < sk_X509_num(certs); ++i)
        if (X509_up_ref(sk_X509_value(certs, i)) == 1) out.Certificates.emplace_back(sk_X509_value(certs, i));

  // The imprint, with the token's own algorithm.
  TS_MSG_IMPRINT* imprint = TS_TST_INFO_get_msg_imprint(info.get());
  const EVP_MD* md = EVP_get_digestbyobj(TS_MSG_IMPRINT_get_algo(imprint)->algorithm);
  if (!md) return fail("the time-stamp's hash algorithm is unknown");
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  bool hashed = hash && EVP_DigestInit_ex(hash, md, nullptr) == 1;
  // Hashing the pieces in order equals hashing them joined: "ab" and "c" give the digest of "abc",
  // so the caller need not copy the data together.
  for (std::string_view piece : pieces) hashed = hashed && EVP_DigestUpdate(hash, piece.data(), piece.size()) == 1;
  hashed = hashed && EVP_DigestFinal_ex(hash, digest, &digestLength) == 1;
  EVP_MD_CTX_free(hash);
  if (!hashed) return fail("the time-stamped data cannot be hashed");

  TCrypto<TS_VERIFY_CTX> ctx(TS_VERIFY_CTX_new());
  auto* imprintCopy = static_cast<unsigned char*>(OPENSSL_memdup(digest, digestLength));
  // The store's reference is taken last, so no failure here leaves one to give back; the context
  // below takes over that reference and the heap copy of the digest.
  if (!ctx || !imprintCopy || X509_STORE_up_ref(anchors) != 1) {
    OPENSSL_free(imprintCopy);
    return fail("the time-stamp cannot be checked");
  }
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_SIGNATURE);
  TS_VERIFY_CTX_set_imprint(ctx.get(), imprintCopy, long(digestLength));
  TS_VERIFY_CTX_set_store(ctx.get(), anchors);
  TS_VERIFY_CTX_set_certs(ctx.get(), CertStackOf(untrusted).release());
  // The chain is judged at the token's time, so a TSA certificate that has expired since does not
  // fail it.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(anchors), out.Time);

  // The TSA's certificate: the one the signature names, for the report.
  STACK_OF(X509)* signers = PKCS7_get0_signers(pkcs7.get(), nullptr, 0);
  // PKCS7_get0_signers lends the certificates and gives away only the stack, so the signer kept
  // needs its own reference and just the stack is freed. A missing signer is no failure yet; the
  // verification below decides.
  if (signers && sk_X509_num(signers) > 0 && X509_up_ref(sk_X509_value(signers, 0)) == 1)
    out.Signer.reset(sk_X509_value(signers, 0));
  sk_X509_free(signers);
  ERR_clear_error();

  // Compared here first, so changed data gets its own message rather than OpenSSL's general one.
  // The length test keeps std::equal inside the token's imprint.
  const bool imprintOk = TS_TST_INFO_get_msg_imprint(info.get()) &&
                         std::size_t(ASN1_STRING_length(TS_MSG_IMPRINT_get_msg(imprint))) == digestLength &&
                         std::equal(digest, digest + digestLength, ASN1_STRING_get0_data(TS_MSG_IMPRINT_get_msg(imprint)));
  if (!imprintOk) return fail("the time-stamp's imprint is not that of the time-stamped data");
  if (TS_RESP_verify_token(ctx.get(), pkcs7.get()) != 1)
    return fail("the time-stamp does not verify: " + OpenSslError("unknown reason"));
  out.Ok = true;
  return out;
}
