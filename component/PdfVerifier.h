#pragma once
// The offline verifier of PAdES signatures: what each signature and document
// time-stamp of a PDF proves, from nothing but the file and the trust
// anchors given (never asking a responder), and the baseline level each
// signature reaches.
//
// For a signature, in this order: the byte range covers its revision but
// /Contents (the whole file for the last), the digest, the signature value,
// the signer's chain to an anchor (at the time-stamp's time when there is
// one), signing-certificate-v2 names the signer, no signing-time attribute
// (PAdES keeps the time in /M), the time-stamp (of the signature value, or a
// document time-stamp in a later revision: imprint, signature, TSA chain),
// the DSS of a later revision and whether it validates the signer's and the
// TSA's chains at the time-stamp's time, and whether later revisions change
// only what a signature, a document time-stamp or a DSS may. Then the level:
// B-B, B-T (a time-stamp), B-LT (the DSS validates), B-LTA (a document
// time-stamp after that DSS).
//
// What it does not check: trust lists or qualified status, policies,
// certificate purposes beyond the time-stamping and OCSP-signing ones,
// revocation of the anchors themselves, and the freshness rules of a
// validation policy beyond "issued after the time-stamp, or valid then".
//
// Threads: stateless.
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <vector>

struct TVerifyItem {
  std::string Name;  // "byte range", "digest", ...
  bool Ok = true;
  std::string Detail;
};

struct TSignatureReport {
  std::string Title;  // "Signature 1, field \"Signature1\""
  bool DocumentTimeStamp = false;
  int Revision = -1;  // 1-based in the texts; here 0-based, -1: none
  std::vector<TVerifyItem> Items;
  bool Verified = false;  // every item is Ok
  std::string Level;      // signatures: "B-B" .. "B-LTA" when verified; empty otherwise
  std::time_t Time = 0;   // what the time-stamp proves, 0: none
};

struct TPdfReport {
  std::string Problem;  // the file cannot be read as a PDF
  int Revisions = 0;
  std::vector<TSignatureReport> Signatures;
  std::vector<TVerifyItem> Document;  // what concerns the whole file (bytes after the last revision)
  bool Verified = false;  // at least one signature or time-stamp, and every one verified
  std::string Level;      // the lowest level of the signatures; empty when not verified
};

// `anchors`: PEM or DER files of trusted certificates; the system's
// authorities count too. Throws EPdfSignError (qeFileNotReadable) for an
// anchor file that cannot be read.
TPdfReport VerifyPdf(std::span<const std::uint8_t> pdf, const std::vector<std::string>& anchors);
// The report as the command line prints it, one line per item.
std::string ReportText(const TPdfReport& report);

// Whether the signature's byte range, digest and signature value hold
// (the checks a document must pass before it is extended); `problem` says
// the first that does not.
struct TPdfSignatureEntry;
bool SignatureIntact(std::span<const std::uint8_t> pdf, const TPdfSignatureEntry& entry, std::string& problem);
