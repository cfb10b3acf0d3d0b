/*
 * Cuts a PDF where its "%%EOF" marks end a revision and opens the bytes up to each such end as a
 * separate qpdf document, so a revision can be read as it stood then. Neighbouring revisions are
 * compared object by object. Signature dictionaries are gathered from the last revision, through
 * the form and then by a scan of the xref table, and tied to the revision their byte range ends
 * at. ReadPdfSignatures runs these steps in order; the open documents must outlive the handles
 * taken from them.
 */
#include "component/PdfRevisions.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <set>
#define POINTERHOLDER_TRANSITION 4  // qpdf 11: no legacy PointerHolder
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFFormFieldObjectHelper.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

namespace {
// How far back from "%%EOF" its "startxref <offset>" may begin.
constexpr std::size_t kStartxrefLookBack = 48;
// Fields nested deeper than this are not followed (a loop of /Kids).
constexpr int kMaxFieldDepth = 32;

bool IsBlank(std::uint8_t c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0; }

std::string_view View(std::span<const std::uint8_t> pdf, std::size_t from, std::size_t to) {
  return {reinterpret_cast<const char*>(pdf.data()) + from, to - from};
}

// Whether an xref table or an object (an xref stream) begins at `offset`.
bool SectionAt(std::span<const std::uint8_t> pdf, std::size_t offset) {
  while (offset < pdf.size() && IsBlank(pdf[offset])) ++offset;
  const std::string_view rest = View(pdf, offset, std::min(pdf.size(), offset + 32));
  if (rest.substr(0, 4) == "xref") return true;
  // Accepts "12 0 obj": two runs of digits, each followed by one space, then the keyword. After
  // the second space i is at most rest.size(), so the substr below cannot throw.
  std::size_t i = 0, numbers = 0;
  while (numbers < 2) {
    const std::size_t start = i;
    while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
    if (i == start || i >= rest.size() || rest[i] != ' ') return false;
    ++i, ++numbers;
  }
  return rest.substr(i, 3) == "obj";
}

// The ends of the revisions the file's "startxref <offset> %%EOF" lines mark,
// after the end-of-line that closes each.
std::vector<std::size_t> CandidateEnds(std::span<const std::uint8_t> pdf) {
  std::vector<std::size_t> ends;
  const std::string_view all = View(pdf, 0, pdf.size());
  for (std::size_t at = all.find("%%EOF"); at != std::string_view::npos; at = all.find("%%EOF", at + 5)) {
    const std::size_t from = at > kStartxrefLookBack ? at - kStartxrefLookBack : 0;
    const std::string_view before = all.substr(from, at - from);
    const std::size_t sx = before.rfind("startxref");
    if (sx == std::string_view::npos) continue;
    std::size_t p = sx + 9, offset = 0, digits = 0;
    while (p < before.size() && IsBlank(std::uint8_t(before[p]))) ++p;
    // Nineteen digits still fit in 64 bits. A twentieth stays unread, so p stops short of the
    // marker and the candidate is dropped below.
    while (p < before.size() && std::isdigit(static_cast<unsigned char>(before[p])) && digits < 19)
      offset = offset * 10 + std::size_t(before[p++] - '0'), ++digits;
    while (p < before.size() && IsBlank(std::uint8_t(before[p]))) ++p;
    // The number must run up to "%%EOF" with blanks alone between, and point back to a section
    // ahead of this startxref. That weeds out a "%%EOF" that merely occurs in other data, and a
    // "startxref 0", since offset 0 holds the "%PDF-" header.
    if (digits == 0 || p != before.size() || offset >= from + sx || !SectionAt(pdf, offset)) continue;
    // Takes in one line end, CR, LF or both: "%%EOF\r\n" at 1000 ends at 1007. Byte ranges are
    // later matched to this value exactly, so one byte more or less would detach a signature from
    // its revision.
    std::size_t end = at + 5;
    if (end < pdf.size() && pdf[end] == '\r') ++end;
    if (end < pdf.size() && pdf[end] == '\n') ++end;
    ends.push_back(end);
  }
  return ends;
}

// Gives null for a prefix that does not parse, is encrypted or has no catalog dictionary. qpdf
// reads the caller's bytes in place, so `pdf` must outlive the returned document.
std::unique_ptr<QPDF> OpenPrefix(std::span<const std::uint8_t> pdf, std::size_t end) {
  auto q = std::make_unique<QPDF>();
  q->setSuppressWarnings(true);
  // With recovery on, qpdf would rebuild a broken xref table by scanning the file, and the
  // comparison of tables would rest on that repair, not on what the revision wrote.
  q->setAttemptRecovery(false);
  try {
    q->processMemoryFile("revision", reinterpret_cast<const char*>(pdf.data()), end);
    if (q->isEncrypted()) return nullptr;
    if (!q->getTrailer().getKey("/Root").isDictionary()) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  return q;
}

std::string StreamBytes(QPDFObjectHandle h) {
  if (!h.isStream()) return {};
  try {
    const std::shared_ptr<Buffer> b = h.getStreamData(qpdf_dl_generalized);
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<std::string> StreamsOf(QPDFObjectHandle array) {
  std::vector<std::string> out;
  if (array.isArray())
    for (QPDFObjectHandle item : array.aitems())
      if (item.isStream()) out.push_back(StreamBytes(item));
  return out;
}

TPdfDss ReadDss(QPDF& q) {
  TPdfDss dss;
  QPDFObjectHandle d = q.getRoot().getKey("/DSS");
  if (!d.isDictionary()) return dss;
  dss.Present = true;
  dss.Certs = StreamsOf(d.getKey("/Certs"));
  dss.Ocsps = StreamsOf(d.getKey("/OCSPs"));
  dss.Crls = StreamsOf(d.getKey("/CRLs"));
  QPDFObjectHandle vri = d.getKey("/VRI");
  if (vri.isDictionary())
    for (const std::string& key : vri.getKeys()) {
      QPDFObjectHandle e = vri.getKey(key);
      if (!e.isDictionary()) continue;
      TPdfDss::TVri& entry = dss.Vri[key.substr(1)];
      entry.Certs = StreamsOf(e.getKey("/Cert"));
      entry.Ocsps = StreamsOf(e.getKey("/OCSP"));
      entry.Crls = StreamsOf(e.getKey("/CRL"));
    }
  return dss;
}

// Compares decoded bytes, not object numbers, so a DSS written again under new numbers with the
// same content counts as unchanged. The order of items does matter.
bool SameDss(const TPdfDss& a, const TPdfDss& b) {
  if (a.Present != b.Present || a.Certs != b.Certs || a.Ocsps != b.Ocsps || a.Crls != b.Crls ||
      a.Vri.size() != b.Vri.size())
    return false;
  for (const auto& [key, entry] : a.Vri) {
    auto it = b.Vri.find(key);
    if (it == b.Vri.end() || it->second.Certs != entry.Certs || it->second.Ocsps != entry.Ocsps ||
        it->second.Crls != entry.Crls)
      return false;
  }
  return true;
}

// The objects a DSS is made of, which any later update may rewrite.
void AddIndirect(QPDFObjectHandle h, std::set<QPDFObjGen>& out) {
  if (h.isIndirect()) out.insert(h.getObjGen());
}
// Gathers the containers, not the certificate, OCSP and CRL streams in them, so an old stream that
// is rewritten still goes through Compare.
std::set<QPDFObjGen> DssObjects(QPDF& q) {
  std::set<QPDFObjGen> out;
  QPDFObjectHandle d = q.getRoot().getKey("/DSS");
  if (!d.isDictionary()) return out;
  AddIndirect(d, out);
  for (const char* key : {"/Certs", "/OCSPs", "/CRLs"}) AddIndirect(d.getKey(key), out);
  QPDFObjectHandle vri = d.getKey("/VRI");
  AddIndirect(vri, out);
  if (vri.isDictionary())
    for (const std::string& key : vri.getKeys()) {
      QPDFObjectHandle e = vri.getKey(key);
      AddIndirect(e, out);
      if (e.isDictionary())
        for (const char* k : {"/Cert", "/OCSP", "/CRL"}) AddIndirect(e.getKey(k), out);
    }
  return out;
}

// /FT may be inherited, so the search climbs /Parent until a dictionary has one; the nearest
// decides. The depth limit ends a loop of parents, and such a field counts as no signature field.
bool IsSignatureField(QPDFObjectHandle h) {
  for (int depth = 0; h.isDictionary() && depth < kMaxFieldDepth; ++depth, h = h.getKey("/Parent"))
    if (h.getKey("/FT").isName()) return h.getKey("/FT").isNameAndEquals("/Sig");
  return false;
}

std::string Role(QPDFObjectHandle h) {
  if (h.isStream()) return "stream";
  if (h.isArray()) return "array";
  if (h.isDictionary() && h.getKey("/Type").isName()) return h.getKey("/Type").getName().substr(1);
  if (IsSignatureField(h)) return "signature field";
  return "object";
}

// Holds the state of one comparison. DisallowedChanges fills the members by position, so their
// order matters, and it has to complete the sets before the first Compare, which picks its rule by
// them.
struct TRevisionCompare {
  QPDF& Before;
  QPDF& After;
  std::set<QPDFObjGen> Dss, Fields, Annots, Pages;
  QPDFObjGen Root, Form;
  std::vector<std::string>& Out;

  void Disallow(QPDFObjGen og, const std::string& role, const std::string& what) {
    Out.push_back("object " + std::to_string(og.getObj()) + " (" + role + ") " + what);
  }

  // An array of the form's fields or of a page's annotations: only
  // signature fields may join it, and nothing may leave it.
  void CompareList(QPDFObjGen og, const std::string& role, QPDFObjectHandle before, QPDFObjectHandle after) {
    // A multiset lets the order change but counts duplicates: [5 0 R 5 0 R] turned into [5 0 R]
    // leaves one over, reported as lost. References compare as their text, so a change inside the
    // object they name is not seen here.
    std::multiset<std::string> old;
    if (before.isArray())
      for (QPDFObjectHandle item : before.aitems()) old.insert(item.unparse());
    if (!after.isArray()) {
      if (!old.empty()) Disallow(og, role, "loses its items");
      return;
    }
    for (QPDFObjectHandle item : after.aitems()) {
      auto it = old.find(item.unparse());
      if (it != old.end()) {
        old.erase(it);
        continue;
      }
      if (!IsSignatureField(item)) Disallow(og, role, "gains " + item.unparse() + ", which is no signature field");
    }
    if (!old.empty()) Disallow(og, role, "loses " + *old.begin());
  }

  void CompareDictionary(QPDFObjGen og, const std::string& role, QPDFObjectHandle before, QPDFObjectHandle after,
                         const std::set<std::string>& mayChange) {
    std::set<std::string> keys;
    for (const std::string& k : before.getKeys()) keys.insert(k);
    for (const std::string& k : after.getKeys()) keys.insert(k);
    for (const std::string& k : keys) {
      QPDFObjectHandle b = before.getKey(k), a = after.getKey(k);
      if (b.unparse() == a.unparse()) continue;
      if (!mayChange.count(k)) {
        Disallow(og, role, "changes " + k);
        continue;
      }
      // A field without a value may gain one; once it has one, a different value is reported.
      if (k == "/V" && !b.isNull()) Disallow(og, role, "replaces its signature");
      // A form written inside the catalog has no object number of its own, so it is compared here.
      // If there was none before, an empty dictionary serves as the old state, and keys beyond the
      // three listed are reported.
      if (k == "/AcroForm" && a.isDictionary() && !a.isIndirect())
        CompareDictionary(og, "form", b.isDictionary() ? b : QPDFObjectHandle::newDictionary(), a,
                          {"/Fields", "/SigFlags", "/DR"});
      if ((k == "/Fields" || k == "/Annots") && !a.isIndirect()) CompareList(og, role + " " + k, b, a);
    }
  }

  // Picks the rule for an object that both revisions hold and the later one writes again. The
  // tests go from special to general: DSS containers are exempt, streams and lists come before the
  // dictionary test, which they would fail, and the last line allows no key to change.
  void Compare(QPDFObjGen og) {
    QPDFObjectHandle before = Before.getObjectByObjGen(og), after = After.getObjectByObjGen(og);
    if (Dss.count(og)) return;
    const std::string role = og == Root ? "catalog" : og == Form ? "form" : Role(before);
    if (before.isStream() || after.isStream()) {
      if (before.getDict().unparse() != after.getDict().unparse() ||
          StreamBytes(before) != StreamBytes(after))
        Disallow(og, role, "changes");
      return;
    }
    if (Fields.count(og) || Annots.count(og)) return CompareList(og, role, before, after);
    if (!before.isDictionary() || !after.isDictionary()) {
      if (before.unparse() != after.unparse()) Disallow(og, role, "changes");
      return;
    }
    if (og == Root) return CompareDictionary(og, role, before, after, {"/DSS", "/Extensions", "/AcroForm"});
    if (og == Form) return CompareDictionary(og, role, before, after, {"/Fields", "/SigFlags", "/DR"});
    if (Pages.count(og)) return CompareDictionary(og, role, before, after, {"/Annots"});
    // Judged by the state before, so an object that becomes a signature field in this revision
    // gets no allowance. Signing an empty field can set its value, its appearance and its
    // annotation flags.
    if (IsSignatureField(before)) return CompareDictionary(og, role, before, after, {"/V", "/AP", "/F"});
    CompareDictionary(og, role, before, after, {});
  }
};

// What revision `after` changes against `before` (which ends at `beforeEnd`)
// beyond what a signature, a document time-stamp or a DSS update brings.
std::vector<std::string> DisallowedChanges(QPDF& before, QPDF& after, std::size_t beforeEnd) {
  std::vector<std::string> out;
  const auto oldTable = before.getXRefTable();
  const auto newTable = after.getXRefTable();
  QPDFObjectHandle oldRoot = before.getTrailer().getKey("/Root"), newRoot = after.getTrailer().getKey("/Root");
  if (oldRoot.getObjGen() != newRoot.getObjGen()) out.push_back("the catalog is replaced");
  TRevisionCompare c{before, after, DssObjects(after), {}, {}, {}, newRoot.getObjGen(), {}, out};
  for (QPDFObjGen og : DssObjects(before)) c.Dss.insert(og);
  QPDFObjectHandle form = newRoot.getKey("/AcroForm");
  if (form.isIndirect()) c.Form = form.getObjGen();
  if (form.isDictionary()) AddIndirect(form.getKey("/Fields"), c.Fields);
  for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(after).getAllPages()) {
    AddIndirect(page.getObjectHandle(), c.Pages);
    AddIndirect(page.getObjectHandle().getKey("/Annots"), c.Annots);
  }
  QPDFObjectHandle info = after.getTrailer().getKey("/Info");
  after.getWarnings();  // what reading the revision before found is not this one's
  for (const auto& [og, entry] : newTable) {
    // A revision is appended, so what it writes lies at or after beforeEnd. With beforeEnd 1000,
    // an object at 1200 is this revision's and one at 400 is older. An object packed in an object
    // stream has no offset of its own; that of its stream counts.
    const bool inThisRevision =
        entry.getType() == 1 ? std::size_t(entry.getOffset()) >= beforeEnd
                             : newTable.count(QPDFObjGen(entry.getObjStreamNumber(), 0)) &&
                                   std::size_t(newTable.at(QPDFObjGen(entry.getObjStreamNumber(), 0)).getOffset()) >=
                                       beforeEnd;
    if (!inThisRevision) continue;
    // Every object the revision writes must read as written, without qpdf's repairs.
    QPDFObjectHandle written = after.getObjectByObjGen(og);
    if (written.isStream()) StreamBytes(written);
    if (after.anyWarnings()) {
      // Taking the warnings also empties qpdf's list, so the next object is judged on its own. The
      // first warning is quoted, and a damaged object is not compared further.
      const std::vector<QPDFExc> warnings = after.getWarnings();
      out.push_back("object " + std::to_string(og.getObj()) + " is damaged" +
                    (warnings.empty() ? std::string() : ": " + warnings.front().getMessageDetail()));
      continue;
    }
    if (!oldTable.count(og)) continue;  // new objects change nothing by themselves
    if (info.isIndirect() && og == info.getObjGen()) continue;  // the document's metadata
    QPDFObjectHandle h = after.getObjectByObjGen(og);
    if (h.isStream() && (h.getDict().getKey("/Type").isNameAndEquals("/XRef") ||
                         h.getDict().getKey("/Type").isNameAndEquals("/ObjStm")))
      continue;
    c.Compare(og);
  }
  for (const auto& [og, entry] : oldTable)
    if (!newTable.count(og)) out.push_back("object " + std::to_string(og.getObj()) + " is deleted");
  return out;
}

// Walks the field tree depth first. `seen` is shared by the whole walk, so an indirect field
// reached twice is listed once. /V is taken from the field itself, not inherited, so a signed
// parent's widgets do not repeat its signature.
void CollectFields(QPDFObjectHandle field, int depth, std::vector<QPDFObjectHandle>& out,
                   std::set<QPDFObjGen>& seen) {
  if (!field.isDictionary() || depth > kMaxFieldDepth) return;
  if (field.isIndirect() && !seen.insert(field.getObjGen()).second) return;
  // A value that is no dictionary is kept too: the verifier reports it.
  if (IsSignatureField(field) && !field.getKey("/V").isNull()) out.push_back(field);
  QPDFObjectHandle kids = field.getKey("/Kids");
  if (kids.isArray())
    for (QPDFObjectHandle kid : kids.aitems()) CollectFields(kid, depth + 1, out, seen);
}

bool IsHex(std::uint8_t c) { return std::isxdigit(c) != 0; }

// Whether the byte range's gap is this dictionary's own /Contents string.
bool ContentsInGap(std::span<const std::uint8_t> pdf, QPDF& revision, QPDFObjectHandle sig,
                   const TPdfSignatureEntry& e) {
  if (!sig.isIndirect() || e.ByteRange.size() != 4) return false;
  const auto table = revision.getXRefTable();
  const auto it = table.find(sig.getObjGen());
  // The checks below need the place where the dictionary is written, and an object packed in an
  // object stream has no such offset.
  if (it == table.end() || it->second.getType() != 1) return false;
  const std::size_t objectAt = std::size_t(it->second.getOffset());
  // For a range starting at 0, [0 840 1000 200] leaves the gap from 840 up to 1000.
  const std::size_t gapStart = std::size_t(e.ByteRange[1]), gapEnd = std::size_t(e.ByteRange[2]);
  const std::string_view all = View(pdf, 0, pdf.size());
  const std::size_t objectEnd = all.find("endobj", objectAt);
  if (objectEnd == std::string_view::npos || gapStart <= objectAt || gapEnd > objectEnd || gapEnd < gapStart + 2)
    return false;
  // "<" and ">" plus whole pairs of digits make an even length: "<3A>" is 4 bytes and decodes to
  // one. Blanks among the digits, which PDF allows, are refused by the loop below.
  if (pdf[gapStart] != '<' || pdf[gapEnd - 1] != '>' || (gapEnd - gapStart) % 2 != 0) return false;
  std::string decoded;
  for (std::size_t i = gapStart + 1; i + 1 < gapEnd; i += 2) {
    if (!IsHex(pdf[i]) || !IsHex(pdf[i + 1])) return false;
    decoded += char(std::stoi(std::string(all.substr(i, 2)), nullptr, 16));
  }
  // Steps back over blanks to the key, whose nine characters must lie within the object. Comparing
  // the decoded bytes with e.Contents ties the gap to the value qpdf read for this dictionary.
  std::size_t k = gapStart;
  while (k > objectAt && IsBlank(pdf[k - 1])) --k;
  return k >= objectAt + 9 && all.substr(k - 9, 9) == "/Contents" && decoded == e.Contents;
}
}  // namespace

TPdfSignatureSet ReadPdfSignatures(std::span<const std::uint8_t> pdf) {
  TPdfSignatureSet out;
  if (pdf.size() < 5 || std::memcmp(pdf.data(), "%PDF-", 5) != 0) {
    out.Problem = "the file does not begin with a PDF header";
    return out;
  }
  std::vector<std::unique_ptr<QPDF>> revisions;
  try {
    // An end whose prefix does not open is passed over, so a later revision is compared with the
    // last one that did.
    for (std::size_t end : CandidateEnds(pdf))
      if (std::unique_ptr<QPDF> q = OpenPrefix(pdf, end)) {
        TPdfRevision r;
        r.End = end;
        r.Dss = ReadDss(*q);
        out.Revisions.push_back(std::move(r));
        revisions.push_back(std::move(q));
      }
    if (revisions.empty()) {
      out.Problem = "the file cannot be read as a PDF";
      return out;
    }
    for (std::size_t i = out.Revisions.back().End; i < pdf.size(); ++i) out.TrailingBytes += !IsBlank(pdf[i]);
    for (std::size_t i = 0; i < revisions.size(); ++i) {
      TPdfRevision& r = out.Revisions[i];
      r.DssChanged = r.Dss.Present && (i == 0 || !SameDss(r.Dss, out.Revisions[i - 1].Dss));
      if (i > 0) r.DisallowedChanges = DisallowedChanges(*revisions[i - 1], *revisions[i], out.Revisions[i - 1].End);
    }

    QPDF& last = *revisions.back();
    QPDFObjectHandle form = last.getRoot().getKey("/AcroForm");
    std::vector<QPDFObjectHandle> fields;
    std::set<QPDFObjGen> seen;
    if (form.isDictionary() && form.getKey("/Fields").isArray())
      for (QPDFObjectHandle f : form.getKey("/Fields").aitems()) CollectFields(f, 0, fields, seen);
    // Signature dictionaries no field refers to: a signature taken off its field.
    std::set<QPDFObjGen> values;
    for (QPDFObjectHandle field : fields)
      if (field.getKey("/V").isIndirect()) values.insert(field.getKey("/V").getObjGen());
    // A dictionary already reached through a field is skipped. A signature left over is wrapped in
    // a made-up field so that the loop below treats both alike; the wrapper is a direct object,
    // which makes InField false there.
    for (const auto& [og, entry] : last.getXRefTable()) {
      if (values.count(og)) continue;
      QPDFObjectHandle h = last.getObjectByObjGen(og);
      if (h.isDictionary() && h.getKey("/ByteRange").isArray() &&
          (h.getKey("/Type").isNameAndEquals("/Sig") || h.getKey("/Type").isNameAndEquals("/DocTimeStamp")))
        fields.push_back(QPDFObjectHandle::newDictionary({{"/FT", QPDFObjectHandle::newName("/Sig")}, {"/V", h}}));
    }
    for (QPDFObjectHandle field : fields) {
      QPDFObjectHandle sig = field.getKey("/V");
      TPdfSignatureEntry e;
      e.Readable = sig.isDictionary();
      e.InField = field.isIndirect();
      e.Object = sig.isIndirect() ? sig.getObjectID() : 0;
      e.DocumentTimeStamp = sig.getKey("/Type").isNameAndEquals("/DocTimeStamp");
      e.FieldName = e.InField ? QPDFFormFieldObjectHelper(field).getFullyQualifiedName() : "";
      if (sig.getKey("/Filter").isName()) e.Filter = sig.getKey("/Filter").getName().substr(1);
      if (sig.getKey("/SubFilter").isName()) e.SubFilter = sig.getKey("/SubFilter").getName().substr(1);
      if (sig.getKey("/Contents").isString()) e.Contents = sig.getKey("/Contents").getStringValue();
      if (sig.getKey("/M").isString()) e.M = sig.getKey("/M").getStringValue();
      QPDFObjectHandle range = sig.getKey("/ByteRange");
      if (range.isArray())
        for (QPDFObjectHandle n : range.aitems()) e.ByteRange.push_back(n.isInteger() ? n.getIntValue() : -1);
      if (e.ByteRange.size() == 4) {
        // [0 840 1000 200] ends at 1200 and belongs to the revision whose End is 1200; a range
        // that ends in the middle of a revision leaves Revision at -1.
        const long long end = e.ByteRange[2] + e.ByteRange[3];
        for (std::size_t i = 0; i < out.Revisions.size(); ++i)
          if (e.ByteRange[2] >= 0 && e.ByteRange[3] >= 0 && std::size_t(end) == out.Revisions[i].End) e.Revision = int(i);
      }
      // Looks in the signed revision's own table, since a later update may have written the object
      // elsewhere.
      if (e.Revision >= 0) e.ContentsInGap = ContentsInGap(pdf, *revisions[std::size_t(e.Revision)], sig, e);
      out.Signatures.push_back(std::move(e));
    }
  } catch (const std::exception& e) {
    out = TPdfSignatureSet{};
    out.Problem = std::string("the file cannot be read as a PDF: ") + e.what();
    return out;
  }
  // Entries without four numbers sort as 0, ahead of ranges with a positive end. Ties keep the
  // order found, form fields before loose dictionaries.
  std::stable_sort(out.Signatures.begin(), out.Signatures.end(), [](const auto& a, const auto& b) {
    const long long ea = a.ByteRange.size() == 4 ? a.ByteRange[2] + a.ByteRange[3] : 0;
    const long long eb = b.ByteRange.size() == 4 ? b.ByteRange[2] + b.ByteRange[3] : 0;
    return ea < eb;
  });
  return out;
}
