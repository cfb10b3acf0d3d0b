/*
 * Takes a DER-encoded CMS signature apart into its certificates, signer, signature value and
 * time-stamp tokens. Input that is no SignedData, or that has not exactly one signer, returns
 * early with Problem set and the later parts unfilled. CertificatePointers flattens certificate
 * lists into one list of raw pointers.
 */
#include "component/CmsParts.h"

#include <openssl/err.h>

TCmsParts ReadCmsParts(std::string_view der) {
  TCmsParts out;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  out.Cms.reset(d2i_CMS_ContentInfo(nullptr, &p, long(der.size())));
  if (!out.Cms || OBJ_obj2nid(CMS_get0_type(out.Cms.get())) != NID_pkcs7_signed) {
    // OpenSSL's error queue belongs to the thread; entries left here could be taken for the
    // failure of a later call.
    ERR_clear_error();
    out.Problem = "the signature is no CMS SignedData";
    return out;
  }
  STACK_OF(CMS_SignerInfo)* infos = CMS_get0_SignerInfos(out.Cms.get());
  if (!infos || sk_CMS_SignerInfo_num(infos) != 1) {
    out.Problem = "the signature does not have exactly one signer";
    return out;
  }
  // Borrowed from out.Cms, so it is valid only while that lives.
  out.SignerInfo = sk_CMS_SignerInfo_value(infos, 0);
  // The get1 call returns references of our own: each moves into Certificates, and only the
  // emptied stack is freed.
  if (STACK_OF(X509)* certs = CMS_get1_certs(out.Cms.get())) {
    while (sk_X509_num(certs) > 0) out.Certificates.emplace_back(sk_X509_shift(certs));
    sk_X509_free(certs);
  }
  // The signer's certificate gets a second reference, as Certificates and Signer each release one.
  // Without a match Signer stays empty and Problem is not set.
  for (const TX509Ptr& c : out.Certificates)
    if (CMS_SignerInfo_cert_cmp(out.SignerInfo, c.get()) == 0 && X509_up_ref(c.get()) == 1) {
      out.Signer.reset(c.get());
      break;
    }
  const ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(out.SignerInfo);
  if (value)
    out.SignatureValue.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                              std::size_t(ASN1_STRING_length(value)));
  for (int i = CMS_unsigned_get_attr_by_NID(out.SignerInfo, NID_id_smime_aa_timeStampToken, -1); i >= 0;
       i = CMS_unsigned_get_attr_by_NID(out.SignerInfo, NID_id_smime_aa_timeStampToken, i)) {
    X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(out.SignerInfo, i);
    for (int j = 0; j < X509_ATTRIBUTE_count(attr); ++j) {
      ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(attr, j);
      // For a SEQUENCE, OpenSSL keeps the complete encoding, tag and length included, so the
      // copied bytes are a whole DER token.
      if (t && t->type == V_ASN1_SEQUENCE)
        out.TimeStampTokens.emplace_back(reinterpret_cast<const char*>(t->value.sequence->data),
                                         std::size_t(t->value.sequence->length));
    }
  }
  ERR_clear_error();
  return out;
}

// Takes no references: the pointers, in list order, are valid only while the lists keep their
// certificates.
std::vector<X509*> CertificatePointers(const std::vector<const std::vector<TX509Ptr>*>& lists) {
  std::vector<X509*> out;
  for (const auto* list : lists)
    for (const TX509Ptr& c : *list) out.push_back(c.get());
  return out;
}
