#include "component/PdfSigner.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <openssl/x509.h>
#define POINTERHOLDER_TRANSITION 4  // qpdf 11: no legacy PointerHolder
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "component/PdfAppearance.h"
#include "component/PdfUpdate.h"
#include "component/SpecimenImage.h"

namespace {
constexpr double kDefaultWidth = 180, kDefaultHeight = 60, kDefaultMargin = 24;
constexpr int kWidgetFlags = 4 | 128;  // printed, locked
constexpr int kSigFlags = 3;           // signatures exist, append only
constexpr std::size_t kContentsSlack = 64;  // bytes kept free beyond the measured signature
// Room for a time-stamp token before one was measured: a token with the TSA's
// certificate and a chain of two or three takes 2 to 7 KB.
constexpr std::size_t kTimeStampReserve = 8192;
// Beyond a measured token: the next one's serial, time and nonce may be a
// few bytes longer.
constexpr std::size_t kTimeStampSlack = 256;

using namespace qlpdf;

// Empty when the subject has no common name; a name longer than 255 bytes is cut by the buffer.
std::string CommonName(X509* cert) {
  char buf[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf) < 0) return {};
  return buf;
}

// "D:YYYYMMDDHHmmSS+HH'mm'" and the shown text, both in local time.
std::string PdfDate(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char buf[64];
  // Offset from UTC in minutes. The sign is written separately and the parts use the absolute
  // value: -210 becomes -03'30', not a negative hour with negative minutes.
  const long off = tm.tm_gmtoff / 60;
  std::snprintf(buf, sizeof buf, "D:%04d%02d%02d%02d%02d%02d%c%02ld'%02ld'", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+', std::labs(off) / 60,
                std::labs(off) % 60);
  return buf;
}

// Where the last cross-reference section begins and whether it is a stream.
struct TRect {
  double Llx, Lly, Urx, Ury;
};

// A PDF rectangle may name any two opposite corners, while the width and height computed later
// need the lower left one first.
TRect Normalized(const QPDFObjectHandle::Rectangle& r) {
  return {std::min(r.llx, r.urx), std::min(r.lly, r.ury), std::max(r.llx, r.urx), std::max(r.lly, r.ury)};
}

// The page's rotation: 0, 90, 180 or 270 (clockwise, as a viewer shows it).
int Rotation(QPDFPageObjectHelper page) {
  QPDFObjectHandle r = page.getAttribute("/Rotate", false);
  // The double modulo brings negative angles into range: -90 becomes 270. An angle that is no
  // multiple of 90 counts as 0.
  const long long degrees = r.isInteger() ? ((r.getIntValue() % 360) + 360) % 360 : 0;
  return degrees % 90 == 0 ? int(degrees) : 0;
}

// From the page as shown (u right, v up, from its bottom-left corner) to
// the page's own coordinates.
void ShownToUser(const TRect& box, int rotate, double u, double v, double& x, double& y) {
  switch (rotate) {
    // Turned clockwise by 90, the page's lower right corner is shown at the bottom left. Moving
    // right on the screen then raises y, and moving up lowers x.
    case 90: x = box.Urx - v, y = box.Lly + u; break;
    case 180: x = box.Urx - u, y = box.Ury - v; break;
    case 270: x = box.Llx + v, y = box.Ury - u; break;
    default: x = box.Llx + u, y = box.Lly + v;
  }
}

