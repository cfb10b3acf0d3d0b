#pragma once
// What a PDF says about its signatures, read with qpdf: its revisions (the
// original and each incremental update), every signature and document
// time-stamp with its byte range and /Contents, the /DSS as each revision
// leaves it, and which revisions change more than a later signature, a
// document time-stamp or the DSS may change. Nothing here checks a
// signature: that is the verifier's (PdfVerifier.h).
//
// Threads: stateless.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

struct TPdfSignatureEntry {
  bool Readable = true;            // the field's value is a dictionary
  bool InField = true;             // false: a signature dictionary no field refers to
  int Object = 0;                  // the signature dictionary's object number
  bool DocumentTimeStamp = false;  // /Type /DocTimeStamp
  std::string FieldName, Filter, SubFilter;
  std::vector<long long> ByteRange;  // as written
  std::string Contents;              // the /Contents string's bytes, its zero padding included
  // The gap of the byte range is exactly this dictionary's /Contents string
  // (its "<" to its ">"), the dictionary a plain object of its revision.
  bool ContentsInGap = false;
  std::string M;      // /M as written; empty: none
  int Revision = -1;  // the revision whose end is the byte range's end; -1: none
};

// The DSS's items as a revision leaves it: the decoded stream bytes.
struct TPdfDss {
  std::vector<std::string> Certs, Ocsps, Crls;
  // /VRI key -> the items of its entry, as above.
  struct TVri {
    std::vector<std::string> Certs, Ocsps, Crls;
  };
  std::map<std::string, TVri> Vri;
  bool Present = false;
};

struct TPdfRevision {
  std::size_t End = 0;  // the offset just after its "%%EOF" line
  TPdfDss Dss;
  bool DssChanged = false;  // this revision writes the DSS
  // Against the revision before: what it changes that no later signature,
  // document time-stamp or DSS update may, and the objects it writes that
  // qpdf can read only by repairing them, one text each ("object 4 (page)
  // changes /Contents"). Empty for the first revision.
  std::vector<std::string> DisallowedChanges;
};

struct TPdfSignatureSet {
  std::string Problem;  // the document cannot be read (then nothing else is set)
  std::vector<TPdfRevision> Revisions;
  std::vector<TPdfSignatureEntry> Signatures;  // in the order of their byte ranges' ends
  std::size_t TrailingBytes = 0;  // bytes after the last revision, blanks not counted
};

// Reads `pdf` without changing it. Damage is reported in Problem (whole
// document) or in the entries, never thrown.
TPdfSignatureSet ReadPdfSignatures(std::span<const std::uint8_t> pdf);
