/*
 * Maps a file name to a content type through its extension. Lines of the form extension=type are
 * normalised once by Load into a sorted map, and TypeOf then reduces each file name to the same
 * form with ExtOf before looking it up. The two sides have to agree on that form, lower case with
 * a leading dot, or lookups would miss. Names without a match fall back to
 * application/octet-stream.
 */
#include "server/MimeTable.h"

#include "common/HttpTypes.h"

namespace {
// Each entry goes through the same parser as any other line, so it needs an "=" with text on both
// sides. If an extension were listed twice, Load would use the earlier entry.
const char* const kBuiltInMime[] = {
    ".xls=application/excel", ".doc=application/msword", ".dot=application/msword",
    ".wiz=application/msword", ".a=application/octet-stream", ".bin=application/octet-stream",
    ".dll=application/octet-stream", ".exe=application/octet-stream",
    ".o=application/octet-stream", ".obj=application/octet-stream", ".so=application/octet-stream",
    ".oda=application/oda", ".pdf=application/pdf", ".p7c=application/pkcs7-mime",
    ".ai=application/postscript", ".eps=application/postscript", ".ps=application/postscript",
    ".xlb=application/vnd.ms-excel", ".pot=application/vnd.ms-powerpoint",
    ".ppa=application/vnd.ms-powerpoint", ".pps=application/vnd.ms-powerpoint",
    ".ppt=application/vnd.ms-powerpoint", ".pwz=application/vnd.ms-powerpoint",
    ".bcpio=application/x-bcpio", ".cdf=application/x-cdf", ".cpio=application/x-cpio",
    ".csh=application/x-csh", ".dvi=application/x-dvi", ".gtar=application/x-gtar",
    ".hdf=application/x-hdf", ".js=application/x-javascript", ".latex=application/x-latex",
    ".mif=application/x-mif", ".nc=application/x-netcdf", ".p12=application/x-pkcs12",
    ".pfx=application/x-pkcs12", ".ram=application/x-pn-realaudio",
    ".pyc=application/x-python-code", ".pyo=application/x-python-code", ".sh=application/x-sh",
    ".shar=application/x-shar", ".swf=application/x-shockwave-flash",
    ".sv4cpio=application/x-sv4cpio", ".sv4crc=application/x-sv4crc", ".tar=application/x-tar",
    ".tcl=application/x-tcl", ".tex=application/x-tex", ".texi=application/x-texinfo",
    ".texinfo=application/x-texinfo", ".roff=application/x-troff", ".t=application/x-troff",
    ".tr=application/x-troff", ".man=application/x-troff-man", ".me=application/x-troff-me",
    ".ms=application/x-troff-ms", ".ustar=application/x-ustar", ".src=application/x-wais-source",
    ".rdf=application/xml", ".wsdl=application/xml", ".xpdl=application/xml",
    ".xsl=application/xml", ".zip=application/zip", ".au=audio/basic", ".snd=audio/basic",
    ".mp2=audio/mpeg", ".mp3=audio/mpeg", ".aif=audio/x-aiff", ".aifc=audio/x-aiff",
    ".aiff=audio/x-aiff", ".ra=audio/x-pn-realaudio", ".wav=audio/x-wav", ".gif=image/gif",
    ".ief=image/ief", ".jpe=image/jpeg", ".jpeg=image/jpeg", ".jpg=image/jpeg", ".png=image/png",
    ".tif=image/tiff", ".tiff=image/tiff", ".ras=image/x-cmu-raster", ".bmp=image/x-ms-bmp",
    ".pnm=image/x-portable-anymap", ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap", ".ppm=image/x-portable-pixmap", ".rgb=image/x-rgb",
    ".xbm=image/x-xbitmap", ".xpm=image/x-xpixmap", ".xwd=image/x-xwindowdump",
    ".eml=message/rfc822", ".mht=message/rfc822", ".mhtml=message/rfc822", ".nws=message/rfc822",
    ".manifest=text/cache-manifest", ".css=text/css", ".htm=text/html", ".html=text/html",
    ".bat=text/plain", ".c=text/plain", ".h=text/plain", ".ksh=text/plain", ".pl=text/plain",
    ".txt=text/plain", ".rtx=text/richtext", ".tsv=text/tab-separated-values", ".py=text/x-python",
    ".etx=text/x-setext", ".sgm=text/x-sgml", ".sgml=text/x-sgml", ".vcf=text/x-vcard",
    ".xml=text/xml", ".mp4=video/mp4", ".m1v=video/mpeg", ".mpa=video/mpeg", ".mpe=video/mpeg",
    ".mpeg=video/mpeg", ".mpg=video/mpeg", ".mov=video/quicktime", ".qt=video/quicktime",
    ".avi=video/x-msvideo", ".movie=video/x-sgi-movie",
};

// Takes the text from the last dot, so "a.tar.GZ" gives ".gz". A dot before the last slash or
// backslash belongs to a folder: in "v1.2/readme" the dot is at 2 and the slash at 4, so the
// result is empty.
std::string ExtOf(const std::string& fileName) {
  std::size_t slash = fileName.find_last_of("/\\");
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return LowerCase(fileName.substr(dot));
}
}  // namespace

// Returns a fresh copy that a caller can extend. Because the first line of an extension wins,
// lines meant to override a built-in type have to be placed before these, not after.
std::vector<std::string> TMimeTable::BuiltInList() {
  return {std::begin(kBuiltInMime), std::end(kBuiltInMime)};
}

// Adds to whatever the table already holds, and entries present on entry win over the lines. For
// example "TXT=Text/Plain" is stored as ".txt" with "text/plain".
void TMimeTable::Load(const std::vector<std::string>& lines,
                      std::map<std::string, std::string>& table) {
  for (const auto& line : lines) {
    // Only the first "=" separates, so a further one stays in the type. Blanks are not trimmed and
    // become part of the key or type.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string ext = LowerCase(line.substr(0, eq));
    std::string type = LowerCase(line.substr(eq + 1));
    if (ext.empty() || type.empty()) continue;
    if (ext[0] != '.') ext = "." + ext;
    table.emplace(ext, type);  // an extension already present keeps its first line
  }
}

TMimeTable::TMimeTable(std::vector<std::string> lines) { Load(lines, FTable); }

std::string TMimeTable::TypeOf(const std::string& fileName) const {
  // An empty extension finds nothing, because Load never stores an empty key, and so takes the
  // fallback.
  auto it = FTable.find(ExtOf(fileName));
  return it != FTable.end() ? it->second : "application/octet-stream";
}