// The field's rectangle in the page's coordinates for a place given as the
// page is shown, so that "bottom right" is where the reader sees it.
TRect PlaceOnPage(const TRect& box, int rotate, const TPdfSignaturePlace& place) {
  const double epsilon = 1e-6;
  // A quarter turn swaps the sides, so the limits below are checked against the page as the reader
  // sees it.
  const bool turned = rotate == 90 || rotate == 270;
  const double width = turned ? box.Ury - box.Lly : box.Urx - box.Llx;
  const double height = turned ? box.Urx - box.Llx : box.Ury - box.Lly;
  double u0, v0, u1, v1;
  // A zero in either dimension selects the default place at the bottom right; Left and Top are
  // then ignored.
  if (place.Width == 0 || place.Height == 0) {
    // On an upright page of 595 x 842 this gives u from 391 to 571 and v from 24 to 84. Small
    // pages get at most half their width and height, with margins of at most an eighth.
    const double w = std::min(kDefaultWidth, width / 2), h = std::min(kDefaultHeight, height / 2);
    const double mx = std::min(kDefaultMargin, width / 8), my = std::min(kDefaultMargin, height / 8);
    u1 = width - mx, u0 = u1 - w, v0 = my, v1 = v0 + h;
  } else {
    // Top is measured downwards from the upper edge, whereas v runs upwards, hence the subtraction
    // from the height.
    u0 = place.Left, u1 = place.Left + place.Width, v1 = height - place.Top, v0 = v1 - place.Height;
    // The tolerance accepts a rectangle that touches the edge but exceeds it by a rounding error.
    if (place.Width < 0 || place.Height < 0 || place.Left < 0 || place.Top < 0 || u1 > width + epsilon ||
        v0 < -epsilon)
      Refuse(qeBadSignaturePlace, "The signature rectangle lies outside page " + std::to_string(place.Page));
  }
  double x0, y0, x1, y1;
  // Two opposite corners are enough under right-angle turns, but they can change roles, so the
  // result is sorted again. The default place on a 595 x 842 page turned by 90 becomes x 511 to
  // 571 and y 638 to 818.
  ShownToUser(box, rotate, u0, v0, x0, y0);
  ShownToUser(box, rotate, u1, v1, x1, y1);
  return {std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)};
}

// A certification signature that allows no change at all is the one case
// where a further signature would break what an earlier signer required.
bool CertifiedWithoutChanges(QPDFObjectHandle root) {
  QPDFObjectHandle perms = root.getKey("/Perms");
  if (!perms.isDictionary()) return false;
  QPDFObjectHandle sig = perms.getKey("/DocMDP");
  if (!sig.isDictionary()) return false;
  QPDFObjectHandle refs = sig.getKey("/Reference");
  if (!refs.isArray()) return false;
  for (QPDFObjectHandle ref : refs.aitems()) {
    if (!ref.isDictionary() || !ref.getKey("/TransformMethod").isNameAndEquals("/DocMDP")) continue;
    QPDFObjectHandle p = ref.getKey("/TransformParams").isDictionary()
                             ? ref.getKey("/TransformParams").getKey("/P")
                             : QPDFObjectHandle::newNull();
    // Any other value, or none, does not stop a further signature.
    if (p.isInteger() && p.getIntValue() == 1) return true;
  }
  return false;
}

// The fields at the top of the form by name.
std::map<std::string, QPDFObjectHandle> FieldsByName(QPDFObjectHandle fields) {
  // For duplicate names emplace keeps the first field. Children of a field are not visited, so a
  // nested field is not found by name.
  std::map<std::string, QPDFObjectHandle> named;
  if (!fields.isArray()) return named;
  for (QPDFObjectHandle f : fields.aitems())
    if (f.isDictionary() && f.getKey("/T").isString()) named.emplace(f.getKey("/T").getUTF8Value(), f);
  return named;
}

// What the update writes: its text and where the signature's placeholders are.
// Where the signature goes: a new field on a page, or an empty signature
// field the document already has.
struct TTarget {
  QPDFObjectHandle Page;    // indirect
  TRect Rect;               // in the page's coordinates
  int Rotate = 0;           // the page's rotation
  QPDFObjectHandle Field;   // the existing field, or null for a new one
  QPDFObjectHandle Widget;  // the existing field's widget (the field itself when merged)
  std::string FieldName;    // the new field's name
};

