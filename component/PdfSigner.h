#pragma once
// PAdES baseline signatures of PDF documents held in memory, and the
// updates that make them last: the document security store (/DSS) with the
// validation data of B-LT, and document time-stamps (B-LTA).
//
// The signed document is the original, byte for byte, followed by one
// incremental update: a signature field whose widget sits on the chosen page
// with a visible appearance (the specimen picture, the signer's name and the
// time), the signature dictionary (/Adobe.PPKLite, /ETSI.CAdES.detached) and
// a CMS detached signature over everything but its own /Contents. Earlier
// signatures stay valid, so a signed document can be signed again; only a
// certification that allows no changes at all refuses it. The update's
// cross-reference has the form of the document's last one (a table, or a
// stream for documents that use cross-reference streams).
//
// `/Contents` is sized for the largest signature the key can make and, with
// a time-stamp, the token: as large as the last one measured, or a reserve;
// a token that does not fit has the signature made again with room measured
// from it, so a large token never fails the signing.
//
// Threads: stateless; SignPdf may run on several threads at once, each with
// its own credentials.
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "component/CmsSignature.h"

// Where the signature appears. Coordinates are PDF points (1/72 inch) from
// the top-left corner of the page's visible area (its crop box), as the page
// is shown, also when it has a /Rotate.
struct TPdfSignaturePlace {
  int Page = 1;  // 1-based
  // A width or height of 0 means the default place: 180 x 60 points in the
  // bottom-right corner, 24 points from both edges.
  double Left = 0, Top = 0, Width = 0, Height = 0;
};

struct TPdfSignOptions {
  std::string SignerName;  // shown and kept as /Name; empty: the certificate's common name
  std::time_t SigningTime = 0;  // /M and the time shown, in the machine's time zone
  TqlxBytes Specimen;           // PNG or BMP; empty: the appearance shows text only
  TPdfSignaturePlace Place;
  std::string Reason, Location;  // optional /Reason and /Location
  // An unsigned signature field of the document to sign in (its own place
  // then counts, not Place); else the new field's name. Empty:
  // "Signature<n>" with the first free n.
  std::string FieldName;
  // Called once the document is found signable, before the signature value
  // is made, with its page count (0 when it states none): the place to ask
  // the user. What it throws (EPdfSignError to refuse) SignPdf passes on.
  std::function<void(int pageCount)> BeforeSigning;
  // Set: the signature value is time-stamped (B-T), the token an unsigned
  // attribute of the CMS.
  TTimeStampFunction SignatureTimeStamp;
  std::size_t TimeStampReserve = 0;  // bytes a token is expected to take; 0: a default reserve
};

// Returns the signed document. Throws EPdfSignError (never touching
// `document`): qePdfNotParsable, qePdfEncrypted, qePdfLocked,
// qeBadSignaturePlace (also for a named field that is no unsigned signature
// field), qeBadSpecimenPicture, the certificate's
// qeCertificateExpired, qeCertificateNotYetValid, qeNoPrivateKey, and
// qeSigningFailed when OpenSSL fails.
//
// Memory: the result is the only copy of the document made; the document is
// parsed in place and only the objects the update changes are read.
TqlxBytes SignPdf(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                  const TPdfSignOptions& options);

// The text shown for a signing time, also used for /M's time zone:
// "2026-12-21 11:09:27 +01:00".
std::string SigningTimeText(std::time_t when);

// The validation data of a DSS update: DER items, and per signature (its
// /VRI key: the upper-case hexadecimal SHA-1 of its /Contents bytes) the
// items that validate it, as indexes into the lists.
struct TPdfDssData {
  std::vector<std::string> Certs, Ocsps, Crls;
  struct TVri {
    std::string Key;
    std::vector<std::size_t> Certs, Ocsps, Crls;
  };
  std::vector<TVri> Vri;
};

// The document and one incremental update with its /DSS: the items and /VRI
// entries the document's DSS already held (an item given again is not stored
// twice; a /VRI entry of the same key is replaced), and the new ones, each
// item a stream. Nothing before the update changes. Throws EPdfSignError:
// qePdfNotParsable, qePdfEncrypted.
TqlxBytes AppendPdfDss(std::span<const std::uint8_t> document, const TPdfDssData& data);

// The document and one incremental update with a document time-stamp
// (/Type /DocTimeStamp, /SubFilter /ETSI.RFC3161) in an invisible field on
// the first page: `stamp` gets the SHA-256 digest of everything but its
// /Contents. `reserve` as TimeStampReserve above. Throws as AppendPdfDss and
// whatever `stamp` throws.
TqlxBytes AppendDocumentTimeStamp(std::span<const std::uint8_t> document, const TTimeStampFunction& stamp,
                                  std::size_t reserve = 0);
