#pragma once
// Outside views of a signed PDF for the long-term signature tests: the
// parts that the openssl command then checks, read with OpenSSL's CMS
// functions and qpdf's own reader rather than the component's.
#include <string>
#include <vector>

struct TSignatureParts {
  std::string Contents;        // the /Contents DER, padding cut off
  std::string PaddedContents;  // the /Contents string as the file holds it
  std::vector<long long> Range;  // /ByteRange
  std::string SubFilter;
  std::string RangeBytes;      // the bytes the byte range covers
  std::string SignatureValue;  // of the CMS signer (not for a document time-stamp)
  std::string TimeStampToken;  // its signature-time-stamp-token attribute; empty: none
};
struct TDssParts {
  std::vector<std::string> Certs, Ocsps, Crls;
  std::vector<std::string> VriKeys;
};

// Every signature dictionary of the document, in file order.
std::vector<TSignatureParts> SignaturesOf(const std::string& pdf);
TDssParts DssOf(const std::string& pdf);