TTarget ExistingField(std::vector<QPDFPageObjectHelper>& pages, QPDFObjectHandle field, const std::string& name) {
  const std::string quoted = "\"" + name + "\"";
  if (!field.getKey("/FT").isNameAndEquals("/Sig")) Refuse(qeBadSignaturePlace, "The field " + quoted + " is not a signature field");
  if (!field.getKey("/V").isNull()) Refuse(qeBadSignaturePlace, "The signature field " + quoted + " is already signed");
  TTarget t;
  t.Field = field;
  // A field with its own /Rect is merged with its widget. Otherwise a single child serves as the
  // widget; several children would leave open where to sign.
  t.Widget = field.getKey("/Rect").isRectangle() ? field : QPDFObjectHandle::newNull();
  QPDFObjectHandle kids = field.getKey("/Kids");
  if (t.Widget.isNull() && kids.isArray() && kids.getArrayNItems() == 1) t.Widget = kids.getArrayItem(0);
  // Both must be indirect, because the update replaces them by writing a new object under the same
  // number.
  if (!field.isIndirect() || !t.Widget.isIndirect() || !t.Widget.getKey("/Rect").isRectangle())
    Refuse(qeBadSignaturePlace, "The signature field " + quoted + " has no single widget to sign in");
  // The page is found by searching the annotation lists for the widget's object number, so the
  // widget's own /P entry is not needed.
  for (QPDFPageObjectHelper& page : pages) {
    QPDFObjectHandle annots = page.getObjectHandle().getKey("/Annots");
    if (!annots.isArray()) continue;
    for (QPDFObjectHandle a : annots.aitems())
      if (a.getObjGen() == t.Widget.getObjGen()) {
        t.Page = page.getObjectHandle();
        t.Rotate = Rotation(page);
      }
  }
  if (!t.Page.isIndirect()) Refuse(qeBadSignaturePlace, "The signature field " + quoted + " is on no page");
  t.Rect = Normalized(t.Widget.getKey("/Rect").getArrayAsRectangle());
  return t;
}

TTarget ChooseTarget(QPDF& pdf, QPDFObjectHandle fields, const TPdfSignOptions& options) {
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(pdf).getAllPages();
  const std::map<std::string, QPDFObjectHandle> named = FieldsByName(fields);
  // An existing field brings its own rectangle and page, so options.Place is not looked at. A name
  // that is not found becomes the name of a new field.
  if (!options.FieldName.empty() && named.count(options.FieldName))
    return ExistingField(pages, named.at(options.FieldName), options.FieldName);

  const TPdfSignaturePlace& place = options.Place;
  // Page numbers start at 1; the test also keeps the index below from going out of range.
  if (place.Page < 1 || std::size_t(place.Page) > pages.size())
    Refuse(qeBadSignaturePlace, "The document has no page " + std::to_string(place.Page));
  QPDFPageObjectHelper page = pages[std::size_t(place.Page - 1)];
  TTarget t;
  t.Page = page.getObjectHandle();
  QPDFObjectHandle box = page.getCropBox();
  if (!t.Page.isIndirect() || !box.isRectangle()) Refuse(qePdfNotParsable, "The page has no size");
  t.Rotate = Rotation(page);
  t.Rect = PlaceOnPage(Normalized(box.getArrayAsRectangle()), t.Rotate, place);
  t.FieldName = options.FieldName;
  // Runs zero times for a name that is given and free. Without one it tries Signature1, Signature2
  // and so on, until no top-level field has that name.
  for (int n = 1; t.FieldName.empty() || named.count(t.FieldName); ++n) t.FieldName = "Signature" + std::to_string(n);
  return t;
}

// The appearance form and its pictures; the form is drawn upright as the
// page is shown, whatever the page's rotation.
void AddAppearance(TUpdate& update, int& next, int apId, const TTarget& target, const TRasterImage* image,
                   const std::vector<std::string>& lines) {
  // The rectangle is in page coordinates, so a quarter turn swaps its sides to get the width and
  // height the reader sees.
  const bool turned = target.Rotate == 90 || target.Rotate == 270;
  const double w = turned ? target.Rect.Ury - target.Rect.Lly : target.Rect.Urx - target.Rect.Llx;
  const double h = turned ? target.Rect.Urx - target.Rect.Llx : target.Rect.Ury - target.Rect.Lly;
  // The numbers are drawn before the objects are written, as the form refers to the picture and
  // the picture to its mask. A picture without alpha uses no number for a mask.
  const int imageId = image ? next++ : 0;
  const int maskId = image && !image->Alpha.empty() ? next++ : 0;
  std::string resources =
      "/Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >> >>";
  if (image) resources += " /XObject << /Im1 " + Ref(imageId) + " >>";
  // Each matrix turns the form counterclockwise by the angle the page is turned clockwise. No
  // shift is needed: a viewer fits the turned box into the widget's rectangle by itself.
  static const std::map<int, std::string> kMatrix = {
      {90, " /Matrix [0 1 -1 0 0 0]"}, {180, " /Matrix [-1 0 0 -1 0 0]"}, {270, " /Matrix [0 -1 1 0 0 0]"}};
  const std::string matrix = kMatrix.count(target.Rotate) ? kMatrix.at(target.Rotate) : "";
  // A field without area (an invisible signature) gets an empty appearance.
  const std::string content = w >= 1 && h >= 1 ? AppearanceContent(w, h, image ? image->Width : 0,
                                                                    image ? image->Height : 0, lines)
                                               : "";
  update.Add(apId, 0,
             StreamObject("/Type /XObject /Subtype /Form /BBox [0 0 " + PdfNumber(w) + " " + PdfNumber(h) + "]" +
                              matrix + " /Resources << " + resources + " >>",
                          content));
  if (!image) return;
  const std::string size = " /Width " + std::to_string(image->Width) + " /Height " + std::to_string(image->Height) +
                           " /BitsPerComponent 8 /Filter /FlateDecode";
  // Colour and transparency are separate images of the same size, because PDF keeps alpha in a
  // grey soft mask.
  update.Add(imageId, 0,
             StreamObject("/Type /XObject /Subtype /Image /ColorSpace /DeviceRGB" + size +
                              (maskId ? " /SMask " + Ref(maskId) : std::string()),
                          Deflate(image->Rgb)));
  if (maskId)
    update.Add(maskId, 0,
               StreamObject("/Type /XObject /Subtype /Image /ColorSpace /DeviceGray" + size, Deflate(image->Alpha)));
}

