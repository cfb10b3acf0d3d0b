#include "support/LongTermChecks.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>

#include <algorithm>
#include <map>

namespace {
std::size_t DerLength(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* q = p;
  long length = 0;
  int tag = 0, cls = 0;
  if (ASN1_get_object(&q, &length, &tag, &cls, long(der.size())) & 0x80) return der.size();
  return std::size_t(q - p) + std::size_t(length);
}

void ReadCms(TSignatureParts& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.Contents.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, long(s.Contents.size()));
  if (!cms) return;
  CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
  const ASN1_OCTET_STRING* v = CMS_SignerInfo_get0_signature(si);
  s.SignatureValue.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), std::size_t(ASN1_STRING_length(v)));
  const int at = CMS_unsigned_get_attr_by_NID(si, NID_id_smime_aa_timeStampToken, -1);
  if (at >= 0) {
    ASN1_TYPE* t = X509_ATTRIBUTE_get0_type(CMS_unsigned_get_attr(si, at), 0);
    s.TimeStampToken.assign(reinterpret_cast<const char*>(t->value.sequence->data), std::size_t(t->value.sequence->length));
  }
  CMS_ContentInfo_free(cms);
  ERR_clear_error();
}

std::vector<std::string> Streams(QPDFObjectHandle array) {
  std::vector<std::string> out;
  if (!array.isArray()) return out;
  for (QPDFObjectHandle item : array.aitems()) {
    auto b = item.getStreamData(qpdf_dl_generalized);
    out.emplace_back(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  }
  return out;
}
}  // namespace

std::vector<TSignatureParts> SignaturesOf(const std::string& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("pdf", pdf.data(), pdf.size());
  std::map<long long, TSignatureParts> byOffset;
  for (QPDFObjectHandle o : q.getAllObjects()) {
    if (!o.isDictionary() || !o.getKey("/ByteRange").isArray() || !o.getKey("/Contents").isString()) continue;
    TSignatureParts s;
    const std::string contents = o.getKey("/Contents").getStringValue();
    s.Contents = contents.substr(0, DerLength(contents));
    s.PaddedContents = contents;
    for (QPDFObjectHandle n : o.getKey("/ByteRange").aitems()) s.Range.push_back(n.getIntValue());
    s.SubFilter = o.getKey("/SubFilter").getName();
    s.RangeBytes = pdf.substr(0, std::size_t(s.Range[1])) + pdf.substr(std::size_t(s.Range[2]), std::size_t(s.Range[3]));
    if (s.SubFilter != "/ETSI.RFC3161") ReadCms(s);
    byOffset[s.Range[2]] = std::move(s);
  }
  std::vector<TSignatureParts> out;
  for (auto& [offset, s] : byOffset) out.push_back(std::move(s));
  return out;
}

TDssParts DssOf(const std::string& pdf) {
  QPDF q;
  q.setSuppressWarnings(true);
  q.processMemoryFile("pdf", pdf.data(), pdf.size());
  TDssParts out;
  QPDFObjectHandle dss = q.getRoot().getKey("/DSS");
  if (!dss.isDictionary()) return out;
  out.Certs = Streams(dss.getKey("/Certs"));
  out.Ocsps = Streams(dss.getKey("/OCSPs"));
  out.Crls = Streams(dss.getKey("/CRLs"));
  if (dss.getKey("/VRI").isDictionary())
    for (const std::string& k : dss.getKey("/VRI").getKeys()) out.VriKeys.push_back(k.substr(1));
  return out;
}
