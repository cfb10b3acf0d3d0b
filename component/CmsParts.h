#pragma once
// The parts of a CMS SignedData (a signature's /Contents, or a time-stamp
// token) that the long-term code and the verifier read.
//
// Threads: stateless; a TCmsParts belongs to one thread.
#include <string>
#include <string_view>
#include <vector>

#include "component/CryptoItems.h"

struct TCmsParts {
  std::string Problem;  // empty: read
  TCrypto<CMS_ContentInfo> Cms;
  CMS_SignerInfo* SignerInfo = nullptr;  // the first signer's, inside Cms
  TX509Ptr Signer;                       // the certificate it names, when the CMS carries it
  std::vector<TX509Ptr> Certificates;    // every certificate the CMS carries
  std::string SignatureValue;
  std::vector<std::string> TimeStampTokens;  // its signature-time-stamp-token attributes (DER)
};

// Reads the DER at the start of `der` (what follows it, such as /Contents'
// zero padding, is ignored).
TCmsParts ReadCmsParts(std::string_view der);

// Pointers to the certificates of all the lists, for pools of issuers.
std::vector<X509*> CertificatePointers(const std::vector<const std::vector<TX509Ptr>*>& lists);