// The field and its widget, and the objects that lead to them: a new widget
// joins the page's annotations and the form's fields, changing the fewest
// objects (an indirect array is rewritten on its own); an existing field only
// gets its value and appearance. The form always gets /SigFlags.
void AddField(TUpdate& update, int& next, QPDFObjectHandle root, TTarget target, int sigId, int apId) {
  const std::string widgetEntries = " /F " + std::to_string(kWidgetFlags) + " /AP << /N " + Ref(apId) + " >>";
  QPDFObjectHandle form = root.getKey("/AcroForm");
  QPDFObjectHandle fields = form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull();
  std::map<std::string, std::string> formChanges;
  const long long sigFlags =
      form.isDictionary() && form.getKey("/SigFlags").isInteger() ? form.getKey("/SigFlags").getIntValue() : 0;
  // Bits that are already set are kept: 4 becomes 7.
  formChanges["/SigFlags"] = std::to_string(sigFlags | kSigFlags);

  if (target.Field.isIndirect()) {
    const std::map<std::string, std::string> appearance = {{"/F", std::to_string(kWidgetFlags)},
                                                           {"/AP", "<< /N " + Ref(apId) + " >>"}};
    std::map<std::string, std::string> fieldChanges = {{"/V", Ref(sigId)}};
    // When field and widget are one object, all changes must go into one rewrite; a second Add
    // under the same number would hide the first. Otherwise each object gets its own.
    if (target.Widget.getObjGen() == target.Field.getObjGen())
      fieldChanges.insert(appearance.begin(), appearance.end());
    else
      update.Add(target.Widget.getObjectID(), target.Widget.getGeneration(), DictText(target.Widget, appearance));
    update.Add(target.Field.getObjectID(), target.Field.getGeneration(), DictText(target.Field, fieldChanges));
  } else {
    // A new field is written merged with its widget, so one object and one reference serve both
    // /Annots and /Fields.
    const int widgetId = next++;
    const TRect& r = target.Rect;
    update.Add(widgetId, 0,
               "<< /Type /Annot /Subtype /Widget /FT /Sig /T " + PdfTextString(target.FieldName) + " /V " +
                   Ref(sigId) + " /Rect [" + PdfNumber(r.Llx) + " " + PdfNumber(r.Lly) + " " + PdfNumber(r.Urx) +
                   " " + PdfNumber(r.Ury) + "] /P " + Ref(target.Page) + widgetEntries + " >>");
    const std::string widgetRef = Ref(widgetId);
    QPDFObjectHandle annots = target.Page.getKey("/Annots");
    // An indirect array is replaced under its own number and the page stays as it is. A direct or
    // missing one is part of the page, so the whole page object is written anew.
    if (annots.isArray() && annots.isIndirect())
      update.Add(annots.getObjectID(), annots.getGeneration(), ArrayText(annots, widgetRef));
    else
      update.Add(target.Page.getObjectID(), target.Page.getGeneration(),
                 DictText(target.Page, {{"/Annots", ArrayText(annots, widgetRef)}}));
    // Here the form takes the role of the page: a direct or missing array goes into the form's own
    // changes.
    if (fields.isArray() && fields.isIndirect())
      update.Add(fields.getObjectID(), fields.getGeneration(), ArrayText(fields, widgetRef));
    else
      formChanges["/Fields"] = ArrayText(fields, widgetRef);
  }
  // A direct or missing form has no number of its own, so it is written inside a new version of
  // the catalog.
  if (form.isDictionary() && form.isIndirect())
    update.Add(form.getObjectID(), form.getGeneration(), DictText(form, formChanges));
  else
    update.Add(root.getObjectID(), root.getGeneration(), DictText(root, {{"/AcroForm", DictText(form, formChanges)}}));
}

