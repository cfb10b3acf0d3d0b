#pragma once
// The incremental update of a PDF that signing writes, inside the PDF
// module: the document read by qpdf and checked (refused rather than
// guessed at when damaged), the objects of one update after the document's
// end, its cross-reference in the form of the document's last one, a
// signature dictionary's /ByteRange and /Contents placeholders, and the
// update placed after the document with its byte range and digest.
// PdfSigner.cpp decides what goes into an update.
//
// Threads: stateless functions; an update belongs to one signing.
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>
#define POINTERHOLDER_TRANSITION 4  // qpdf 11: no legacy PointerHolder
#include <qpdf/QPDF.hh>

#include "component/PdfSigner.h"

namespace qlpdf {

inline constexpr std::size_t kTailScan = 1024;  // where "startxref" must lie, from the end
inline constexpr int kByteRangeDigits = 20;

[[noreturn]] inline void Refuse(int code, const std::string& message) { throw EPdfSignError(code, message); }

inline std::string Ref(int id) { return std::to_string(id) + " 0 R"; }

inline std::string Ref(QPDFObjectHandle h) { return std::to_string(h.getObjectID()) + " " + std::to_string(h.getGeneration()) + " R"; }

std::string Deflate(const std::string& data);

std::string StreamObject(const std::string& dict, const std::string& data);

// The text of a dictionary with some entries replaced or added (values are
// PDF text); references inside stay references.
std::string DictText(QPDFObjectHandle dict, const std::map<std::string, std::string>& changes);

std::string ArrayText(QPDFObjectHandle array, const std::string& extra);

struct TLastXref {
  std::size_t Offset = 0;
  bool IsStream = false;
};

TLastXref FindLastXref(std::span<const std::uint8_t> doc);

class TUpdate {
 public:
  TUpdate(std::size_t documentSize, std::string separator)
      : FBase(documentSize), FText(std::move(separator)) {}

  // Appends object `id`; returns where `body` begins in Text().
  std::size_t Add(int id, int gen, const std::string& body) {
    FOffsets[id] = {FBase + FText.size(), gen};
    FText += std::to_string(id) + " " + std::to_string(gen) + " obj\n";
    const std::size_t at = FText.size();
    FText += body + "\nendobj\n";
    return at;
  }
  // Offset in the file of what is appended next.
  std::size_t End() const { return FBase + FText.size(); }
  std::string& Text() { return FText; }
  const std::map<int, std::pair<std::size_t, int>>& Offsets() const { return FOffsets; }

 private:
  const std::size_t FBase;
  std::string FText;
  std::map<int, std::pair<std::size_t, int>> FOffsets;  // object -> (offset in the file, generation)
};

void AppendXrefTable(TUpdate& update, const std::string& trailer);

void AppendXrefStream(TUpdate& update, int xrefId, const std::string& trailer);

// The trailer: the same catalog and information, a new second identifier,
// and the cross-reference in the form of the document's last one.
void AddTrailer(TUpdate& update, int& next, QPDFObjectHandle trailer, const TLastXref& last);

struct TPreparedUpdate {
  std::string Text;
  std::size_t ByteRangeAt = 0;  // the "[" of /ByteRange, in Text
  std::size_t ContentsAt = 0;   // the "<" of /Contents, in Text
  int PageCount = 0;            // the page tree's /Count; 0 when it has none
};

std::string ByteRangePlaceholder();

// Adds the signature dictionary `head` + its /ByteRange and /Contents
// placeholders + `tail` as object `id`, and notes where they are.
void AddSignatureDictionary(TUpdate& update, int id, const std::string& head, std::size_t contentsBytes,
                            const std::string& tail, TPreparedUpdate& out);

struct TOpenedPdf {
  QPDF Pdf;
  TLastXref Last;
  QPDFObjectHandle Trailer, Root;
  int Next = 1;  // the first free object number
};

// Reads every object of the document and refuses it when qpdf had to
// make anything up on the way (an unreadable object read as null, a key
// without a value given a made-up name): the update would copy or build on
// that guess. A reference to an object number from `firstNew` on is refused
// as well: the update's new objects take those numbers, so the reference
// would come to mean the signature.
void RefuseRepairs(QPDF& pdf, int firstNew);

void OpenPdf(TOpenedPdf& o, std::span<const std::uint8_t> document);

TUpdate NewUpdate(std::span<const std::uint8_t> document);

template <class F>
TPreparedUpdate Prepared(F&& prepare) {
  try {
    return prepare();
  } catch (const EPdfSignError&) {
    throw;
  } catch (const std::exception& e) {
    // qpdf reads objects lazily, so damage can surface anywhere.
    Refuse(qePdfNotParsable, std::string("The document cannot be read as a PDF: ") + e.what());
  }
}

// The document with the update after it, its /ByteRange written, and the
// digest of every byte but /Contents.
struct TPlacedUpdate {
  TqlxBytes Out;
  std::size_t GapStart = 0;  // the "<" of /Contents, in Out
  std::uint8_t Digest[32] = {};
};

void PlaceUpdate(std::span<const std::uint8_t> document, TPreparedUpdate& update, std::size_t contentsBytes,
                 TPlacedUpdate& placed);

}  // namespace qlpdf
