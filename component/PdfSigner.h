#pragma once
// PAdES baseline B-B signatures of PDF documents held in memory.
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
// Threads: stateless; SignPdf may run on several threads at once, each with
// its own credentials.
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>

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