// The document as qpdf reads it, checked, ready to take an update.
TPreparedUpdate SignatureUpdate(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                                const TPdfSignOptions& options, const TRasterImage* image,
                                std::size_t contentsBytes) {
  TOpenedPdf o;
  OpenPdf(o, document);
  if (CertifiedWithoutChanges(o.Root))
    Refuse(qePdfLocked, "The document is certified by a signature that allows no changes");
  QPDFObjectHandle form = o.Root.getKey("/AcroForm");
  const TTarget target =
      ChooseTarget(o.Pdf, form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull(), options);
  int& next = o.Next;
  const int sigId = next++, apId = next++;

  const std::string name = options.SignerName.empty() ? CommonName(signer.Certificate.get()) : options.SignerName;
  TUpdate update = NewUpdate(document);
  TPreparedUpdate out;
  std::string tail = " /M " + PdfTextString(PdfDate(options.SigningTime)) + " /Name " + PdfTextString(name);
  if (!options.Reason.empty()) tail += " /Reason " + PdfTextString(options.Reason);
  if (!options.Location.empty()) tail += " /Location " + PdfTextString(options.Location);
  AddSignatureDictionary(update, sigId, "/Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached",
                         contentsBytes, tail, out);
  AddAppearance(update, next, apId, target, image,
                {"Digitally signed by", name, SigningTimeText(options.SigningTime)});
  AddField(update, next, o.Root, target, sigId, apId);
  AddTrailer(update, next, o.Trailer, o.Last);
  out.Text = std::move(update.Text());
  QPDFObjectHandle pages = o.Root.getKey("/Pages");
  if (pages.isDictionary() && pages.getKey("/Count").isInteger()) out.PageCount = int(pages.getKey("/Count").getIntValue());
  return out;
}

// A document time-stamp: its dictionary in an invisible field on the first
// page. A certification that allows no changes still allows it.
TPreparedUpdate DocumentTimeStampUpdate(std::span<const std::uint8_t> document, std::size_t contentsBytes) {
  TOpenedPdf o;
  OpenPdf(o, document);
  std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(o.Pdf).getAllPages();
  if (pages.empty() || !pages.front().getObjectHandle().isIndirect())
    Refuse(qePdfNotParsable, "The document has no page");
  QPDFObjectHandle form = o.Root.getKey("/AcroForm");
  const std::map<std::string, QPDFObjectHandle> named =
      FieldsByName(form.isDictionary() ? form.getKey("/Fields") : QPDFObjectHandle::newNull());
  TTarget target;
  target.Page = pages.front().getObjectHandle();
  target.Rect = {0, 0, 0, 0};
  for (int n = 1; target.FieldName.empty() || named.count(target.FieldName); ++n)
    target.FieldName = "Signature" + std::to_string(n);
  int& next = o.Next;
  const int sigId = next++, apId = next++;
  TUpdate update = NewUpdate(document);
  TPreparedUpdate out;
  AddSignatureDictionary(update, sigId, "/Type /DocTimeStamp /Filter /Adobe.PPKLite /SubFilter /ETSI.RFC3161",
                         contentsBytes, "", out);
  AddAppearance(update, next, apId, target, nullptr, {});
  AddField(update, next, o.Root, target, sigId, apId);
  AddTrailer(update, next, o.Trailer, o.Last);
  out.Text = std::move(update.Text());
  return out;
}

// The items of one of the DSS's arrays: the references already there and the
// bytes of each, so that an item given again is not stored twice.
struct TDssArray {
  std::vector<std::string> Items;          // unparsed references (or objects), as they are
  std::map<std::string, std::string> Refs;  // stream bytes -> its reference
};

