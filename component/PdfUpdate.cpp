/*
 * Serializes an incremental PDF update and patches its signature placeholders. OpenPdf must run
 * first: it refuses documents that qpdf would have to repair, and it yields the last
 * cross-reference, the trailer and the first free object number. NewUpdate then starts the text
 * that follows the document, and callers add objects to it, with DictText and ArrayText rewriting
 * existing ones with changes. AddTrailer comes last, because its cross-reference lists the offsets
 * gathered so far. For signatures, AddSignatureDictionary records where the placeholders lie, and
 * PlaceUpdate joins document and update, fills in the byte range and hashes everything outside
 * /Contents.
 */
#include "component/PdfUpdate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <qpdf/QPDFExc.hh>
#include <zlib.h>

#include "component/PdfAppearance.h"

namespace qlpdf {

namespace {

// The objects of one incremental update, as text after the document's end.
// Runs of consecutive object numbers: (first, count).
std::vector<std::pair<int, int>> Runs(const std::map<int, std::pair<std::size_t, int>>& offsets) {
  std::vector<std::pair<int, int>> runs;
  for (const auto& entry : offsets) {
    // Relies on the map's ascending keys: objects 4, 5 and 9 give the runs (4, 2) and (9, 1).
    if (!runs.empty() && runs.back().first + runs.back().second == entry.first)
      ++runs.back().second;
    else
      runs.emplace_back(entry.first, 1);
  }
  return runs;
}

}  // namespace

std::string Deflate(const std::string& data) {
  // compressBound is the worst case, so the buffer suffices even for data that does not shrink;
  // compress2 then sets n to the size really used.
  uLongf n = compressBound(uLong(data.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
                uLong(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    Refuse(qeSigningFailed, "The specimen picture cannot be compressed");
  out.resize(n);
  return out;
}

// The data is written as given, so dict must name any filter already applied and must not hold its
// own /Length. The line break before endstream is not counted in the length.
std::string StreamObject(const std::string& dict, const std::string& data) {
  return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// Entries named in changes replace the old ones or are added; the rest are copied, indirect values
// staying references. Keys in changes carry their slash, and their values must already be PDF
// syntax. A null dict gives a dictionary of the changes alone.
std::string DictText(QPDFObjectHandle dict, const std::map<std::string, std::string>& changes) {
  std::string out = "<<";
  if (dict.isDictionary())
    for (const std::string& key : dict.getKeys())
      if (!changes.count(key)) out += " " + QPDFObjectHandle::newName(key).unparse() + " " + dict.getKey(key).unparse();
  for (const auto& [key, value] : changes) out += " " + key + " " + value;
  return out + " >>";
}

// Anything that is not an array counts as empty, so a missing /Annots or /Fields becomes an array
// holding only extra.
std::string ArrayText(QPDFObjectHandle array, const std::string& extra) {
  std::string out = "[";
  if (array.isArray())
    for (QPDFObjectHandle item : array.aitems()) out += item.unparse() + " ";
  return out + extra + "]";
}

TLastXref FindLastXref(std::span<const std::uint8_t> doc) {
  const std::size_t from = doc.size() > kTailScan ? doc.size() - kTailScan : 0;
  const std::string tail(reinterpret_cast<const char*>(doc.data()) + from, doc.size() - from);
  // Each incremental update ends with its own startxref, so the last one found is the one in
  // force.
  const std::size_t at = tail.rfind("startxref");
  if (at == std::string::npos) Refuse(qePdfNotParsable, "The document has no cross-reference");
  std::size_t p = at + 9;
  while (p < tail.size() && std::isspace(static_cast<unsigned char>(tail[p]))) ++p;
  std::size_t offset = 0, digits = 0;
  // Stopping at 19 digits keeps the sum below 10^19, which fits in 64 bits.
  for (; p < tail.size() && std::isdigit(static_cast<unsigned char>(tail[p])) && digits < 19; ++p, ++digits)
    offset = offset * 10 + std::size_t(tail[p] - '0');
  if (digits == 0 || offset >= doc.size()) Refuse(qePdfNotParsable, "The document's cross-reference is damaged");
  std::size_t q = offset;
  while (q < doc.size() && std::isspace(doc[q])) ++q;
  // A table begins with the keyword xref; anything else is taken as the object header of a
  // cross-reference stream.
  const bool table = doc.size() - q >= 4 && std::memcmp(doc.data() + q, "xref", 4) == 0;
  return {offset, !table};
}

void AppendXrefTable(TUpdate& update, const std::string& trailer) {
  // Taken before anything is appended, since startxref must point at the xref keyword itself.
  const std::size_t at = update.End();
  std::string& t = update.Text();
  t += "xref\n";
  const auto& offsets = update.Offsets();
  for (const auto& [first, count] : Runs(offsets)) {
    t += std::to_string(first) + " " + std::to_string(count) + "\n";
    for (int id = first; id < first + count; ++id) {
      char line[32];
      // Table entries must be exactly 20 bytes, because readers find them by multiplication: 10 +
      // 1 + 5 + 1 + 1 and the two-byte line end.
      std::snprintf(line, sizeof line, "%010zu %05d n\r\n", offsets.at(id).first, offsets.at(id).second);
      t += line;
    }
  }
  t += "trailer\n<<" + trailer + " >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
}

void AppendXrefStream(TUpdate& update, int xrefId, const std::string& trailer) {
  const std::size_t at = update.End();
  // A copy, because the stream must list itself as well, at the offset where it is about to be
  // added. Nothing may be added to the update in between.
  auto offsets = update.Offsets();
  offsets[xrefId] = {at, 0};
  // The stream lies behind all other objects of the update, so its offset is the largest and sets
  // the field width. With 70000, shifts by 8 and 16 bits leave 273 and 1, a shift by 24 leaves 0:
  // three bytes.
  int width = 1;
  while (width < 8 && (at >> (8 * width)) != 0) ++width;
  std::string data, index;
  for (const auto& [first, count] : Runs(offsets)) {
    index += std::to_string(first) + " " + std::to_string(count) + " ";
    for (int id = first; id < first + count; ++id) {
      // Each entry is type 1 (an uncompressed object), the offset with its high byte first, and
      // two bytes of generation, matching /W below.
      data += '\x01';
      for (int b = width - 1; b >= 0; --b) data += char((offsets.at(id).first >> (8 * b)) & 0xff);
      data += char((offsets.at(id).second >> 8) & 0xff);
      data += char(offsets.at(id).second & 0xff);
    }
  }
  index.pop_back();
  update.Add(xrefId, 0,
             StreamObject("/Type /XRef" + trailer + " /Index [" + index + "] /W [1 " + std::to_string(width) + " 2]",
                          data));
  update.Text() += "startxref\n" + std::to_string(at) + "\n%%EOF\n";
}

void AddTrailer(TUpdate& update, int& next, QPDFObjectHandle trailer, const TLastXref& last) {
  std::string newId(16, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(newId.data()), int(newId.size()));
  QPDFObjectHandle ids = trailer.getKey("/ID");
  // The first identifier stays the same through all updates and only the second changes; a
  // document without one gets the new value for both.
  const std::string firstId = ids.isArray() && ids.getArrayNItems() >= 1 && ids.getArrayItem(0).isString()
                                  ? ids.getArrayItem(0).getStringValue()
                                  : newId;
  // The stream's number has to be taken before /Size is written, as /Size must exceed every object
  // number. If next is 15, the stream becomes object 15 and /Size 16; with a table /Size is 15.
  const int xrefId = last.IsStream ? next++ : 0;
  std::string text = " /Size " + std::to_string(next) + " /Root " + trailer.getKey("/Root").unparse();
  QPDFObjectHandle info = trailer.getKey("/Info");
  if (info.isDictionary()) text += " /Info " + info.unparse();
  text += " /ID [" + PdfHexString(firstId) + " " + PdfHexString(newId) + "] /Prev " + std::to_string(last.Offset);
  if (last.IsStream)
    AppendXrefStream(update, xrefId, text);
  else
    AppendXrefTable(update, text);
}

std::string ByteRangePlaceholder() { return "[0" + std::string(3 * (kByteRangeDigits + 1), ' ') + "]"; }

void AddSignatureDictionary(TUpdate& update, int id, const std::string& head, std::size_t contentsBytes,
                            const std::string& tail, TPreparedUpdate& out) {
  const std::string sig = "<< " + head + " /ByteRange " + ByteRangePlaceholder() + " /Contents <" +
                          std::string(2 * contentsBytes, '0') + ">" + tail + " >>";
  const std::size_t sigAt = update.Add(id, 0, sig);
  // Both positions count from the start of the update's text: this one is the opening bracket of
  // the array, the next one the opening angle bracket of /Contents.
  out.ByteRangeAt = sigAt + sig.find("/ByteRange ") + 11;
  out.ContentsAt = sigAt + sig.find("/Contents <") + 10;
}

void RefuseRepairs(QPDF& pdf, int firstNew) {
  // Listing every object reads each one the cross-reference holds, and every
  // object they refer to that it does not.
  const std::vector<QPDFObjectHandle> objects = pdf.getAllObjects();
  // Checked only after the listing, because qpdf parses objects lazily and records its warnings as
  // it reads them.
  if (pdf.anyWarnings()) {
    const std::vector<QPDFExc> warnings = pdf.getWarnings();
    Refuse(qePdfNotParsable, "The document is damaged: " + (warnings.empty() ? std::string("qpdf had to repair it")
                                                                             : warnings.front().getMessageDetail()));
  }
  // New objects are numbered from firstNew, so a dangling reference to such a number would
  // suddenly point at one of them. With firstNew 10, a reference to object 12 is refused.
  for (const QPDFObjectHandle& h : objects)
    if (h.getObjectID() >= firstNew)
      Refuse(qePdfNotParsable, "The document refers to object " + std::to_string(h.getObjectID()) +
                                   ", which its cross-reference does not hold");
}

void OpenPdf(TOpenedPdf& o, std::span<const std::uint8_t> document) {
  // Offsets count from the file's first byte only when the header is there.
  if (document.size() < 5 || std::memcmp(document.data(), "%PDF-", 5) != 0)
    Refuse(qePdfNotParsable, "The document does not begin with a PDF header");
  QPDF& pdf = o.Pdf;
  // Only keeps warnings from being printed; they are still collected for RefuseRepairs.
  pdf.setSuppressWarnings(true);
  // A document whose cross-reference needs rebuilding is damaged: an update
  // on top of it would rest on qpdf's guess.
  pdf.setAttemptRecovery(false);
  try {
    // qpdf reads from this memory without copying it, so the document must outlive o.
    pdf.processMemoryFile("document", reinterpret_cast<const char*>(document.data()), document.size());
  } catch (const QPDFExc& e) {
    if (e.getErrorCode() == qpdf_e_password) Refuse(qePdfEncrypted, "The document is encrypted");
    Refuse(qePdfNotParsable, std::string("The document cannot be read as a PDF: ") + e.getMessageDetail());
  }
  // A file that opens without asking for a password can still be encrypted, and the update's
  // strings and streams are written in plain form.
  if (pdf.isEncrypted()) Refuse(qePdfEncrypted, "The document is encrypted");

  o.Last = FindLastXref(document);
  o.Trailer = pdf.getTrailer();
  o.Root = o.Trailer.getKey("/Root");
  if (!o.Root.isIndirect() || !o.Root.isDictionary()) Refuse(qePdfNotParsable, "The document has no catalog");
  o.Next = o.Trailer.getKey("/Size").isInteger() ? int(o.Trailer.getKey("/Size").getIntValue()) : 1;
  // /Size may be missing or too small: with /Size 10 and an object 12 in the table, numbering
  // starts at 13.
  for (const auto& entry : pdf.getXRefTable()) o.Next = std::max(o.Next, entry.first.getObj() + 1);
  RefuseRepairs(pdf, o.Next);
}

TUpdate NewUpdate(std::span<const std::uint8_t> document) {
  // Needs a non-empty document, which OpenPdf's header check ensures when it runs first.
  return TUpdate(document.size(), document.back() != '\n' && document.back() != '\r' ? "\n" : "");
}

// Empties update.Text once it is copied, so an update can be placed only once. contentsBytes must
// be the value the update was laid out with.
void PlaceUpdate(std::span<const std::uint8_t> document, TPreparedUpdate& update, std::size_t contentsBytes,
                 TPlacedUpdate& placed) {
  TqlxBytes& out = placed.Out;
  out.clear();
  out.reserve(document.size() + update.Text.size());
  out.insert(out.end(), document.begin(), document.end());
  out.insert(out.end(), update.Text.begin(), update.Text.end());
  const std::size_t gapStart = document.size() + update.ContentsAt;
  // The gap includes both angle brackets. With a document of 1000 bytes, ContentsAt 200 and 100
  // contents bytes, it runs from 1200 to 1402.
  const std::size_t gapEnd = gapStart + 2 * contentsBytes + 2;
  update.Text.clear();
  placed.GapStart = gapStart;

  std::string range = "[0 " + std::to_string(gapStart) + " " + std::to_string(gapEnd) + " " +
                      std::to_string(out.size() - gapEnd);
  // Padded to the placeholder's exact length, so that no byte behind it moves and the offsets
  // already written stay right.
  range.resize(ByteRangePlaceholder().size() - 1, ' ');
  range += "]";
  std::memcpy(out.data() + document.size() + update.ByteRangeAt, range.data(), range.size());

  unsigned int digestLength = 0;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // The byte range is itself signed, so it must be in place before hashing. The gap is left out,
  // which lets the signature be written there later without changing the digest.
  const bool hashed = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1 &&
                      EVP_DigestUpdate(md, out.data(), gapStart) == 1 &&
                      EVP_DigestUpdate(md, out.data() + gapEnd, out.size() - gapEnd) == 1 &&
                      EVP_DigestFinal_ex(md, placed.Digest, &digestLength) == 1;
  EVP_MD_CTX_free(md);
  if (!hashed) Refuse(qeSigningFailed, "The document cannot be hashed");
}

}  // namespace qlpdf