TDssArray ReadDssArray(QPDFObjectHandle dss, const char* key) {
  TDssArray out;
  QPDFObjectHandle array = dss.isDictionary() ? dss.getKey(key) : QPDFObjectHandle::newNull();
  if (!array.isArray()) return out;
  for (QPDFObjectHandle item : array.aitems()) {
    out.Items.push_back(item.unparse());
    if (item.isStream() && item.isIndirect()) {
      try {
        const std::shared_ptr<Buffer> data = item.getStreamData(qpdf_dl_generalized);
        out.Refs.emplace(std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize()), Ref(item));
      } catch (const std::exception&) {
        // an item qpdf cannot decode is kept as it is and not matched
      }
    }
  }
  return out;
}

// One incremental update with the DSS: what the document's DSS held, and the
// new items as streams, with their /VRI entries.
TPreparedUpdate DssUpdate(std::span<const std::uint8_t> document, const TPdfDssData& data) {
  TOpenedPdf o;
  OpenPdf(o, document);
  int& next = o.Next;
  QPDFObjectHandle dss = o.Root.getKey("/DSS");
  const int dssId = dss.isDictionary() && dss.isIndirect() ? dss.getObjectID() : next++;
  const int dssGen = dss.isDictionary() && dss.isIndirect() ? dss.getGeneration() : 0;
  TUpdate update = NewUpdate(document);

  struct TKind {
    const char* Key;
    const char* VriKey;
    const std::vector<std::string>* Items;
    std::vector<std::size_t> TPdfDssData::TVri::*Uses;
  } kinds[] = {{"/Certs", "/Cert", &data.Certs, &TPdfDssData::TVri::Certs},
               {"/OCSPs", "/OCSP", &data.Ocsps, &TPdfDssData::TVri::Ocsps},
               {"/CRLs", "/CRL", &data.Crls, &TPdfDssData::TVri::Crls}};
  std::map<std::string, std::string> changes = {{"/Type", "/DSS"}};
  std::vector<std::vector<std::string>> refsOf;  // per kind, per new item: its reference
  for (const TKind& kind : kinds) {
    TDssArray array = ReadDssArray(dss, kind.Key);
    std::vector<std::string>& refs = refsOf.emplace_back();
    for (const std::string& item : *kind.Items) {
      auto known = array.Refs.find(item);
      if (known == array.Refs.end()) {
        const int id = next++;
        update.Add(id, 0, StreamObject("", item));
        known = array.Refs.emplace(item, Ref(id)).first;
        array.Items.push_back(Ref(id));
      }
      refs.push_back(known->second);
    }
    if (array.Items.empty()) continue;
    std::string text = "[";
    for (const std::string& item : array.Items) text += (text.size() > 1 ? " " : "") + item;
    changes[kind.Key] = text + "]";
  }
  // /VRI: the entries already there, with those of these signatures replaced.
  QPDFObjectHandle vri = dss.isDictionary() ? dss.getKey("/VRI") : QPDFObjectHandle::newNull();
  std::map<std::string, std::string> vriChanges;
  for (const TPdfDssData::TVri& entry : data.Vri) {
    std::string text = "<<";
    for (std::size_t k = 0; k < 3; ++k) {
      const std::vector<std::size_t>& uses = entry.*kinds[k].Uses;
      if (uses.empty()) continue;
      text += std::string(" ") + kinds[k].VriKey + " [";
      for (std::size_t i = 0; i < uses.size(); ++i) text += (i ? " " : "") + refsOf[k].at(uses[i]);
      text += "]";
    }
    vriChanges["/" + entry.Key] = text + " >>";
  }
  if (!vriChanges.empty() || vri.isDictionary()) {
    const std::string vriText = DictText(vri, vriChanges);
    if (vri.isDictionary() && vri.isIndirect())
      update.Add(vri.getObjectID(), vri.getGeneration(), vriText);
    else
      changes["/VRI"] = vriText;
  }
  update.Add(dssId, dssGen, DictText(dss, changes));
  if (!(dss.isDictionary() && dss.isIndirect()))
    update.Add(o.Root.getObjectID(), o.Root.getGeneration(), DictText(o.Root, {{"/DSS", Ref(dssId)}}));
  AddTrailer(update, next, o.Trailer, o.Last);
  TPreparedUpdate out;
  out.Text = std::move(update.Text());
  return out;
}

// Runs `prepare`, turning what qpdf throws while it reads lazily into a refusal.
void WriteContents(TPlacedUpdate& placed, const std::string& der) {
  static const char* hex = "0123456789ABCDEF";
  for (std::size_t i = 0; i < der.size(); ++i) {
    placed.Out[placed.GapStart + 1 + 2 * i] = std::uint8_t(hex[static_cast<unsigned char>(der[i]) >> 4]);
    placed.Out[placed.GapStart + 2 + 2 * i] = std::uint8_t(hex[der[i] & 15]);
  }
}

// Signs (or time-stamps) what `prepare(contentsBytes)` lays out. A
// time-stamp token's size is known only once it arrives: when the result
// does not fit the room reserved, the update is laid out again with room
// measured from it and made anew.
template <class Prepare, class Make>
TqlxBytes FillUpdate(std::span<const std::uint8_t> document, std::size_t contentsBytes, bool measured,
                     Prepare&& prepare, Make&& make,
                     const std::function<void(const TPreparedUpdate&)>& beforeFirst = {}) {
  for (int attempt = 0;; ++attempt) {
    TPreparedUpdate update = Prepared([&] { return prepare(contentsBytes); });
    if (attempt == 0 && beforeFirst) beforeFirst(update);
    TPlacedUpdate placed;
    PlaceUpdate(document, update, contentsBytes, placed);
    const std::string der = make(placed.Digest);
    if (der.size() <= contentsBytes) {
      WriteContents(placed, der);
      return std::move(placed.Out);
    }
    if (measured || attempt > 0) Refuse(qeSigningFailed, "The signature does not fit its reserved space");
    contentsBytes = der.size() + kTimeStampSlack;
  }
}
}  // namespace

std::string SigningTimeText(std::time_t when) {
  // Cuts fixed positions out of PdfDate's result, so a change of that format must be matched here.
  // The shown form is YYYY-MM-DD HH:mm:SS +HH:mm.
  const std::string d = PdfDate(when);  // D:YYYYMMDDHHmmSS+HH'mm'
  return d.substr(2, 4) + "-" + d.substr(6, 2) + "-" + d.substr(8, 2) + " " + d.substr(10, 2) + ":" +
         d.substr(12, 2) + ":" + d.substr(14, 2) + " " + d.substr(16, 3) + ":" + d.substr(20, 2);
}

TqlxBytes SignPdf(std::span<const std::uint8_t> document, const TSignerCredentials& signer,
                  const TPdfSignOptions& options) {
  // A time-stamp larger than its room has the signature made again: what
  // the signer needs for it is let go only at the end.
  struct TDone {
    const TSignerCredentials& Signer;
    ~TDone() {
      if (Signer.Done) Signer.Done();
    }
  } done{signer};
  CheckSignerUsable(signer, options.SigningTime);
  TRasterImage image;
  if (!options.Specimen.empty()) image = DecodeSpecimenImage(options.Specimen);
  const bool stamped = bool(options.SignatureTimeStamp);
  const std::size_t contentsBytes =
      CadesSignatureSizeBound(signer) + kContentsSlack +
      (stamped ? (options.TimeStampReserve ? options.TimeStampReserve + kTimeStampSlack : kTimeStampReserve) : 0);
  return FillUpdate(
      document, contentsBytes, !stamped,
      [&](std::size_t bytes) {
        return SignatureUpdate(document, signer, options, options.Specimen.empty() ? nullptr : &image, bytes);
      },
      [&](const std::uint8_t* digest) { return MakeCadesSignature(signer, digest, options.SignatureTimeStamp); },
      [&](const TPreparedUpdate& update) {
        if (options.BeforeSigning) options.BeforeSigning(update.PageCount);
      });
}

TqlxBytes AppendDocumentTimeStamp(std::span<const std::uint8_t> document, const TTimeStampFunction& stamp,
                                  std::size_t reserve) {
  return FillUpdate(
      document, reserve ? reserve + kTimeStampSlack : kTimeStampReserve, false,
      [&](std::size_t bytes) { return DocumentTimeStampUpdate(document, bytes); },
      [&](const std::uint8_t* digest) { return stamp(digest); });
}

TqlxBytes AppendPdfDss(std::span<const std::uint8_t> document, const TPdfDssData& data) {
  TPreparedUpdate update = Prepared([&] { return DssUpdate(document, data); });
  TqlxBytes out;
  out.reserve(document.size() + update.Text.size());
  out.insert(out.end(), document.begin(), document.end());
  out.insert(out.end(), update.Text.begin(), update.Text.end());
  return out;
}
